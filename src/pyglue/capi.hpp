// Entry points of types written against the C API (slots and method tables)
// that run C++: an exception becomes the pending Python error, translated as
// pybind11 translates it (std::invalid_argument -> ValueError,
// std::out_of_range -> IndexError, std::overflow_error -> OverflowError, ...).
//
// The one exception that passes is the forced unwind with which the host ends
// a daemon thread at exit (it may arrive inside any call back into Python);
// stopping it would abort the process.
#pragma once

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#include "pyglue/forced_unwind.hpp"

namespace sensor::glue {

template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) {
  try {
    return body();
  } catch (pybind11::error_already_set& e) {
    e.restore();
  }
  SENSOR_PASS_FORCED_UNWIND catch (...) { pybind11::detail::try_translate_exceptions(); }
  return failure;
}

}  // namespace sensor::glue
