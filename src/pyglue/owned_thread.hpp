// A named threading.Thread that runs a C++ target, with an owner that stops
// and joins it. The target runs with the GIL released and takes it only for
// the moments it calls Python; it watches its stop_token, which close() and
// the process exit hook trigger.
#pragma once

#include "pyglue/api.hpp"
#include "pyglue/exit_hook.hpp"
#include "pyglue/fork_child.hpp"

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

namespace sensor::glue {

namespace py = pybind11;

class SENSOR_GLUE_API OwnedThread final : public ExitCloser,
                                          public ForgottenInChild,
                                          public std::enable_shared_from_this<OwnedThread> {
 public:
  using Target = std::function<void(std::stop_token)>;

  struct Options {
    std::string name;
    bool daemon = true;
    double exit_timeout_seconds = 5.0;  // how long the exit hook waits for it
  };

  // Starts the thread; the GIL is held. Raises what threading.Thread.start raises.
  static std::shared_ptr<OwnedThread> start(Options options, Target target);

  ~OwnedThread() override;

  // Fires the target's stop_token; callable from any thread, with or without the GIL.
  void request_stop() noexcept;
  // Stops and joins. Waiting releases the GIL. timeout_seconds < 0 waits without
  // a limit. Returns true once the thread has ended; false on time-out or when
  // called from the thread itself.
  bool close(double timeout_seconds = -1.0);
  bool finished() const noexcept;
  // In a forked child, where the thread did not survive the fork: the owner lets
  // it go without touching its stop state, which may still hold the parent's
  // waits (their callbacks live on stacks that the child does not run). Every
  // owner does so at the fork (see fork_child.hpp).
  void forget_in_child() noexcept override;
  const std::string& name() const noexcept { return options_.name; }
  // The threading.Thread that runs the target (for fields that show it); the GIL is held.
  py::object thread_object() const { return py::reinterpret_borrow<py::object>(thread_); }

  void close_at_exit() override;

 private:
  struct State;
  OwnedThread(Options options, std::shared_ptr<State> state);

  Options options_;
  std::shared_ptr<State> state_;
  PyObject* thread_ = nullptr;  // the threading.Thread, released with the GIL
};

}  // namespace sensor::glue
