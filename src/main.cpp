// korvel: share coding-assistant sessions with teammates.
#include "cli/program.hpp"

int main(int argc, char** argv) { return korvel::cli_main(argc, argv); }
