#include "metrics/served_map_record.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

#include "util/ascii.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"
#include "util/strict_fields.hpp"

namespace korvel {
namespace {

// Reads exactly the text encode_served_maps makes from plain strings; nullopt
// at the first byte of anything else, which is then left to the general
// reader. Whatever it accepts, the general reader reads the same.
class LayoutReader {
 public:
  explicit LayoutReader(std::string_view text) : s_(text) {}

  std::optional<ServedMaps> read() {
    ServedMaps record;
    if (!take("{\n  \"maps\": [")) return std::nullopt;
    if (!take("]")) {
      do {
        ServedMap& m = record.maps.emplace_back();
        if (!entry(m)) return std::nullopt;
      } while (take(","));
      if (!take("\n  ]")) return std::nullopt;
    }
    if (!take("\n}") || pos_ != s_.size()) return std::nullopt;
    return record;
  }

 private:
  bool entry(ServedMap& m) {
    return take("\n    {\n      \"ts\": ") && number(m.ts) && take(",\n      \"surface\": ") &&
           text(m.surface) && take(",\n      \"channel_id\": ") && text(m.channel_id) &&
           take(",\n      \"channels\": ") && count(m.channels) && take(",\n      \"sessions\": ") &&
           count(m.sessions) && take(",\n      \"bytes\": ") && count(m.bytes) &&
           take(",\n      \"new_activity\": ") && count(m.new_activity) &&
           take(",\n      \"path_hashes\": [") && hashes(m.path_hashes) && take(",\n      \"emitted\": ") &&
           flag(m.emitted) && take("\n    }");
  }

  bool hashes(std::vector<std::string>& out) {
    if (take("]")) return true;
    do {
      if (!take("\n        ") || !text(out.emplace_back())) return false;
    } while (take(","));
    return take("\n      ]");
  }

  bool take(std::string_view literal) {
    if (s_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  bool text(std::string& out) {
    if (!take("\"")) return false;
    const std::size_t end = s_.find('"', pos_);
    if (end == std::string_view::npos) return false;
    std::string_view body = s_.substr(pos_, end - pos_);
    if (!ascii::json_plain(body)) return false;  // escapes are left to the general reader
    out.assign(body);
    pos_ = end + 1;
    return true;
  }

  std::size_t digits() {
    std::size_t n = 0;
    while (pos_ + n < s_.size() && s_[pos_ + n] >= '0' && s_[pos_ + n] <= '9') ++n;
    return n;
  }

  // A whole number without a sign or leading zeros that fits in 64 bits.
  bool count(std::uint64_t& out) {
    const std::size_t n = digits();
    if (n == 0 || (n > 1 && s_[pos_] == '0')) return false;
    auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + n, out);
    if (ec != std::errc{}) return false;
    pos_ += n;
    return true;
  }

  // A JSON number without a sign and with a finite value.
  bool number(double& out) {
    const std::size_t start = pos_;
    std::size_t n = digits();
    if (n == 0 || (n > 1 && s_[pos_] == '0')) return false;
    pos_ += n;
    if (take(".")) {
      if ((n = digits()) == 0) return false;
      pos_ += n;
    }
    if (take("e") || take("E")) {
      if (!take("+")) take("-");
      if ((n = digits()) == 0) return false;
      pos_ += n;
    }
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, out);
    return ec == std::errc{} && end == s_.data() + pos_ && std::isfinite(out);
  }

  bool flag(bool& out) {
    if (take("true")) return out = true;
    out = false;
    return take("false");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

std::expected<std::string, std::string> parse_hash(const Json& value) {
  if (!value.is_string()) return std::unexpected(std::string("invalid type for a path hash"));
  return value.get<std::string>();
}

std::expected<ServedMap, std::string> parse_served_map(const Json& value) {
  StrictFields f(value, "ServedMap");
  ServedMap m;
  m.ts = f.number("ts");
  m.surface = f.text("surface");
  m.channel_id = f.text("channel_id");
  m.channels = f.integer<std::uint64_t>("channels");
  m.sessions = f.integer<std::uint64_t>("sessions");
  m.bytes = f.integer<std::uint64_t>("bytes");
  m.new_activity = f.integer<std::uint64_t>("new_activity");
  m.path_hashes = f.list<std::string>(f.array("path_hashes"), parse_hash);
  m.emitted = f.flag_or("emitted", false);
  return f.result(std::move(m));
}

}  // namespace

std::expected<ServedMaps, std::string> parse_served_maps(std::string_view text) {
  if (auto laid_out = LayoutReader(text).read()) return std::move(*laid_out);
  return parse_record(text, "ServedMaps", [](StrictFields& f) {
    ServedMaps record;
    record.maps = f.list<ServedMap>(f.array("maps"), parse_served_map);
    return record;
  });
}

std::string encode_served_maps(const ServedMaps& record) {
  JsonWriter out(2);
  std::size_t size = 32;
  for (const ServedMap& m : record.maps) size += 320 + m.path_hashes.size() * 76;
  out.reserve(size);
  out.begin_object();
  out.key("maps");
  out.begin_array();
  for (const ServedMap& m : record.maps) {
    out.begin_object();
    out.key("ts");
    out.number(m.ts);
    out.key("surface");
    out.string(m.surface);
    out.key("channel_id");
    out.string(m.channel_id);
    out.key("channels");
    out.number(m.channels);
    out.key("sessions");
    out.number(m.sessions);
    out.key("bytes");
    out.number(m.bytes);
    out.key("new_activity");
    out.number(m.new_activity);
    out.key("path_hashes");
    out.begin_array();
    for (const std::string& hash : m.path_hashes) out.string(hash);
    out.end_array();
    out.key("emitted");
    out.boolean(m.emitted);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

}  // namespace korvel
