// toml++'s compiled half, built into korvel when its libraries are linked
// statically (cmake/static_deps.cmake): the package ships it only as a
// shared library. Every other file uses the headers as before.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
