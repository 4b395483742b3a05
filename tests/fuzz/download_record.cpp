// download.json: the strict reader, and a record it accepts reads back the
// same once written.
#include "fuzz_input.hpp"
#include "store/checkpoint.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  fuzz::check_rewrite(
      fuzz::as_text(data, size), [](std::string_view bytes) { return parse_checkpoint(bytes); },
      [](const auto& record) { return encode_checkpoint(record); });
  return 0;
}
