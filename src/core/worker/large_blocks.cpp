#include "large_blocks.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace sensor::core::worker {

bool map_large_blocks_apart() noexcept {
#if defined(__GLIBC__)
  // Setting the threshold also stops glibc from raising it (and the trim threshold with it).
  return mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargeBlock)) == 1;
#else
  return false;
#endif
}

}  // namespace sensor::core::worker
