// Steps whose failure must not stop the work around them: one step of a
// shutdown or a cleanup, a call whose failure is only reported. An Exception
// the step raises is handled and the work goes on; any other BaseException (an
// interrupt, an exit) and the forced unwind of a thread ended at exit pass.
// The one way a module logs a failure and goes on:
//
//   glue::guarded_step(kTag, "Error stopping scan", [&] { stop_scan(); });
//   catch (py::error_already_set& error) { glue::log_or_rethrow(error, kTag, "Failed"); answer(error); }
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>

#include "pyglue/sdk_log.hpp"

namespace sensor::glue {

inline constexpr std::string_view kUnexpectedError = "Unexpected error";

// Exceptions: an ordinary failure (an Exception) is handled. Everything: also
// an interrupt, an exit and a C++ exception, for a shutdown that must run to
// its end whatever comes.
enum class Handled { Exceptions, Everything };

// An ordinary failure (an Exception), which a handler answers; a cancellation or an interrupt passes through.
inline bool is_exception(const pybind11::error_already_set& error) { return error.matches(PyExc_Exception); }

// An Exception, or an instance of `also` where one is given (asyncio's
// CancelledError, a BaseException, for a step that a cancellation ends too).
inline bool is_handled(const pybind11::error_already_set& error, pybind11::handle also = {}) {
  return is_exception(error) || (also && error.matches(also));
}

// Inside the catch of `error` only: rethrows it unless it is handled (see
// is_handled), else logs `failure_text` as an ERROR with its traceback under
// `tag`; the caller then answers the failure and goes on.
inline void log_or_rethrow(const pybind11::error_already_set& error, std::string_view tag,
                           std::string_view failure_text, pybind11::handle also = {}) {
  if (!is_handled(error, also)) throw;
  sdklog::exception(tag, failure_text);
}

// Runs `step`; a handled error it raises (see is_handled) is given to
// `handle_failure` (the caught error). Returns whether the step ran to its end.
template <typename Step, typename HandleFailure>
bool run_or_handle(Step&& step, HandleFailure&& handle_failure, pybind11::handle also = {}) {
  try {
    step();
    return true;
  } catch (pybind11::error_already_set& error) {
    if (!is_handled(error, also)) throw;
    handle_failure(error);
  }
  return false;
}

// Runs `step`; a handled error it raises (see is_handled) is dropped without a
// line: a step whose failure is not worth one. Returns whether it ran to its end.
template <typename Step>
bool try_step(Step&& step, pybind11::handle also = {}) {
  return run_or_handle(step, [](pybind11::error_already_set&) {}, also);
}

// A run of steps logged alike: each failure it handles is logged as an ERROR
// under `tag` and `failure_text`, a Python error with its traceback, a C++ one
// with its text after ": ". Called, it returns whether the step ran to its end.
struct StepGuard {
  std::string_view tag;
  std::string_view failure_text = kUnexpectedError;
  Handled handled = Handled::Exceptions;

  template <typename Step>
  bool operator()(Step&& step, pybind11::handle also = {}) const {
    try {
      step();
      return true;
    } catch (pybind11::error_already_set& error) {
      if (handled == Handled::Exceptions && !is_handled(error, also)) throw;
      sdklog::exception(tag, failure_text);
    } catch (const std::exception& error) {
      if (handled == Handled::Exceptions) throw;
      sdklog::error(tag, std::string(failure_text) + ": " + error.what());
    }
    return false;
  }
};

// Runs `step`; an Exception it raises is logged as an ERROR with its
// traceback under `tag` and `failure_text`. Returns whether the step ran to its end.
template <typename Step>
bool guarded_step(std::string_view tag, std::string_view failure_text, Step&& step) {
  return StepGuard{tag, failure_text}(step);
}

}  // namespace sensor::glue
