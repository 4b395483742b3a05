// Built as part of foundation: its own headers and those of util and
// platform below it are found.
#include "foundation/error.hpp"
#include "platform/fs.hpp"
#include "util/json.hpp"
