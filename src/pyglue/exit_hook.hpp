// The package's one exit hook, in named phases, each run with the GIL:
//
//   CloseThreads  from threading's own exit hooks, before the host joins the
//                 application's non-daemon threads: every registered owner of a
//                 thread that can call Python is closed (a thread that enters
//                 Python during finalisation aborts the process).
//   StopLoops     among the atexit functions, after those threads have ended
//                 (until then they may still use the SDK loop): the private
//                 event loops stop.
//   FlushLogs     right after StopLoops: the log writers write what is queued.
//
// An application's atexit functions registered after the package was imported
// run before StopLoops. A forked child closes only what it started itself; a
// child forked on another thread than the main one, which never finalises,
// runs the phases when the thread that forked ends.
#pragma once

#include "pyglue/api.hpp"
#include "pyglue/exit_phase.hpp"

#include <functional>
#include <memory>

namespace sensor::glue {

class SENSOR_GLUE_API ExitCloser {
 public:
  virtual ~ExitCloser() = default;
  // Called in CloseThreads with the GIL held, newest registration first.
  virtual void close_at_exit() = 0;
};

// The registry keeps a weak reference: an owner that is gone needs no closing.
SENSOR_GLUE_API void register_exit_closer(std::weak_ptr<ExitCloser> closer);

// Adds a step to a later phase; steps of one phase run in the order added. A
// step that fails is reported and does not keep the others from running.
SENSOR_GLUE_API void at_exit(ExitPhase phase, std::function<void()> step);

// Registers the hook with the interpreter (once) - part of initialize().
void install_exit_hook();

}  // namespace sensor::glue
