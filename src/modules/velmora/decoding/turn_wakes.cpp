#include "modules/velmora/decoding/turn_wakes.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "pyglue/fork_child.hpp"
#include "pyglue/turn_end.hpp"

namespace sensor::velmora {

namespace {

using Wakes = std::vector<std::weak_ptr<core::OneShotWake>>;

// The wakes this thread defers to its loop turn's end.
thread_local Wakes t_wakes;

// At the turn's end a waiter's stand-in may do its work here, with no other thread woken.
void fire_deferred() {
  for (const auto& weak : std::exchange(t_wakes, {})) {
    if (const auto wake = weak.lock()) wake->stand_in_or_fire();
  }
}

// A child made by fork() gives none of its parent's wakes: the forking thread's are left behind unreleased.
struct ForgetTurnWakes final : glue::ForgottenInChild {
  void forget_in_child() noexcept override {
    std::construct_at(&t_wakes);  // the parent's entries leak
  }
};

// Registered at the first deferred wake with the GIL (which orders the first uses) and kept for the process.
void forget_wakes_in_forked_child() {
  static const bool registered = [] {
    auto* forget = new std::shared_ptr<ForgetTurnWakes>(std::make_shared<ForgetTurnWakes>());
    glue::forget_in_forked_child(*forget);
    return true;
  }();
  static_cast<void>(registered);
}

}  // namespace

void wake_at_turn_end(const std::shared_ptr<core::OneShotWake>& wake) {
  forget_wakes_in_forked_child();
  // Asked at each wake: a turn that never ended (its loop stopped) is ended by the next loop's.
  if (!glue::at_turn_end(&t_wakes, &fire_deferred)) {
    wake->fire();
    return;
  }
  if (std::ranges::none_of(t_wakes, [&](const auto& weak) { return weak.lock() == wake; })) t_wakes.push_back(wake);
}

}  // namespace sensor::velmora
