// Readers of JSON Lines logs that appenders may be writing while they read:
// a file is read a line at a time, never whole, so a log of any size costs
// one line's memory, and every line stands alone. A line that is blank, not
// UTF-8, not exactly one JSON value, or longer than kMaxJsonlLineBytes (never
// held: its bytes are dropped as they are read) gives no value; a torn line
// at the end is one of those. No reader takes the appenders' lock, and none
// fails: a file that cannot be opened or read gives no values.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace korvel {

// The longest line that is parsed; log records are far smaller.
inline constexpr std::size_t kMaxJsonlLineBytes = 1024 * 1024;

// One JSON value with only JSON white space around it, else nullopt.
std::optional<Json> parse_jsonl_line(std::string_view line);

// Calls visit with each line's value, in file order, up to the file's size
// at opening. The last line needs no line feed. When must_hold is given (a
// quoted text of ASCII letters, digits, '_' and '-', such as "\"open\""),
// lines that hold neither it nor a \u escape are passed over unparsed: no
// string in them can equal that text.
void read_jsonl_values(const std::filesystem::path& path, const std::function<void(Json&&)>& visit,
                       std::string_view must_hold = {});

// The file's last value; nullopt when it has none. This and the tail read
// the file from its end, only as far back as the values they return.
std::optional<Json> last_jsonl_value(const std::filesystem::path& path);

// The file's last n values, oldest first; fewer when it has fewer.
std::vector<Json> jsonl_tail(const std::filesystem::path& path, std::size_t n);

}  // namespace korvel
