// The served-map record of one session (metrics/maps/<client>-<session>.json):
// its types, its reader and its writer. The record is rewritten whole at
// every served map and can run to megabytes, so the text this writer makes
// is read back by a reader of that exact layout; any other text goes
// through the general strict JSON reader, with the same result. A map is
// appended to a text in that layout as text, without reading its entries
// into values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// One served map, fields in their written order.
struct ServedMap {
  double ts = 0;                         // unix seconds when recording began
  std::string surface;                   // "mcp" or "cli"
  std::string channel_id;                // the first joined channel's id, or ""
  std::uint64_t channels = 0;            // joined channels
  std::uint64_t sessions = 0;            // session entries of all channels
  std::uint64_t bytes = 0;               // the map's compact JSON length
  std::uint64_t new_activity = 0;        // channels with has_new_activity true
  std::vector<std::string> path_hashes;  // SHA-256 hex of each session path, in map order
  bool emitted = false;                  // turned into an `open` event

  bool operator==(const ServedMap&) const = default;
};

// A session's served maps, oldest first.
struct ServedMaps {
  std::vector<ServedMap> maps;

  bool operator==(const ServedMaps&) const = default;
};

// The strict reader: `maps` and each entry's first eight fields required,
// `emitted` optional (false), other keys ignored. Anything else (a missing
// field, a repeated key, a wrong type, malformed JSON) is the error text.
[[nodiscard]] std::expected<ServedMaps, std::string> parse_served_maps(std::string_view text);
// The record as pretty JSON, fields in declared order, no final newline.
std::string encode_served_maps(const ServedMaps& record);

// What encode_served_maps writes around the entries of a record that has any.
inline constexpr std::string_view kServedMapsHead = "{\n  \"maps\": [";
inline constexpr std::string_view kServedMapsTail = "\n  ]\n}";

// Appends the entry of `single`, a record of one map as encode_served_maps
// writes it, to the record `text`, in place: the oldest entries go while
// more than `kept` (at least 1) would remain or while the text would be
// longer than `cap` (not less than single's length). The result is what
// encode_served_maps writes for the entries kept. False, with text as it was,
// when either text is not exactly what encode_served_maps writes for the
// entries it reads as; the caller then reads the record as values.
bool append_served_map_json(std::string& text, std::string_view single, std::size_t kept, std::size_t cap);

}  // namespace korvel
