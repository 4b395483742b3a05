#include "platform/heap.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace korvel {
namespace {

// Prefaulting changes no byte, whatever the range: inside a block, across
// its page boundaries, unaligned, empty, or over memory never written.
TEST(PrefaultForWriting, LeavesTheBytesAsTheyWere) {
  constexpr std::size_t kSize = std::size_t{3} << 20;
  char* block = static_cast<char*>(std::malloc(kSize));
  ASSERT_NE(block, nullptr);
  for (std::size_t i = 0; i < kSize / 2; ++i) block[i] = static_cast<char>('a' + i % 26);
  const std::string written(block, kSize / 2);
  prefault_for_writing(block + 1, kSize / 2 + 4095);
  prefault_for_writing(block + kSize / 2, kSize / 2);
  prefault_for_writing(block + 17, 0);
  EXPECT_EQ(std::string(block, kSize / 2), written);
  // The rest is usable as before.
  std::memset(block + kSize / 2, 'z', kSize / 2);
  EXPECT_EQ(block[kSize - 1], 'z');
  EXPECT_EQ(std::string(block, kSize / 2), written);
  std::free(block);
}

}  // namespace
}  // namespace korvel
