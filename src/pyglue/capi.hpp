// Entry points of types written against the C API (slots and method tables)
// that run C++: an exception becomes the pending Python error, translated as
// pybind11 translates it (std::invalid_argument -> ValueError,
// std::out_of_range -> IndexError, std::overflow_error -> OverflowError, ...).
#pragma once

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

namespace sensor::glue {

template <typename Result, typename Body>
Result guarded(Result failure, Body&& body) noexcept {
  try {
    return body();
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (...) {
    pybind11::detail::try_translate_exceptions();
  }
  return failure;
}

}  // namespace sensor::glue
