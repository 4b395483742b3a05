// credentials.json: the strict reader, and a record it accepts reads back
// the same once written.
#include "backend/credentials.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  fuzz::check_rewrite(
      fuzz::as_text(data, size), [](std::string_view bytes) { return parse_credentials(bytes); },
      [](const auto& record) { return encode_credentials(record); });
  return 0;
}
