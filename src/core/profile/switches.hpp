// A profile's connection state and the switches beside it. Application
// threads, the result thread, the SDK loop and the callback threads read and
// write them without a lock, so each is one atomic value; the few rules that
// touch two of them are written here once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

namespace sensor::core::profile {

// The values are the enumeration's own, so they cross to Python unchanged.
enum class ConnectionState : int {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Ready = 3,
  Disconnecting = 4,
  Invalid = 5
};

enum class Guard { Starting, SettingParam };

// What a start of the stream changed before its command went out, so that a
// start that did not succeed can put it back.
struct StreamArming {
  bool was_streaming = false;
  std::uint64_t epoch = 0;  // the stream's own epoch, which its records are tagged with
};

class Switches {
 public:
  static constexpr std::int64_t kUnknownPower = -1;

  ConnectionState state() const noexcept { return state_.load(); }
  bool connected_or_ready() const noexcept {
    const ConnectionState now = state();
    return now == ConnectionState::Connected || now == ConnectionState::Ready;
  }

  // Stores `next`; false when it was held already (nothing changes then).
  bool change_state(ConnectionState next) noexcept {
    if (state_.exchange(next) == next) return false;
    entered(next);
    return true;
  }

  // Leaves Connecting for `next` only while Connecting still holds: a state
  // that the worker reported meanwhile wins.
  bool settle_connecting(ConnectionState next) noexcept {
    ConnectionState expected = ConnectionState::Connecting;
    if (next == expected || !state_.compare_exchange_strong(expected, next)) return false;
    entered(next);
    return true;
  }

  bool inited() const noexcept { return inited_.load(); }
  void set_inited(bool value) noexcept { inited_.store(value); }
  bool streaming() const noexcept { return streaming_.load(); }
  void set_streaming(bool value) noexcept { streaming_.store(value); }

  // True when the caller now holds the guard; false when another holds it.
  bool try_enter(Guard guard) noexcept { return !flag(guard).exchange(true); }
  void leave(Guard guard) noexcept { flag(guard).store(false); }
  bool held(Guard guard) const noexcept { return const_cast<Switches*>(this)->flag(guard).load(); }
  void clear_guards() noexcept {
    leave(Guard::Starting);
    leave(Guard::SettingParam);
  }

  std::int64_t power() const noexcept { return power_.load(); }
  // Within one connection a level only ever falls: a higher reading never
  // replaces a known one. Returns the level kept.
  std::int64_t apply_power(std::int64_t level) noexcept {
    std::int64_t kept = power_.load();
    while (level < kept || kept == kUnknownPower) {
      if (power_.compare_exchange_weak(kept, level)) return level;
    }
    return kept;
  }

  std::int64_t power_interval() const noexcept { return power_interval_.load(); }
  void set_power_interval(std::int64_t milliseconds) noexcept { power_interval_.store(milliseconds); }

  std::uint64_t epoch() const noexcept { return epoch_.load(); }
  std::uint64_t advance_epoch() noexcept { return epoch_.fetch_add(1) + 1; }
  bool is_current(std::uint64_t epoch) const noexcept { return epoch_.load() == epoch; }

  // The worker starts streaming before it answers, and its first records come
  // on another queue than the answer: so delivery is armed before the command.
  StreamArming arm_stream() noexcept {
    const bool was_streaming = streaming_.exchange(true);
    return {was_streaming, advance_epoch()};
  }
  // The start did not succeed: the switch goes back unless something else
  // (a disconnect) changed it meanwhile; records taken while armed are dropped.
  void disarm_stream(StreamArming arming) noexcept {
    if (arming.was_streaming) return;
    bool expected = true;
    if (streaming_.compare_exchange_strong(expected, false)) advance_epoch();
  }
  void stream_stopped() noexcept {
    streaming_.store(false);
    advance_epoch();
  }
  // The stream of `epoch` ended without a stop of the profile's (a restart of
  // the worker's failed): it ends as a stop ends it, unless another began since.
  void stream_ended(std::uint64_t epoch) noexcept {
    if (epoch_.compare_exchange_strong(epoch, epoch + 1)) streaming_.store(false);
  }
  // A replay streams to the profile now: a start would take its stream.
  bool replay_streaming() const noexcept { return streaming_.load() && is_replay(epoch_.load()); }

  // A replay streams through the profile as a stream of its own, armed as a
  // start arms, unless a stream is on (the worker refuses to replay over it):
  // its epoch, which tells its records as a replay's.
  std::optional<std::uint64_t> arm_replay() noexcept {
    bool expected = false;
    if (!streaming_.compare_exchange_strong(expected, true)) return std::nullopt;
    const std::uint64_t epoch = advance_epoch();
    replay_epoch_.store(epoch);
    return epoch;
  }
  bool is_replay(std::uint64_t epoch) const noexcept { return replay_epoch_.load() == epoch; }
  // The replay's call is over: delivery goes off unless a start or stop came
  // meanwhile. The epoch stays, so that the records queued for the callback
  // still run; those still on their way find delivery off.
  void replay_ended(std::uint64_t epoch) noexcept {
    if (is_current(epoch)) streaming_.store(false);
  }

 private:
  void entered(ConnectionState next) noexcept {
    if (next == ConnectionState::Disconnected) {
      inited_.store(false);
      streaming_.store(false);
    } else if (next == ConnectionState::Connecting) {
      power_.store(kUnknownPower);  // a level belongs to one connection: the sensor may have been charged since
    }
  }

  std::atomic<bool>& flag(Guard guard) noexcept { return guard == Guard::Starting ? starting_ : setting_param_; }

  std::atomic<ConnectionState> state_{ConnectionState::Disconnected};
  std::atomic<bool> inited_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> starting_{false};
  std::atomic<bool> setting_param_{false};
  std::atomic<std::int64_t> power_{kUnknownPower};
  std::atomic<std::int64_t> power_interval_{0};
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> replay_epoch_{0};  // the last replay's; 0 for none (epochs start at 1)
};

}  // namespace sensor::core::profile
