// The command line: the input's NUL-separated pieces as the arguments,
// parsed against the program's tree and converted to the command value.
#include "cli/argparse.hpp"
#include "cli/convert.hpp"
#include "cli/tree.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  std::vector<std::string> argv;
  if (size > 0)
    for (std::string_view piece : fuzz::split(fuzz::as_text(data, size), '\0')) argv.emplace_back(piece);
  auto matches = args::parse(cli_command(), argv, "korvel");
  if (!matches) {
    const args::Exit& ended = matches.error();
    // A hook's refused line ends quietly: status 0, no text.
    const bool quiet = ended.status == 0 && ended.text.empty();
    fuzz::require(quiet || (!ended.text.empty() && ended.text.back() == '\n'),
                  "a parser exit has a complete text");
    return 0;
  }
  (void)take_identity(*matches);
  (void)commands_from_matches(*matches);
  return 0;
}
