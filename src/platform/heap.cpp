#include "platform/heap.hpp"

#ifndef __APPLE__
#include <malloc.h>
#endif

namespace korvel {

#ifdef __APPLE__

// The system allocator already serves large blocks from their own mappings.
void return_large_blocks_to_system() {}

#else

void return_large_blocks_to_system() {
  // A fixed threshold: glibc otherwise raises it to the largest block freed
  // so far, after which such blocks come from the heap and stay there.
  constexpr int kLargeBlock = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

#endif

}  // namespace korvel
