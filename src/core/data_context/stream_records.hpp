// The records that a data context's current stream handed to its data
// callback, counted from the stream's start, so that its stop can say how many
// (the recording keeps it). A replay of a recorded stream hands on no more than
// the live stream did: its budget; a live stream has none.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace sensor::core::data_context {

class StreamRecords {
 public:
  static constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();

  // A stream starts; the intake hands nothing on meanwhile (a clear holds it off).
  void begin(std::uint64_t budget = kNoBudget) {
    handed_on_.store(0);
    budget_.store(budget);
  }
  bool may_hand_on() const { return handed_on_.load() < budget_.load(); }
  void handed_on() { handed_on_.fetch_add(1); }
  std::uint64_t count() const { return handed_on_.load(); }

 private:
  std::atomic<std::uint64_t> handed_on_{0};
  std::atomic<std::uint64_t> budget_{kNoBudget};
};

}  // namespace sensor::core::data_context
