/*
 * Decides from the phase alone what a start, a restart or a stop does, both before the turn and on
 * it, and moves the atomic phase between states. begin_stop and died use compare-exchange, so a
 * stop and a death racing from Running have exactly one winner.
 */
#include "core/proxy/lifecycle.hpp"

namespace sensor::core::proxy {

namespace {

bool has_run(Phase phase) { return phase == Phase::Running || phase == Phase::Dead; }

}  // namespace

Lifecycle::Step Lifecycle::start(Phase now, bool on_turn) {
  if (now == Phase::Stopped) return Step::Refuse;
  // Before the turn, every phase except Running asks for the turn. On the turn, only Created or
  // Dead begins a run, and any other phase does nothing.
  if (!on_turn) return now == Phase::Running ? Step::Running : Step::Turn;
  return now == Phase::Created || now == Phase::Dead ? Step::Begin : Step::Nothing;
}

Lifecycle::Step Lifecycle::restart(Phase now, bool on_turn, bool exit_begun) {
  if (on_turn) return now == Phase::Dead ? Step::Begin : Step::Nothing;
  if (now == Phase::Running) return Step::Running;
  // After a death, or behind a start under way (whose turn ends first).
  if ((now != Phase::Dead && now != Phase::Starting) || exit_begun) return Step::Nothing;
  return Step::Turn;
}

Lifecycle::Step Lifecycle::stop(Phase now) {
  return has_run(now) || now == Phase::Starting ? Step::Turn : Step::Nothing;
}

std::uint64_t Lifecycle::begin_start() {
  phase_.store(Phase::Starting);
  return ++generation_;
}

bool Lifecycle::begin_stop() {
  Phase now = phase();
  // The phase may change between the read and the exchange. A failed exchange means a death or
  // another stop moved it first, and this stop claims nothing.
  if (!has_run(now) || !phase_.compare_exchange_strong(now, Phase::Stopping)) return false;
  should_exit_.store(true);
  return true;
}

bool Lifecycle::died() {
  Phase running = Phase::Running;
  // Dead is reached only from Running, so a death seen during Stopping is no news.
  return phase_.compare_exchange_strong(running, Phase::Dead);  // otherwise a stop is under way
}

void Lifecycle::forget_in_child() {
  forked_.store(true);
  should_exit_.store(true);
  exiting_.store(true);
  phase_.store(Phase::Stopped);
}

const char* Lifecycle::refusal() const {
  return forked() ? "Dorvalt belongs to the parent process: a forked child starts no worker"
                  : "Dorvalt was stopped: a stopped proxy does not start again";
}

}  // namespace sensor::core::proxy
