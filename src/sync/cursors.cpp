/*
 * Encodes a directory's two resume cursors as compact JSON, parses them back, and reads or writes
 * them as .cursors.json in that directory. Reading treats an absent or unusable file as no cursors
 * at all.
 */
#include "sync/cursors.hpp"

#include "foundation/files.hpp"
#include "foundation/state_paths.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {

std::string encode_cursors(const Cursors& cursors) {
  OrderedJson out = OrderedJson::object();
  out["download_after"] = cursors.download_after;
  out["upload_after"] = cursors.upload_after;
  return json::dump_compact(out);
}

std::expected<Cursors, std::string> parse_cursors(std::string_view text) {
  // A missing key yields an empty cursor, so a record holding only one of the two cursors still
  // parses.
  return parse_record(text, "Cursors", [](StrictFields& f) {
    return Cursors{f.text_or("download_after", ""), f.text_or("upload_after", "")};
  });
}

std::optional<Cursors> read_cursors(const std::filesystem::path& dir) {
  // Lost cursors only start the next pass at its first job.
  return or_absent(read_record_file(cursors_path(dir), parse_cursors));
}

Status write_cursors(const std::filesystem::path& dir, const Cursors& cursors) {
  return write_file_atomic(cursors_path(dir), encode_cursors(cursors), 0600);
}

}  // namespace korvel
