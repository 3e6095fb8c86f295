// How the proxy's start, restart and stop take their turns: one at a time, so
// that nobody finds one half done. Each asks its phase before the turn (a
// running worker needs none) and again on it, since another thread may have
// started or stopped the proxy meanwhile.
//
// `wait` is the caller's blocking wait for the turn: it is handed the blocking
// take and returns its result (the module lets other threads run meanwhile,
// because the turn's holder runs code that needs them). `begin` starts a run
// from the phase it found; `release` releases the run that a stop claimed.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/proxy/lifecycle.hpp"

namespace sensor::core::proxy {

// The turn mutex, taken at once or within `bound` through `wait`.
class Turn {
 public:
  template <typename Wait>
  Turn(Lifecycle& life, std::chrono::seconds bound, Wait&& wait) : lock_(life.turn(), std::defer_lock) {
    taken_ = lock_.try_lock() || wait([this, bound] { return lock_.try_lock_for(bound); });
  }
  bool taken() const { return taken_; }

 private:
  std::unique_lock<std::timed_mutex> lock_;
  bool taken_ = false;
};

// A start: nothing while started. The text of the error it raises when it is
// refused (stopped for good) or its turn did not come in time; none otherwise.
template <typename Wait, typename Begin>
std::optional<std::string_view> start_in_turn(Lifecycle& life, Wait&& wait, Begin&& begin) {
  using Step = Lifecycle::Step;
  Step step = Lifecycle::start(life.phase(), false);
  if (step == Step::Refuse) return life.refusal();
  if (step != Step::Turn) return std::nullopt;
  const Turn turn(life, Lifecycle::kStartTurn, wait);
  if (!turn.taken()) return Lifecycle::kTurnTimeoutText;
  const Phase before = life.phase();
  step = Lifecycle::start(before, true);
  if (step == Step::Refuse) return life.refusal();
  if (step == Step::Begin) begin(before);
  return std::nullopt;
}

// A restart after the worker's unexpected end; behind a start under way, that
// start's turn ends first. True while a worker runs.
template <typename Wait, typename Begin>
bool restart_in_turn(Lifecycle& life, bool exit_begun, Wait&& wait, Begin&& begin) {
  using Step = Lifecycle::Step;
  const Step step = Lifecycle::restart(life.phase(), false, exit_begun);
  if (step != Step::Turn) return step == Step::Running;
  const Turn turn(life, Lifecycle::kStartTurn, wait);
  if (turn.taken() && Lifecycle::restart(life.phase(), true, false) == Step::Begin) begin(Phase::Dead);
  return life.running();
}

// A stop, once there is a run to stop: a start under way ends first, but a
// stuck one is not waited for past kStopTurn. Whoever claims the stop releases
// the run, and the proxy is stopped for good even when `release` throws.
template <typename Wait, typename Release>
void stop_in_turn(Lifecycle& life, Wait&& wait, Release&& release) {
  if (Lifecycle::stop(life.phase()) != Lifecycle::Step::Turn) return;
  const Turn turn(life, Lifecycle::kStopTurn, wait);
  if (!life.begin_stop()) return;
  struct Stopped {
    Lifecycle& life;
    ~Stopped() { life.stopped(); }
  } const stopped{life};
  release();
}

}  // namespace sensor::core::proxy
