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
    std::uint64_t dropped = 0;  // records not sent: dropped once the stream's end gave up on them
  };

  // A stream begins: what is sent from here on is `tag`'s (none: untagged).
  void begin(std::optional<std::uint64_t> tag) {
    std::lock_guard lock(mutex_);
    sent_ = {tag, 0, 0};
    dropping_.store(false);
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

  // While on, each record is counted as dropped instead of sent: the application took none for so long that
  // the stream's end gave up waiting for it. One look per record, which costs the data path nothing.
  void set_dropping(bool on) noexcept { dropping_.store(on, std::memory_order_relaxed); }
  bool dropping() const noexcept { return dropping_.load(std::memory_order_relaxed); }
  void note_dropped() {
    std::lock_guard lock(mutex_);
    ++sent_.dropped;
  }

 private:
  mutable std::mutex mutex_;
  Sent sent_;  // guarded by mutex_
  std::atomic<bool> dropping_{false};
};

}  // namespace sensor::core::worker
