#include "metrics/installation.hpp"

#include <cerrno>
#include <optional>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/strict_fields.hpp"

namespace korvel {

std::string encode_installation(const Installation& record) {
  OrderedJson doc = OrderedJson::object();
  doc["installation_id"] = record.installation_id;
  doc["created_at"] = record.created_at;
  return json::dump_pretty(doc);
}

std::expected<Installation, std::string> parse_installation(std::string_view text) {
  return parse_record(text, "Installation", [](StrictFields& f) {
    return Installation{f.text_or("installation_id", ""), f.text_or("created_at", "")};
  });
}

std::optional<Installation> read_installation(const std::filesystem::path& path) {
  // No usable identity yet: the next load_or_create_installation makes one.
  return or_absent(read_record_file(path, parse_installation));
}

Installation load_or_create_installation() {
  const auto path = installation_path();
  if (Installation found = read_installation(path).value_or(Installation{}); !found.installation_id.empty())
    return found;

  Installation fresh{random::uuid_v4(), format_utc(now_unix())};
  auto lock = lock_file_exclusive(installation_lock_path());
  if (!lock) return fresh;
  auto text = read_file(path);
  if (!text && text.error().errnum != ENOENT) return fresh;
  if (text) {
    // An unusable record is replaced by the fresh identity below.
    auto stored = parse_installation(*text);
    if (stored && !stored->installation_id.empty()) return *stored;
  }
  // An id that could not be stored still serves this run; the next run tries again.
  (void)write_file_atomic(path, encode_installation(fresh), 0600);
  return fresh;
}

}  // namespace korvel
