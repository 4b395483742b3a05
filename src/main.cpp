// korvel: share coding-assistant sessions with teammates.
#include <cstdio>
#include <cstring>

#include "build_settings.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("korvel %s\n", korvel::build::kVersion);
    return 0;
  }
  std::fputs("korvel: no command line parser in this build yet\n", stderr);
  return 2;
}
