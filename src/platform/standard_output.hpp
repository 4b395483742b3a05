// Standard output as a std::ostream, for the commands that print through a
// stream.
#pragma once

#include <ostream>

namespace korvel {

// A stream onto the C library's stdout, made at its first use. Each write
// goes straight to stdout, as std::cout's does, so it keeps its place among
// the program's other writes there; a failed write or flush sets badbit.
// <iostream> is not used: its standard streams and their locale would be
// set up by every process at start, the hooks included.
std::ostream& standard_output();

}  // namespace korvel
