/*
 * Reads the default workspace from config.json and removes it under the config lock. Reading goes
 * through parse_default_workspace. Clearing reads the whole object, erases the two keys and
 * rewrites the file only when the id key was there.
 */
#include "foundation/config.hpp"

#include <cerrno>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {

namespace {

constexpr const char* kIdKey = "default_workspace_id";
constexpr const char* kNameKey = "default_workspace_name";

}  // namespace

std::optional<DefaultWorkspace> read_default_workspace() {
  // A default that cannot be read or used is no default.
  return or_absent(read_record_file(config_path(), parse_default_workspace));
}

std::expected<DefaultWorkspace, std::string> parse_default_workspace(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  auto id = json::get_nonempty_string(*value, kIdKey);
  auto name = json::get_nonempty_string(*value, kNameKey);
  // A name without an id, or an empty id, reads as no default.
  if (!id || !name) return std::unexpected("no default workspace");
  return DefaultWorkspace{std::move(*id), std::move(*name)};
}

Result<bool> clear_default_workspace() {
  auto lock = lock_file_exclusive(config_lock_path());
  if (!lock) return std::unexpected(lock.error());

  fs::path path = config_path();
  Json config = Json::object();
  // A missing file counts as an empty object. Text that is not a JSON object is replaced by an
  // empty object too, which has no id, so such a file is never rewritten.
  if (auto text = read_file(path)) {
    if (auto parsed = json::parse(*text); parsed && parsed->is_object()) config = std::move(*parsed);
  } else if (text.error().errnum != ENOENT) {
    return std::unexpected(text.error().error);
  }

  bool had_id = config.erase(kIdKey) > 0;
  config.erase(kNameKey);
  // A lone name key is erased only in memory; the file stays untouched.
  if (!had_id) return false;
  if (auto ok = write_file_atomic(path, json::dump_pretty(config), 0600); !ok)
    return std::unexpected(ok.error());
  return true;
}

}  // namespace korvel
