// The calling thread's held wakes (core/held_wakes.hpp). The producer (the
// application's intake) and the queues it feeds (a profile's callbacks) live in
// different modules, so the thread's list lives in the runtime library: a
// consumer woken while the intake still routes would only wait for its GIL.
#pragma once

#include "core/held_wakes.hpp"
#include "pyglue/api.hpp"

#include <memory>

namespace sensor::glue {

// While one lives on a thread, wakes held there are made when it ends.
class SENSOR_GLUE_API WakesHeld {
 public:
  WakesHeld() noexcept;
  ~WakesHeld();
  WakesHeld(const WakesHeld&) = delete;
  WakesHeld& operator=(const WakesHeld&) = delete;

  // Whether one lives on this thread.
  static bool open() noexcept;
  // core::HeldWakes::hold on this thread's list.
  static bool hold(std::shared_ptr<core::Wakeable> target);
  // Wakes what this thread held so far: before it runs code of the application, which may wait for a consumer.
  static void wake_now();
};

}  // namespace sensor::glue
