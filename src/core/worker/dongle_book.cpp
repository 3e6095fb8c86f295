/*
 * Maps each MAC to the dongle spec its connection holds, all under one mutex. record replaces and
 * hands back the old spec, take removes and hands back the spec, and held copies it out without
 * removing it.
 */
#include "dongle_book.hpp"

namespace sensor::core::worker {

std::optional<std::string> DongleBook::record(const std::string& mac, std::string spec) {
  const std::lock_guard lock(mutex_);
  // try_emplace moves `spec` only when it inserts, so on an existing key `spec` is still whole for
  // the assignment below.
  auto [at, made] = specs_.try_emplace(mac, std::move(spec));
  if (made) return std::nullopt;
  std::optional<std::string> before(std::move(at->second));
  at->second = std::move(spec);
  return before;
}

std::optional<std::string> DongleBook::take(const std::string& mac) {
  const std::lock_guard lock(mutex_);
  const auto at = specs_.find(mac);
  if (at == specs_.end()) return std::nullopt;
  std::optional<std::string> spec(std::move(at->second));
  specs_.erase(at);
  return spec;
}

std::optional<std::string> DongleBook::held(const std::string& mac) const {
  const std::lock_guard lock(mutex_);
  const auto at = specs_.find(mac);
  if (at == specs_.end()) return std::nullopt;
  return at->second;
}

std::size_t DongleBook::size() const {
  const std::lock_guard lock(mutex_);
  return specs_.size();
}

}  // namespace sensor::core::worker
