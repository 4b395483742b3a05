// How the allocator hands memory back to the system.
#pragma once

#include <cstddef>

namespace korvel {

// For a process that now and then builds a large value, or holds large
// buffers while it frees others: blocks of 128 KiB and more are mapped apart
// and unmapped when freed, instead of being carved from a heap that only
// grows as their sizes vary.
void return_large_blocks_to_system();

// For a process whose threads allocate little beside one another: every
// thread takes its small blocks from the one heap, instead of each thread
// keeping the pages of a heap of its own.
void share_one_heap_between_threads();

// Backs [begin, begin + size) with memory in one call, ahead of its first
// write. Where fresh pages are costly to fault in one at a time (virtual
// machines above all), a buffer that grows to megabytes fills much faster;
// where the system cannot, nothing happens. The bytes are left as they are.
void prefault_for_writing(void* begin, std::size_t size);

}  // namespace korvel
