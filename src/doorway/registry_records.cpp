/*
 * Turns the two registry records into compact JSON text and back. The encoders write every key,
 * with absent optionals as null, into an OrderedJson so the key order follows the code. The
 * parsers first insist on a JSON object, then read each field through StrictFields and check
 * f.ok() once at the end, so one bad field rejects the whole record without saying which. The
 * read_ functions join file reading to these parsers.
 */
#include "doorway/registry_records.hpp"

#include "foundation/files.hpp"
#include "util/json.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

// Rejects a parse error, and any top-level value that is not an object (such as an array or a
// number), before any field is read.
std::expected<Json, std::string> parse_object(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected("not an object");
  return value;
}

std::expected<RefreshInfo, std::string> parse_refresh(const Json& value) {
  StrictFields f(value, "RefreshInfo");
  RefreshInfo info;
  info.state = f.text("state");
  info.reason = f.text("reason");
  // A null attempts reads as 0; the other three fields go through the plain text and number
  // readers.
  info.attempts = f.nullable_integer<std::uint32_t>("attempts").value_or(0);
  info.at = f.number("at");
  return f.result(std::move(info));
}

}  // namespace

std::string encode_registration(const Registration& r) {
  OrderedJson j;
  j["pid"] = r.pid;
  j["started"] = r.started;
  j["build_id"] = r.build_id;
  j["label"] = r.label;
  j["version"] = r.version;
  j["executable"] = r.executable;
  j["registered_unix"] = r.registered_unix;
  j["refresh_count"] = r.refresh_count;
  // Absent optionals are written as null rather than left out, so each encoded registration
  // carries the same keys.
  j["refreshed_from"] = json::text_or_null<OrderedJson>(r.refreshed_from);
  if (r.refresh) {
    OrderedJson refresh;
    refresh["state"] = r.refresh->state;
    refresh["reason"] = r.refresh->reason;
    refresh["attempts"] = r.refresh->attempts;
    refresh["at"] = r.refresh->at;
    j["refresh"] = std::move(refresh);
  } else {
    // A missing refresh outcome is likewise an explicit null.
    j["refresh"] = nullptr;
  }
  j["client_wording"] = json::text_or_null<OrderedJson>(r.client_wording);
  return json::dump_compact(j);
}

std::string encode_image_record(const ImageRecord& r) {
  OrderedJson j;
  j["pid"] = r.pid;
  j["started"] = r.started;
  j["home"] = r.home;
  j["build_id"] = r.build_id;
  j["version"] = r.version;
  j["previous_build"] = json::text_or_null<OrderedJson>(r.previous_build);
  j["refresh_count"] = r.refresh_count;
  j["state"] = r.state;
  j["target_build"] = json::text_or_null<OrderedJson>(r.target_build);
  j["at"] = r.at;
  return json::dump_compact(j);
}

std::expected<Registration, std::string> parse_registration(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::unexpected(object.error());
  StrictFields f(*object, "Registration");
  Registration r;
  r.pid = f.integer<std::uint32_t>("pid");
  r.started = f.text("started");
  r.build_id = f.text("build_id");
  r.label = f.text("label");
  r.version = f.text("version");
  r.executable = f.text("executable");
  r.registered_unix = f.number("registered_unix");
  // A null refresh_count reads as 0, the struct's own default.
  r.refresh_count = f.nullable_integer<std::uint32_t>("refresh_count").value_or(0);
  r.refreshed_from = f.nullable_text("refreshed_from");
  // The nested object is parsed by parse_refresh and its outcome is handed to f.take. A bad
  // refresh object thus reaches the single f.ok() check below.
  if (const Json* refresh = f.nullable("refresh")) r.refresh = f.take(parse_refresh(*refresh));
  r.client_wording = f.nullable_text("client_wording");
  // The specific field error is dropped here; callers see only that the text is not a
  // registration.
  if (!f.ok()) return std::unexpected("not a registration");
  return r;
}

std::optional<Registration> read_registration(const std::filesystem::path& path) {
  return or_absent(read_record_file(path, parse_registration));
}

std::expected<ImageRecord, std::string> parse_image_record(std::string_view text) {
  auto object = parse_object(text);
  if (!object) return std::unexpected(object.error());
  StrictFields f(*object, "ImageRecord");
  ImageRecord r;
  r.pid = f.integer<std::uint32_t>("pid");
  r.started = f.text("started");
  r.home = f.text("home");
  r.build_id = f.text("build_id");
  r.version = f.text("version");
  r.previous_build = f.nullable_text("previous_build");
  // As in registrations, a null refresh_count reads as 0.
  r.refresh_count = f.nullable_integer<std::uint32_t>("refresh_count").value_or(0);
  r.state = f.text("state");
  r.target_build = f.nullable_text("target_build");
  r.at = f.number("at");
  // Any failed field is reduced to this one message.
  if (!f.ok()) return std::unexpected("not an image record");
  return r;
}

std::optional<ImageRecord> read_image_record(const std::filesystem::path& path) {
  return or_absent(read_record_file(path, parse_image_record));
}

}  // namespace korvel
