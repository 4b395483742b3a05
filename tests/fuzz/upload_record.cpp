// upload.json: the strict reader, and a record it accepts reads back the
// same once written.
#include "fuzz_input.hpp"
#include "store/obligation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  auto record = parse_obligation(fuzz::as_text(data, size));
  if (!record) return 0;
  auto text = encode_obligation(*record);
  if (!text) return 0;  // a source path that is not UTF-8 is refused, not written
  auto again = parse_obligation(*text);
  fuzz::require(again.has_value(), "a written upload record reads");
  auto rewritten = encode_obligation(*again);
  fuzz::require(rewritten && *rewritten == *text, "an upload record rewrites unchanged");
  return 0;
}
