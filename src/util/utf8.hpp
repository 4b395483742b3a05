// UTF-8 validation and character counts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace korvel::utf8 {

// Length of the well-formed sequence that starts at bytes[i] (i in range),
// or 0 when none does.
std::size_t sequence_length(std::string_view bytes, std::size_t i);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool valid(std::string_view bytes);

// The bytes with each ill-formed sequence replaced by U+FFFD.
std::string sanitize(std::string_view bytes);

// A path as text a record or a report can hold: its bytes, sanitized.
inline std::string path_text(const std::filesystem::path& path) { return sanitize(path.native()); }

// The code points of the bytes; each ill-formed sequence becomes U+FFFD.
std::u32string decode(std::string_view bytes);

// Appends the UTF-8 form of a code point (U+FFFD for one that has none).
void append(std::string& out, char32_t cp);

// The number of characters (Unicode scalar values); each byte of an
// ill-formed sequence counts as one, as sanitize would show it.
std::size_t char_count(std::string_view bytes);

}  // namespace korvel::utf8
