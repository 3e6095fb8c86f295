// A step of background or shutdown work whose failure is logged as
// "Unexpected error", after which the work goes on with its next step.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "host.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::tarnik {

// An ordinary failure (an Exception), which a handler answers; a cancellation or an interrupt passes through.
inline bool is_exception(const pybind11::error_already_set& error) { return error.matches(PyExc_Exception); }

enum class Failures { Ordinary, Any };

// Ordinary: a failure of the step (an Exception). Any: also an interrupt, for
// the shutdown, which must run to its end whatever comes.
template <Failures Caught = Failures::Ordinary, typename Step>
void guarded_step(Step&& step) {
  try {
    step();
  } catch (pybind11::error_already_set& error) {
    if (Caught == Failures::Ordinary && !error.matches(PyExc_Exception)) throw;
    sdklog::exception(kTag, "Unexpected error");
  } catch (const std::exception& error) {
    if (Caught == Failures::Ordinary) throw;
    sdklog::error(kTag, std::string("Unexpected error: ") + error.what());
  }
}

}  // namespace sensor::tarnik
