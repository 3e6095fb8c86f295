// The records that a sensor's data loop sent in its current stream. A start
// names the stream (the application's tag) and counts from zero; each record
// sent carries the tag and counts; the stop's answer reports the count, so
// that the application can wait for the records still on their way and tell
// a stopped stream's records from the next one's. A replay counts its own
// records the same way, tagged as its command says.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace sensor::core::worker {

class StreamTally {
 public:
  struct Sent {
    std::optional<std::uint64_t> tag;
    std::uint64_t records = 0;
  };

  // A stream begins: what is sent from here on is `tag`'s (none: untagged).
  void begin(std::optional<std::uint64_t> tag) {
    std::lock_guard lock(mutex_);
    sent_ = {tag, 0};
  }
  // One record is sent now: the tag it carries.
  std::optional<std::uint64_t> note_sent() {
    std::lock_guard lock(mutex_);
    ++sent_.records;
    return sent_.tag;
  }
  Sent sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  Sent sent_;  // guarded by mutex_
};

}  // namespace sensor::core::worker
