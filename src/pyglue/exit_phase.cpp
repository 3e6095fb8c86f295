/*
 * Keeps the exit hook's latest phase in one atomic integer that only rises: enter_exit_phase
 * raises it by compare-and-swap, the queries compare against it, and -1 means none began.
 */
#include "pyglue/exit_phase.hpp"

#include <atomic>

namespace sensor::glue {

namespace {

constexpr int kNotBegun = -1;
std::atomic<int> g_phase{kNotBegun};  // the latest phase entered

}  // namespace

void enter_exit_phase(ExitPhase phase) noexcept {
  int latest = g_phase.load();
  while (latest < static_cast<int>(phase) && !g_phase.compare_exchange_weak(latest, static_cast<int>(phase))) {
  }
}

bool exit_phase_begun(ExitPhase phase) noexcept { return g_phase.load() >= static_cast<int>(phase); }

bool exit_begun() noexcept { return g_phase.load() != kNotBegun; }

}  // namespace sensor::glue
