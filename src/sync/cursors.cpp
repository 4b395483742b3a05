#include "sync/cursors.hpp"

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "util/json.hpp"

namespace korvel {

Cursors read_cursors(const std::filesystem::path& dir) {
  auto bytes = read_file(cursors_path(dir));
  if (!bytes) return {};
  auto value = json::parse(*bytes);
  if (!value || !value->is_object()) return {};
  Cursors cursors;
  for (auto [key, slot] : {std::pair{"download_after", &cursors.download_after},
                           std::pair{"upload_after", &cursors.upload_after}}) {
    const Json* v = json::find(*value, key);
    if (!v) continue;
    if (!v->is_string()) return {};
    *slot = v->get<std::string>();
  }
  return cursors;
}

std::string write_cursors(const Cursors& cursors) {
  OrderedJson out = OrderedJson::object();
  out["download_after"] = cursors.download_after;
  out["upload_after"] = cursors.upload_after;
  return json::dump_compact(out);
}

}  // namespace korvel
