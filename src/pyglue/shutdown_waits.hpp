// How the SDK's shutdown meets Ctrl-C and a worker that does not answer.
//
// Ctrl-C in a step of the shutdown skips nothing that must still be done:
// Interruptions keeps the first interrupt (a KeyboardInterrupt, or whatever
// else a signal handler raises that is no Exception), the steps after it run,
// hurried and without a notice, and it is raised again once they have. Ctrl-C
// reaches the main thread only: hurry_shutdown() hurries a shutdown that runs
// on another one.
//
// A wait that may be long (the worker's answers, its end) is a SlowWait: once
// it has lasted past its threshold, it says on stderr (sdklog::notice, whatever
// the logging setup) what the shutdown waits for and how long it may take. A
// shutdown (a ShutdownNotices on its thread) says it once in all. The
// interruptible waits (retry_in_slices) tick the thread's SlowWait between
// their slices.
//
//   glue::ShutdownNotices notices;
//   glue::Interruptions interrupts;
//   {
//     glue::SlowWait wait(kTag, kAfter, [&] { return "Waiting for ..."; });
//     interrupts.run([&] { glue::join_within(process, 5.0, glue::HurryCuts::Yes); });
//   }
//   interrupts.raise_kept();
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pyglue/api.hpp"
#include "pyglue/interruptible_wait.hpp"

namespace sensor::glue {

// Once hurried, the shutdown's later waits are short.
SENSOR_GLUE_API void hurry_shutdown() noexcept;
SENSOR_GLUE_API bool shutdown_hurried() noexcept;
// After a hurried end that was not the process's own (the process goes on).
SENSOR_GLUE_API void stop_hurrying() noexcept;

// An error that no handler of Exceptions takes: Ctrl-C's KeyboardInterrupt, a signal handler's SystemExit.
inline bool is_interrupt(const pybind11::error_already_set& error) { return !error.matches(PyExc_Exception); }

// Ctrl-C came on this thread's shutdown, which asked for the hurry: its slow waits say nothing from now on.
SENSOR_GLUE_API void quiet_slow_waits() noexcept;

class Interruptions {
 public:
  // Runs `step`; an interrupt ends it and is kept (the first one). Returns whether the step ran to its end.
  template <typename Step>
  bool run(Step&& step) {
    try {
      step();
      return true;
    } catch (pybind11::error_already_set& error) {
      if (!is_interrupt(error)) throw;
      if (!first_) first_.emplace(error);
      quiet_slow_waits();
    }
    return false;
  }

  bool interrupted() const { return first_.has_value(); }

  // Raises the first interrupt kept, if any.
  void raise_kept() {
    if (!first_) return;
    pybind11::error_already_set kept = std::move(*first_);
    first_.reset();
    throw kept;
  }

 private:
  std::optional<pybind11::error_already_set> first_;
};

// One shutdown on the calling thread: its SlowWaits say their notice once in
// all. Nested in another, it is that one.
class SENSOR_GLUE_API ShutdownNotices {
 public:
  ShutdownNotices();
  ~ShutdownNotices();
  ShutdownNotices(const ShutdownNotices&) = delete;
  ShutdownNotices& operator=(const ShutdownNotices&) = delete;

 private:
  friend class SlowWait;
  friend void quiet_slow_waits() noexcept;
  bool outermost_;
  bool said_ = false;
};

// A wait that may be long, on the calling thread, from its construction to its end.
class SENSOR_GLUE_API SlowWait {
 public:
  // `describe`: the notice, made when it is due (the GIL is held).
  SlowWait(std::string_view tag, std::chrono::nanoseconds after, std::function<std::string()> describe);
  ~SlowWait();
  SlowWait(const SlowWait&) = delete;
  SlowWait& operator=(const SlowWait&) = delete;

  // Says the notice once it is due; nothing once the shutdown is hurried (Ctrl-C asked for it). The GIL is held.
  void tick();

 private:
  friend void quiet_slow_waits() noexcept;

  std::string tag_;
  std::chrono::nanoseconds after_;
  std::function<std::string()> describe_;
  std::chrono::steady_clock::time_point began_;
  bool said_ = false;  // without a ShutdownNotices
  SlowWait* outer_;
};

enum class HurryCuts { Yes, No };

// Waits up to `seconds` until `ended_within(slice)`, which waits up to `slice`,
// says that what is waited for has ended, in slices that let Ctrl-C through
// and tick the thread's SlowWait; with HurryCuts::Yes the wait ends once the
// shutdown is hurried. The GIL is held.
SENSOR_GLUE_API void wait_within(double seconds, HurryCuts cuts,
                                 const std::function<bool(std::chrono::nanoseconds slice)>& ended_within);
// Joins the thread `thread` for up to `seconds`, as wait_within waits. The GIL is held.
SENSOR_GLUE_API void join_within(const pybind11::object& thread, double seconds, HurryCuts cuts);

}  // namespace sensor::glue
