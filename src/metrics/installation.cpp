#include "metrics/installation.hpp"

#include <cerrno>
#include <optional>

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "foundation/timefmt.hpp"
#include "util/json.hpp"
#include "util/random.hpp"

namespace korvel {
namespace {

// Missing keys read as empty; a known key that is not a string, a repeated
// key or text that is not a JSON object makes it unparsable.
std::optional<Installation> parse_installation(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Installation out;
  for (auto [key, field] :
       {std::pair{"installation_id", &out.installation_id}, {"created_at", &out.created_at}}) {
    const Json* v = json::find(*doc, key);
    if (!v) continue;
    if (!v->is_string()) return std::nullopt;
    *field = v->get<std::string>();
  }
  return out;
}

}  // namespace

std::string encode_installation(const Installation& record) {
  OrderedJson doc = OrderedJson::object();
  doc["installation_id"] = record.installation_id;
  doc["created_at"] = record.created_at;
  return json::dump_pretty(doc);
}

Installation read_installation(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  return parse_installation(*text).value_or(Installation{});
}

Installation load_or_create_installation() {
  const auto path = installation_path();
  if (Installation found = read_installation(path); !found.installation_id.empty()) return found;

  Installation fresh{random::uuid_v4(), format_utc(now_unix())};
  auto lock = lock_file_exclusive(installation_lock_path());
  if (!lock) return fresh;
  auto text = read_file(path);
  if (!text && text.error().errnum != ENOENT) return fresh;
  if (text) {
    auto stored = parse_installation(*text);
    if (stored && !stored->installation_id.empty()) return *stored;
  }
  // An id that could not be stored still serves this run; the next run tries again.
  (void)write_file_atomic(path, encode_installation(fresh), 0600);
  return fresh;
}

}  // namespace korvel
