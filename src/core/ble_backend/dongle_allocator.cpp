#include "core/ble_backend/dongle_allocator.hpp"

namespace sensor::core::ble_backend {

std::optional<std::string> DongleAllocator::allocate() {
  const std::lock_guard lock(mutex_);
  for (const std::string& spec : specs_) {
    if (busy_.insert(spec).second) return spec;  // equal texts are one dongle
  }
  return std::nullopt;
}

void DongleAllocator::release(const std::string& spec) {
  const std::lock_guard lock(mutex_);
  busy_.erase(spec);
}

std::set<std::string> DongleAllocator::busy() const {
  const std::lock_guard lock(mutex_);
  return busy_;
}

}  // namespace sensor::core::ble_backend
