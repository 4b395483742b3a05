/*
 * Writes one client's record into integration.json and reads a client's state back from an already
 * parsed document. The writer creates the state home, takes the exclusive integration lock, reads
 * and parses whatever file is there, replaces only that client's key and writes the whole document
 * back atomically. The lock is held from before the read until after the write, so two recorders
 * using it cannot each read the old file and drop the other's record.
 */
#include "clients/integration_records.hpp"

#include <cerrno>

#include "build_settings.hpp"
#include "clients/client_files.hpp"
#include "clients/settings_json.hpp"
#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"

namespace korvel {

Status record_integration_state(const std::filesystem::path& state_home, std::string_view client,
                                std::string_view state) {
  if (auto made = create_dir_all(state_home, 0777); !made) return made;
  Json record = {{"at", format_utc(now_unix())}, {"state", std::string(state)}, {"version", build::kVersion}};
  // The lock lives until the function returns, covering the read, the merge and the atomic write
  // below.
  auto lock = lock_file_exclusive(integration_lock_path(state_home));
  if (!lock) return std::unexpected(lock.error());

  const std::filesystem::path path = integration_record_path(state_home);
  Json document = Json::object();
  // A missing file (ENOENT) starts from an empty object; any other read error is returned as it
  // came.
  if (auto text = read_file(path)) {
    auto parsed = parse_settings_document(path, *text);
    if (!parsed) return std::unexpected(parsed.error());
    // A file that parses to an array or scalar is refused rather than replaced, so no one else's
    // content is overwritten.
    if (!parsed->is_object())
      return std::unexpected(CommandError::usage(
          path.string() +
          " exists but is not a JSON object — fix it (or move it aside) and re-run `korvel install`."));
    document = std::move(*parsed);
  } else if (text.error().errnum != ENOENT) {
    return std::unexpected(std::move(text.error().error));
  }
  // Only this client's key is replaced; every other key stays as read.
  document[std::string(client)] = std::move(record);
  return write_file_atomic(path, settings_json_text(document), 0600);
}

std::string integration_state_of(const Json& document, std::string_view client) {
  // A missing record, or a state other than the two known ones, reads as absent: {"state":
  // "pending"} gives "absent".
  const Json* record = json::find(document, client);
  auto state = record ? json::get_optional_string(*record, "state") : std::nullopt;
  if (state && (*state == kStateIntegrated || *state == kStateRemoved)) return *state;
  return std::string(kStateAbsent);
}

}  // namespace korvel
