/*
 * Each WakesHeld call goes to one core::HeldWakes kept per thread, so opening, holding and waking
 * act only on the calling thread's list.
 */
#include "pyglue/held_wakes.hpp"

#include <utility>

namespace sensor::glue {

namespace {

thread_local core::HeldWakes t_held;

}  // namespace

WakesHeld::WakesHeld() noexcept { t_held.open(); }

WakesHeld::~WakesHeld() { t_held.close(); }

bool WakesHeld::open() noexcept { return t_held.is_open(); }

bool WakesHeld::hold(std::shared_ptr<core::Wakeable> target) { return t_held.hold(std::move(target)); }

void WakesHeld::wake_now() { t_held.wake_held(); }

}  // namespace sensor::glue
