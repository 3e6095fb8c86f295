// Steps whose failure must not stop the work around them: one step of a
// shutdown or a cleanup, a call whose failure is only reported. An Exception
// the step raises is handled and the work goes on; any other BaseException (an
// interrupt, an exit) and the forced unwind of a thread ended at exit pass.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

#include "pyglue/sdk_log.hpp"

namespace sensor::glue {

// Runs `step`; an Exception it raises is given to `handle_failure` (the caught
// error). Returns whether the step ran to its end.
template <typename Step, typename HandleFailure>
bool run_or_handle(Step&& step, HandleFailure&& handle_failure) {
  try {
    step();
    return true;
  } catch (pybind11::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    handle_failure(error);
  }
  return false;
}

// Runs `step`; an Exception it raises is logged as an ERROR with its
// traceback under `tag` and `failure_text`. Returns whether the step ran to its end.
template <typename Step>
bool guarded_step(std::string_view tag, std::string_view failure_text, Step&& step) {
  return run_or_handle(step, [&](pybind11::error_already_set&) { sdklog::exception(tag, failure_text); });
}

}  // namespace sensor::glue
