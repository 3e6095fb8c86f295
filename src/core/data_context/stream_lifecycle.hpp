// The stream of one data context, switched by the user's start and stop and by
// the restart that the watchdog schedules, on whatever loops and threads they
// run:
// - the stream is Off or On; a switch is a compare-and-swap, so of racing
//   starts (or stops) exactly one changes it and asks the sensor;
// - the hold lets one start, stop or restart run at a time; the others wait
//   for its release, which wakes them at once wherever they wait;
// - the epoch counts the user's switches, taken under the hold, so that a
//   restart planned before one of them gives up instead of undoing it;
// - at most one restart runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace sensor::core::data_context {

// Held by one start, stop or restart at a time.
class StreamHold {
 public:
  using Wake = std::function<void()>;
  // More waiters than this wait for their own bound instead of a wake-up.
  static constexpr std::size_t kMaxWaiters = 64;

  bool try_take();
  // Lets go and runs every registered wake-up once, outside the lock.
  void release();
  bool held() const { return held_.load(); }

  // A waiter registers before it tries the hold again, so that a release
  // between its try and its wait wakes it. Nothing when kMaxWaiters wait.
  std::optional<std::uint64_t> add_waiter(Wake wake);
  // The waiter's wake-up is dropped unrun (outside the lock: it may own resources).
  void remove_waiter(std::uint64_t id);
  std::size_t waiting() const;

 private:
  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Wake> waiters_;  // guarded by mutex_
  std::uint64_t next_id_ = 1;              // guarded by mutex_
};

class StreamLifecycle {
 public:
  // `on` is the stream's flag, which the decoder reads with every burst.
  explicit StreamLifecycle(std::atomic<bool>& on) : on_(on) {}
  StreamLifecycle(const StreamLifecycle&) = delete;
  StreamLifecycle& operator=(const StreamLifecycle&) = delete;

  // True when this call switched the stream; false when it already was so.
  bool switch_on() { return switch_to(true); }
  bool switch_off() { return switch_to(false); }
  bool on() const { return on_.load(); }

  StreamHold& hold() { return hold_; }

  // A user's start or stop, under the hold: one that changes the stream ends
  // the epoch in which restarts were planned.
  void note_user_switch(bool start);
  std::uint64_t epoch() const { return epoch_.load(); }

  // False when a restart runs already.
  bool begin_restart();
  void end_restart() { restarting_.store(false); }
  bool restarting() const { return restarting_.load(); }
  // The context's writable attribute, set as it is.
  void set_restarting(bool value) { restarting_.store(value); }
  // Under the hold: whether a restart planned in `planned` still applies, the
  // user not having switched since and the stream being on.
  bool restart_applies(std::uint64_t planned) const { return epoch_.load() == planned && on_.load(); }

 private:
  bool switch_to(bool value);

  std::atomic<bool>& on_;
  StreamHold hold_;
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<bool> restarting_{false};
};

}  // namespace sensor::core::data_context
