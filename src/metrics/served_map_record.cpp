#include "metrics/served_map_record.hpp"

#include <algorithm>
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
// reader. Whatever it accepts, the general reader reads the same. Without a
// record to fill it only checks the text and notes where each entry ends.
class LayoutReader {
 public:
  LayoutReader(std::string_view text, ServedMaps* record) : s_(text), record_(record) {}

  // The offset just past each entry's closing brace, oldest first.
  std::optional<std::vector<std::size_t>> read() {
    std::vector<std::size_t> ends;
    if (!take(kServedMapsHead)) return std::nullopt;
    if (take("]")) {
      if (!take("\n}")) return std::nullopt;
    } else {
      ServedMap scratch;
      do {
        ServedMap& m = record_ ? record_->maps.emplace_back() : scratch;
        if (!entry(m)) return std::nullopt;
        ends.push_back(pos_);
      } while (take(","));
      if (!take(kServedMapsTail)) return std::nullopt;
    }
    if (pos_ != s_.size()) return std::nullopt;
    return ends;
  }

 private:
  bool entry(ServedMap& m) {
    return take("\n    {\n      \"ts\": ") && time(m.ts) && take(",\n      \"surface\": ") &&
           text(&m.surface) && take(",\n      \"channel_id\": ") && text(&m.channel_id) &&
           take(",\n      \"channels\": ") && count(m.channels) && take(",\n      \"sessions\": ") &&
           count(m.sessions) && take(",\n      \"bytes\": ") && count(m.bytes) &&
           take(",\n      \"new_activity\": ") && count(m.new_activity) &&
           take(",\n      \"path_hashes\": [") && hashes(m.path_hashes) && take(",\n      \"emitted\": ") &&
           flag(m.emitted) && take("\n    }");
  }

  bool hashes(std::vector<std::string>& out) {
    if (take("]")) return true;
    do {
      if (!take("\n        ") || !text(record_ ? &out.emplace_back() : nullptr)) return false;
    } while (take(","));
    return take("\n      ]");
  }

  bool take(std::string_view literal) {
    if (s_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  // A string without escapes, kept in out when there is one.
  bool text(std::string* out) {
    if (!take("\"")) return false;
    const std::size_t end = s_.find('"', pos_);
    if (end == std::string_view::npos) return false;
    std::string_view body = s_.substr(pos_, end - pos_);
    if (!ascii::json_plain(body)) return false;  // escapes are left to the general reader
    if (out) out->assign(body);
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

  // The time; when only checking, also in the form the writer gives it, so
  // that the entry's text can be kept as it stands.
  bool time(double& out) {
    const std::size_t start = pos_;
    if (!number(out)) return false;
    return record_ || json::dump_compact(Json(out)) == s_.substr(start, pos_ - start);
  }

  // A JSON number without a sign and with a finite value.
  bool number(double& out) {
    const std::size_t start = pos_;
    std::size_t n = digits();
    if (n == 0 || (n > 1 && s_[pos_] == '0')) return false;
    pos_ += n;
    if (take(".")) {
      n = digits();
      if (n == 0) return false;
      pos_ += n;
    }
    if (take("e") || take("E")) {
      if (!take("+")) take("-");
      n = digits();
      if (n == 0) return false;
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
  ServedMaps* record_;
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
  ServedMaps laid_out;
  if (LayoutReader(text, &laid_out).read()) return laid_out;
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

bool append_served_map_json(std::string& text, std::string_view single, std::size_t kept, std::size_t cap) {
  const auto ends = LayoutReader(text, nullptr).read();
  const auto single_ends = LayoutReader(single, nullptr).read();
  if (!ends || !single_ends || single_ends->size() != 1) return false;
  const std::string_view entry =
      single.substr(kServedMapsHead.size(), single.size() - kServedMapsHead.size() - kServedMapsTail.size());
  const std::size_t n = ends->size();
  // Entry i starts after the head or after the comma that ends entry i - 1.
  auto start = [&](std::size_t i) { return i == 0 ? kServedMapsHead.size() : (*ends)[i - 1] + 1; };
  auto size_keeping_from = [&](std::size_t first) {
    return first == n ? single.size() : single.size() + (*ends)[n - 1] - start(first) + 1;
  };
  kept = std::max<std::size_t>(kept, 1);
  std::size_t first = n >= kept ? n - (kept - 1) : 0;
  while (first < n && size_keeping_from(first) > cap) ++first;
  if (first == n) {
    text.assign(single);
    return true;
  }
  text.erase(start(0), start(first) - start(0));
  text.resize(text.size() - kServedMapsTail.size());
  text.reserve(text.size() + 1 + entry.size() + kServedMapsTail.size());
  text += ',';
  text += entry;
  text += kServedMapsTail;
  return true;
}

}  // namespace korvel
