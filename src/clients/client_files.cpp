/*
 * Finds the clients' files under a home directory and reads them for the installer, the inspection
 * and the uninstall. client_link sets how a symbolic link is treated, and read_client_file refuses
 * the case it marks Refuse before reading. JSON settings go through read_client_file, then
 * parse_settings_document, then load_json_object; each step turns its own failures into a usage
 * error that names the path. The other helpers report a file's permission bits, test how its text
 * begins, and resolve the running executable's canonical path.
 */
#include "clients/client_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "clients/settings_json.hpp"
#include "foundation/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/system_root.hpp"
#include "util/utf8.hpp"

namespace korvel {

fs::path claude_settings_path(const fs::path& home) { return home / ".claude" / "settings.json"; }
fs::path claude_json_path(const fs::path& home) { return home / ".claude.json"; }
fs::path claude_skill_path(const fs::path& home) {
  return home / ".claude" / "skills" / "korvel" / "SKILL.md";
}
fs::path codex_hooks_path(const fs::path& home) { return home / ".codex" / "hooks.json"; }
fs::path codex_config_path(const fs::path& home) { return home / ".codex" / "config.toml"; }
fs::path codex_skill_path(const fs::path& home) {
  return home / ".agents" / "skills" / "korvel" / "SKILL.md";
}
fs::path codex_rules_path(const fs::path& home) { return home / ".codex" / "rules" / "korvel.rules"; }
fs::path managed_requirements_path() { return system_path("/etc/codex/requirements.toml"); }

// lstat looks at the link itself and stat at what it points to, so a missing path or a plain file
// is None. For a non-root user, Follow needs the link and an existing target both owned by the
// effective user, with the target a regular file. Anything else, a dangling link included, is
// Replace.
ClientLink client_link(const fs::path& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return ClientLink::None;
  struct stat target {};
  bool has_target = ::stat(path.c_str(), &target) == 0;
  uid_t me = ::geteuid();
  if (me != 0) {
    bool mine = link.st_uid == me && has_target && target.st_uid == me && S_ISREG(target.st_mode);
    return mine ? ClientLink::Follow : ClientLink::Replace;
  }
  // As root, only a target whose owner differs from the link's owner is refused. Example: a link
  // owned by uid 501 pointing at a file owned by uid 0 gives Refuse, while a dangling link gives
  // Replace.
  if (has_target && target.st_uid != link.st_uid) return ClientLink::Refuse;
  return ClientLink::Replace;
}

CommandError refused_link(const fs::path& path) {
  return CommandError::usage(
      path.string() +
      " is a symbolic link to a file of another owner; korvel will not follow it as root — replace the link by the file itself and re-run `korvel install`.");
}

Result<std::optional<std::string>> read_client_file(const fs::path& path) {
  if (client_link(path) == ClientLink::Refuse) return std::unexpected(refused_link(path));
  auto text = read_file(path, kClientFileCapBytes);
  if (text) return std::move(*text);
  // Only ENOENT means "absent"; every other errno is passed on as the read's error.
  if (text.error().errnum == ENOENT) return std::nullopt;
  return std::unexpected(std::move(text.error().error));
}

Result<Json> parse_settings_document(const fs::path& path, std::string_view text) {
  auto value = parse_settings_json(text);
  if (value) return std::move(*value);
  const std::string name = path.string();
  // TooDeep and HugeInteger get their own messages; NotJson leaves the switch and falls to the
  // generic message below.
  switch (value.error()) {
    case SettingsProblem::TooDeep:
      return std::unexpected(CommandError::usage(
          name + " nests arrays and objects more than " + std::to_string(kSettingsDepthLimit) +
          " deep — fix it (or move it aside) and re-run `korvel install`."));
    case SettingsProblem::HugeInteger:
      return std::unexpected(CommandError::usage(
          name +
          " holds an integer beyond 64 bits, which korvel could not write back exactly — fix it (or move it aside) and re-run `korvel install`."));
    case SettingsProblem::NotJson:
      break;
  }
  return std::unexpected(CommandError::usage(
      name + " exists but is not valid JSON — fix it (or move it aside) and re-run `korvel install`."));
}

Result<Json> load_json_object(const fs::path& path) {
  auto text = read_client_file(path);
  if (!text) return std::unexpected(text.error());
  // A missing file becomes an empty object, so callers can add their entries to it. A parse error
  // passes through unchanged, because the object test runs only on a parsed value.
  if (!*text) return Json::object();
  auto value = parse_settings_document(path, **text);
  if (value && !value->is_object())
    return std::unexpected(
        CommandError::usage(path.string() + " is not a JSON object — fix it and re-run `korvel install`."));
  return value;
}

mode_t existing_file_mode(const fs::path& path, mode_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  // The mask keeps only the permission bits. Example: st_mode 0100644 gives 0644; setuid, setgid,
  // sticky and file-type bits are dropped.
  return st.st_mode & 0777;
}

// No link policy is applied here, unlike read_client_file.
Result<bool> file_starts_with(const fs::path& path, std::string_view header) {
  auto text = read_file(path, kClientFileCapBytes);
  if (!text) {
    if (text.error().errnum == ENOENT) return false;
    return std::unexpected(std::move(text.error().error));
  }
  // The whole text must be valid UTF-8, so a matching header followed by bad bytes later in the
  // file is still an error.
  if (!utf8::valid(*text))
    return std::unexpected(CommandError::other(path.string() + ": stream did not contain valid UTF-8"));
  return text->starts_with(header);
}

std::string canonical_exe_path(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  // Any resolution failure, such as a path that does not exist, falls back to the path as given,
  // so this never fails.
  return utf8::sanitize((ec ? path : canonical).string());
}

Result<fs::path> own_executable_path(std::string_view what) {
  auto exe = current_executable_path();
  // A missing executable path is reported with ENOENT's text; a canonicalization failure uses its
  // own error code.
  if (!exe) return std::unexpected(CommandError::other(std::string(what) + ": " + os_error_text(ENOENT)));
  std::error_code ec;
  fs::path canonical = fs::canonical(*exe, ec);
  if (ec) return std::unexpected(CommandError::other(std::string(what) + ": " + os_error_text(ec.value())));
  return canonical;
}

Result<std::string> own_executable(std::string_view what) {
  auto exe = own_executable_path(what);
  if (!exe) return std::unexpected(exe.error());
  return utf8::sanitize(exe->string());
}

}  // namespace korvel
