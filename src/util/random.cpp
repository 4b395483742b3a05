#include "util/random.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/digest.hpp"

namespace korvel::random {

// The system's own generator (getentropy, on Linux and macOS alike): OpenSSL's
// would bring its provider machinery into every korvel start. getentropy
// gives at most 256 bytes a call.
void fill(void* buf, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buf);
  while (size > 0) {
    const std::size_t n = std::min<std::size_t>(size, 256);
    if (::getentropy(out, n) != 0) {
      if (errno == EINTR) continue;
      std::fputs("korvel: no random bytes available\n", stderr);
      std::abort();
    }
    out += n;
    size -= n;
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
