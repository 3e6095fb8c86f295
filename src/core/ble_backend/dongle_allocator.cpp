/*
 * A claim takes the first spec not in the busy set and a release erases it, each under the one
 * mutex. Equal specs in the list count as one dongle, and busy() returns a copy of the set.
 */
#include "core/ble_backend/dongle_allocator.hpp"

namespace sensor::core::ble_backend {

std::optional<std::string> DongleAllocator::allocate() {
  const std::lock_guard lock(mutex_);
  for (const std::string& moniker : specs_) {
    if (busy_.insert(moniker).second) return moniker;  // equal texts are one dongle
  }
  return std::nullopt;
}

void DongleAllocator::release(const std::string& moniker) {
  const std::lock_guard lock(mutex_);
  busy_.erase(moniker);
}

std::set<std::string> DongleAllocator::busy() const {
  const std::lock_guard lock(mutex_);
  return busy_;
}

}  // namespace sensor::core::ble_backend
