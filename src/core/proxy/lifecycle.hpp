// The phases of the proxy's life and what a start, a restart, a stop and the
// worker's death do in each. After the worker's unexpected end a start begins
// a fresh run; after a stop, or in a forked child, nothing starts again. Starts
// and stops take turns (the turn mutex), so that nobody finds one half done;
// the phase itself is read and written from any thread. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace sensor::core::proxy {

enum class Phase : int { Created, Starting, Running, Dead, Stopping, Stopped };

class Lifecycle {
 public:
  // How long a start waits for another thread's start or stop to end.
  static constexpr std::chrono::seconds kStartTurn{30};
  // How long a stop waits for a start under way; a stuck one is not waited for longer.
  static constexpr std::chrono::seconds kStopTurn{5};

  enum class Step {
    Running,  // a worker runs: nothing to do
    Nothing,  // nothing to do: not this phase's step, or another thread's start or stop is under way
    Refuse,   // stopped for good
    Turn,     // take the turn, then ask again
    Begin,    // begin the start now, on the turn
  };

  static constexpr const char* kTurnTimeoutText = "Dorvalt: another start or stop did not end in time";

  Phase phase() const { return phase_.load(); }
  bool running() const { return phase() == Phase::Running; }
  bool should_exit() const { return should_exit_.load(); }
  // The interpreter exits, or this is a forked child: a worker's end is no news.
  bool exiting() const { return exiting_.load(); }
  bool forked() const { return forked_.load(); }
  std::uint64_t generation() const { return generation_.load(); }
  std::timed_mutex& turn() { return turn_; }

  // What a start does in phase `now`, before its turn (`on_turn` false) and on it (true).
  static Step start(Phase now, bool on_turn);
  // What a restart after the worker's unexpected end does, before its turn and on it. At the host's exit
  // nothing starts (it makes no process and no thread).
  static Step restart(Phase now, bool on_turn, bool exit_begun);
  // What a stop does before its turn: Turn when there is a run to stop (the stop goes on whether or not it
  // gets the turn).
  static Step stop(Phase now);

  // A start begins from the phase it found (Created or Dead); the run's generation.
  std::uint64_t begin_start();
  void started() { phase_.store(Phase::Running); }
  // What started stays started: with a worker made, the run counts as dead, so a restart releases it.
  void start_failed(Phase before, bool worker_made) { phase_.store(worker_made ? Phase::Dead : before); }

  // Claims the stop on its turn: false when there is nothing to stop, or another thread claimed it.
  bool begin_stop();
  void stopped() { phase_.store(Phase::Stopped); }

  // The worker ended on its own: true when this is news (a run was on, no stop under way).
  bool died();
  void exit_begins() { exiting_.store(true); }
  // A forked child's copy: stopped from the start, without a word to the worker.
  void forget_in_child();

  // Why a start is refused.
  const char* refusal() const;

 private:
  std::atomic<Phase> phase_{Phase::Created};
  std::atomic<bool> should_exit_{false};  // set by stop, never cleared
  std::atomic<bool> exiting_{false};
  std::atomic<bool> forked_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::timed_mutex turn_;
};

}  // namespace sensor::core::proxy
