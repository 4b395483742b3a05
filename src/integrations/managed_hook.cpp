/*
 * Installs the machine-wide Codex requirements file that names korvel's hooks for every user.
 * cmd_install_managed_codex_hook accepts only a run from the package CLI's canonical path, owned
 * by the system owner and not writable by group or others. It refuses an existing requirements
 * file that does not start with kManagedHeader, requires UTF-8 paths, prepares the directory, then
 * writes managed_requirements_text atomically with mode 0644. All refusals come before the
 * directory is created or anything is written.
 */
#include "integrations/managed_hook.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "assets.hpp"
#include "clients/client_files.hpp"
#include "clients/codex_config.hpp"
#include "clients/hook_entries.hpp"
#include "clients/skills.hpp"
#include "foundation/files.hpp"
#include "platform/os_error.hpp"
#include "platform/standard_output.hpp"
#include "platform/system_root.hpp"
#include "util/utf8.hpp"

namespace korvel {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kRequirementsDirMode = 0755;

// Checks the group and other write bits: 0775 counts, 0755 does not.
bool others_may_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The executable the hooks name runs as every Codex user: only root may be
// able to change it.
Status check_executable(const fs::path& exe) {
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) return std::unexpected(errno_to_error());
  if (st.st_uid != system_owner() || others_may_write(st))
    return std::unexpected(CommandError::usage(
        exe.string() +
        " is not owned by root or can be changed by others; the managed Codex hook only names an executable that only root can change."));
  return {};
}

// An existing /etc/codex must be a real directory of root's that nobody
// else can write into; a missing one is created 0755 with its parents.
Status prepare_requirements_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    // lstat does not follow links, so a link in place of the directory fails the S_ISDIR test.
    if (!S_ISDIR(st.st_mode) || st.st_uid != system_owner() || others_may_write(st))
      return std::unexpected(CommandError::usage(
          dir.string() +
          " is not a directory of root's that only root can write into; korvel will not write the managed Codex requirements there."));
    return {};
  }
  std::vector<fs::path> missing;
  // The walk stops at the first existing path or at the root, whose parent is itself. missing is
  // kept outermost first, so parents are made before children.
  for (fs::path at = dir; ::lstat(at.c_str(), &st) != 0 && at != at.parent_path(); at = at.parent_path())
    missing.insert(missing.begin(), at);
  for (const fs::path& d : missing) {
    // A directory made meanwhile by another process is accepted and still gets its mode set.
    if (::mkdir(d.c_str(), kRequirementsDirMode) != 0 && errno != EEXIST)
      return std::unexpected(errno_to_error());
    // Exact whatever the umask: Codex reads the file as every user.
    if (::chmod(d.c_str(), kRequirementsDirMode) != 0) return std::unexpected(errno_to_error());
  }
  return {};
}

}  // namespace

std::string managed_requirements_text(std::string_view exe, std::string_view managed_dir) {
  std::string text(assets::codex_requirements);
  // Each placeholder is replaced across the whole template by a JSON string literal, so the paths
  // and commands are inserted quoted and escaped.
  text = replace_all(text, "{{MANAGED_DIR}}", json_string_literal(managed_dir));
  text = replace_all(text, "{{REWRITE_COMMAND}}", json_string_literal(identity_hook_command(exe, "codex")));
  text =
      replace_all(text, "{{AUTHORIZE_COMMAND}}", json_string_literal(permission_hook_command(exe, "codex")));
  text = replace_all(text, "{{SYNC_COMMAND}}", json_string_literal(sync_hook_command(exe, "codex")));
  return text + "\n";
}

Status cmd_install_managed_codex_hook(const cmd::InstallManagedCodexHook&) {
  auto own = own_executable_path("cannot locate the Korvel binary");
  if (!own) return std::unexpected(own.error());
  const fs::path& exe = *own;
  std::error_code ec;
  const fs::path package_cli = system_path("/usr/local/bin/korvel");
  fs::path package = fs::canonical(package_cli, ec);
  if (ec)
    return std::unexpected(CommandError::usage("The package CLI is unavailable at " + package_cli.string() +
                                               ": " + os_error_text(ec.value())));
  // Both sides are compared as paths, the package side canonical, so a copy of the binary
  // elsewhere is refused.
  if (exe != package)
    return std::unexpected(CommandError::usage(
        "The managed Codex hook may only be installed by the signed macOS package's /usr/local/bin/korvel binary."));
  if (auto ok = check_executable(exe); !ok) return ok;

  const fs::path requirements = managed_requirements_path();
  struct stat st {};
  // Only a file that starts with korvel's managed header may be replaced.
  if (::stat(requirements.c_str(), &st) == 0) {
    auto ours = file_starts_with(requirements, kManagedHeader);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours)
      return std::unexpected(CommandError::usage(
          requirements.string() +
          " already contains administrator-managed Codex requirements. Korvel will not overwrite or merge security policy; ask the administrator to add Korvel's managed PreToolUse and PermissionRequest hooks explicitly."));
  }
  const std::string exe_text = exe.string();
  const std::string dir_text = exe.parent_path().string();
  // Both paths are embedded in the requirements text as JSON string literals, so each must be
  // valid UTF-8.
  if (!utf8::valid(exe_text))
    return std::unexpected(CommandError::usage("The Korvel executable path is not valid UTF-8."));
  if (!utf8::valid(dir_text))
    return std::unexpected(CommandError::usage("The Korvel executable directory is not valid UTF-8."));
  if (auto ok = prepare_requirements_dir(requirements.parent_path()); !ok) return ok;

  if (auto ok = write_file_atomic(requirements, managed_requirements_text(exe_text, dir_text), 0644); !ok)
    return ok;
  standard_output() << "wrote " << requirements.string() << "\n";
  return {};
}

}  // namespace korvel
