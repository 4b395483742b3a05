// Built as part of foundation: the store lies above it, so this include
// must not be found.
#include "store/layout.hpp"
