// JSON settings files that belong to the user and other tools, read so that
// nothing in them is lost and written in the one settings-file form: keys in
// byte order at every level, two-space indentation, no final newline.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace korvel {

// Why a settings text was not understood.
enum class SettingsProblem {
  NotJson,      // not one JSON value (an empty text, a NUL byte, invalid UTF-8 included)
  TooDeep,      // arrays and objects nested deeper than kSettingsDepthLimit
  HugeInteger,  // an integer outside the 64-bit range: it would come back rounded
};

inline constexpr int kSettingsDepthLimit = 512;

// The value of a settings text. A repeated key keeps its last value;
// integers keep their kind, floats theirs.
std::expected<Json, SettingsProblem> parse_settings_json(std::string_view text);

// The value in the settings-file form, without a final newline.
std::string settings_json_text(const Json& value);

}  // namespace korvel
