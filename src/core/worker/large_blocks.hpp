// Where the worker's large blocks live. glibc maps a block of 128 KiB or more
// on its own, but by default it raises that threshold to the size of every
// mapped block freed, and from then on such blocks are carved from the arena of
// the thread that asks for them. A host stack on a socket reads 256 KiB at a
// time, so its thread's arena then takes a large block for every read while
// small lasting blocks settle between them: the arena grows with every
// reconnect though nothing more is kept. Fixing the threshold keeps large
// blocks mapped apart and handed back to the system when freed.
#pragma once

#include <cstddef>

namespace sensor::core::worker {

inline constexpr std::size_t kLargeBlock = 128 * 1024;  // glibc's own threshold before it raises it

// Blocks of kLargeBlock or more mapped apart for the rest of the process. False where the allocator offers no
// such setting (not glibc, or a sanitizer's allocator): nothing changes there.
bool map_large_blocks_apart() noexcept;

}  // namespace sensor::core::worker
