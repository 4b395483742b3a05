// .cursors.json: where the next tick resumes a directory's downloads and
// uploads, and the rotate-after rule every cursor (the tick's too) follows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"

namespace korvel {

struct Cursors {
  std::string download_after;  // empty: none
  std::string upload_after;

  bool operator==(const Cursors&) const = default;
};

// {"download_after":"…","upload_after":"…"}, compact, no final newline.
std::string encode_cursors(const Cursors& cursors);
// One JSON object; a missing key gives that cursor empty, a repeated key or
// a value that is not a string spoils the record.
[[nodiscard]] std::expected<Cursors, std::string> parse_cursors(std::string_view text);
// <dir>/.cursors.json; nullopt when missing, unreadable or unusable (both
// cursors empty).
std::optional<Cursors> read_cursors(const std::filesystem::path& dir);
// encode_cursors written to <dir>/.cursors.json (0600, atomic).
Status write_cursors(const std::filesystem::path& dir, const Cursors& cursors);

// Rotates items left so that the one after the first item whose key equals
// cursor comes first; the matched item and those before it move to the
// end in order. An empty cursor, no match or a match in last place leaves
// the order.
template <typename T, typename KeyOf>
void rotate_after(std::vector<T>& items, std::string_view cursor, KeyOf key_of) {
  if (cursor.empty()) return;
  auto match =
      std::find_if(items.begin(), items.end(), [&](const T& item) { return key_of(item) == cursor; });
  if (match == items.end() || match + 1 == items.end()) return;
  std::rotate(items.begin(), match + 1, items.end());
}

}  // namespace korvel
