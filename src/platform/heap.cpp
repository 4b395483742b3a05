#include "platform/heap.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef __APPLE__
#include <malloc.h>
#endif

namespace korvel {

#ifdef __APPLE__

// The system allocator already serves large blocks from their own mappings.
void return_large_blocks_to_system() {}

// The system allocator's zones are not one a thread.
void share_one_heap_between_threads() {}

// The system has no call that maps pages ahead of their use.
void prefault_for_writing(void*, std::size_t) {}

#else

void return_large_blocks_to_system() {
  // A fixed threshold: glibc otherwise raises it to the largest block freed
  // so far, after which such blocks come from the heap and stay there.
  constexpr int kLargeBlock = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
}

void share_one_heap_between_threads() {
  // Only threads started later see it: a thread takes its heap at its
  // first allocation.
  ::mallopt(M_ARENA_MAX, 1);
}

void prefault_for_writing(void* begin, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
  if (size == 0) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t into_page = reinterpret_cast<std::uintptr_t>(begin) & (page - 1);
  // Writes nothing: the pages are made present as a write would make them.
  // A kernel without the advice refuses it, and the writes fault as before.
  ::madvise(static_cast<char*>(begin) - into_page, size + into_page, MADV_POPULATE_WRITE);
#else
  (void)begin;
  (void)size;
#endif
}

#endif

}  // namespace korvel
