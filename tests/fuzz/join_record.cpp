// sessions/<client>-<session id>.json: the join record reader (objects or
// arrays), and a record it accepts reads back the same once written.
#include "facts/session_joins.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  fuzz::check_rewrite(
      fuzz::as_text(data, size), [](std::string_view bytes) { return parse_session_joins(bytes); },
      [](const auto& record) { return encode_session_joins(record); });
  return 0;
}
