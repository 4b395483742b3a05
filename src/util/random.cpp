#include "util/random.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "util/digest.hpp"

namespace korvel::random {

void fill(void* buf, std::size_t size) {
  if (size && RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(size)) != 1) {
    std::fputs("korvel: no random bytes available\n", stderr);
    std::abort();
  }
}

std::string bytes(std::size_t size) {
  std::string out(size, '\0');
  fill(out.data(), size);
  return out;
}

std::uint64_t u64() {
  std::uint64_t v;
  fill(&v, sizeof v);
  return v;
}

std::string uuid_v4() {
  std::string b = bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

}  // namespace korvel::random
