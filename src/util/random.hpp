// Cryptographically strong random bytes and the values built from them.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::random {

// Fills buf with bytes from the operating system's CSPRNG (getentropy).
// Aborts the process if none can be had: nothing that needs
// randomness can go on safely without it.
void fill(void* buf, std::size_t size);
std::string bytes(std::size_t size);
std::uint64_t u64();

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string uuid_v4();

}  // namespace korvel::random
