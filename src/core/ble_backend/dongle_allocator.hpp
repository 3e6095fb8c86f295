// Hands out one dongle per scan or connection. Claims and releases come from
// different event loops (threads), so every operation holds the lock.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sensor::core::ble_backend {

class DongleAllocator {
 public:
  explicit DongleAllocator(std::vector<std::string> specs) : specs_(std::move(specs)) {}

  const std::vector<std::string>& specs() const noexcept { return specs_; }

  // The first moniker in list order that is not claimed, now claimed; nullopt when none is free.
  std::optional<std::string> allocate();
  // Gives a moniker back; an unclaimed or foreign moniker changes nothing.
  void release(const std::string& moniker);
  std::set<std::string> busy() const;

 private:
  const std::vector<std::string> specs_;
  mutable std::mutex mutex_;
  std::set<std::string> busy_;
};

}  // namespace sensor::core::ble_backend
