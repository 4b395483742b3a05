// The storage service's XML replies: create, list parts and complete of a
// multipart upload. Each input is read by all three.
#include "store/s3_replies.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvel;
  std::string_view xml = fuzz::as_text(data, size);
  (void)parse_create_multipart(xml);
  (void)parse_list_parts(xml);
  (void)parse_complete_multipart(xml);
  return 0;
}
