// The reason the hook gives when it refuses a line that runs session
// commands inside other shell syntax: the plain calls to make instead, in
// order, with the conditions under which the line would have run them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hooks/session_scan.hpp"

namespace korvel::hooks {

// The whole reason for the uses of one line, `mentions` being how often its
// text names a session command. When the advice would give each use its
// conditions one by one in more than `limit` bytes, it states each set of
// conditions once instead, followed by the uses it covers; when that too
// passes `limit`, it leaves out the sets that do not fit, from the first
// such on, and says so. Every use is named, in order, and the reason stays
// within `limit` wherever naming the uses in their brackets does (a few
// bytes for each byte of the line). The text is made once, at its final size.
std::string compound_line_reason(const std::vector<SessionCommandUse>& uses, std::size_t mentions,
                                 std::size_t limit);

// The reason with each set of conditions once, whatever the size of the
// other forms, leaving out the sets that do not fit within `limit` as above.
std::string grouped_line_reason(const std::vector<SessionCommandUse>& uses, std::size_t mentions,
                                std::size_t limit);

}  // namespace korvel::hooks
