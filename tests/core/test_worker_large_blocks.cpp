#include "core/worker/large_blocks.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sensor::core::worker {
namespace {

#if defined(__GLIBC__)
// Whether a block of `size` bytes allocated now is mapped apart from the arenas.
bool mapped_apart(std::size_t size) {
  const std::size_t before = mallinfo2().hblks;
  void* volatile block = std::malloc(size);
  const bool mapped = mallinfo2().hblks == before + 1;
  std::free(block);
  return mapped;
}

TEST(LargeBlocks, StayMappedApartAfterALargerMappedBlockIsFreed) {
  if (!map_large_blocks_apart()) GTEST_SKIP() << "this allocator has no mapping threshold to fix";
  const std::size_t size = mallinfo2().fordblks + 1024 * 1024;  // more than the arenas have free
  // Left to itself, glibc takes a freed mapped block's size as its threshold, and blocks up to it then come from an
  // arena.
  void* volatile larger = std::malloc(2 * size);
  std::free(larger);
  EXPECT_TRUE(mapped_apart(size));
}
#endif

}  // namespace
}  // namespace sensor::core::worker
