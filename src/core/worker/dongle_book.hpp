// Which dongle each sensor's connection holds. Claims run on the shared loop's
// thread and give-backs on the sensors' command loops, so every step holds the
// lock. A MAC holds at most one dongle: recording a second hands the first
// back to the caller, which returns it to the allocator, so none is leaked.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace sensor::core::worker {

class DongleBook {
 public:
  // Records `spec` for `mac`; the spec the MAC held before, if any, to give back.
  std::optional<std::string> record(const std::string& mac, std::string spec);
  // Forgets the MAC's dongle; its spec to give back, none when it held none.
  std::optional<std::string> take(const std::string& mac);
  std::optional<std::string> held(const std::string& mac) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> specs_;
};

}  // namespace sensor::core::worker
