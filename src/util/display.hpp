// The one way text written by other people (teammates, the backend, a
// local process at the callback port) reaches a terminal.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The text as it may be shown in text mode: C0 controls other than tab,
// DEL, C1 controls, the bidirectional controls U+061C, U+200E, U+200F,
// U+202A-U+202E and U+2066-U+2069, and every ill-formed UTF-8 sequence
// each become U+FFFD. Everything else is unchanged. JSON output never
// goes through it.
std::string display_text(std::string_view text);
// display_text(text) appended to out.
void append_display_text(std::string& out, std::string_view text);

// The text between double quotes, with \" \\ \0 \t \r \n, \u{..} for the
// other characters display_text hides, and \xNN for each byte of an
// ill-formed sequence (overlong forms and encoded surrogates included):
// how an error message repeats what was typed.
std::string quote_text(std::string_view text);

}  // namespace korvel
