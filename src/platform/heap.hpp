// How the allocator hands memory back to the system.
#pragma once

namespace korvel {

// For a long-lived process that now and then builds a large value: blocks
// of 128 KiB and more are mapped apart and unmapped when freed, instead of
// being carved from a heap that only grows as their sizes vary.
void return_large_blocks_to_system();

}  // namespace korvel
