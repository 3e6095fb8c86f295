// The value rules of the configuration record's encoder, in the host's own
// terms: which values count as set, how a value becomes an integer (and is
// clamped into a field), a floating-point number or a text field, and the
// MAC normalisation.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::quillet {

namespace py = pybind11;

// Truth of the value; a missing value (null handle) is not set.
bool is_set(py::handle value);

// Integers as they are, booleans as 1 and 0, other numbers truncated toward
// zero, text as int() parses it; nothing for everything else (None, NaN,
// infinities, other text, other objects).
std::optional<py::int_> integer_of(py::handle value);

// integer_of(value), 0 when it fails, clamped into [lo, hi]; arbitrary Python integers.
py::object clamp_int(py::handle value, py::handle lo, py::handle hi);

// The same, clamped into the range of a C integer field.
template <typename T>
T clamp_to_field(py::handle value);

// float(value): the host's own conversion and its errors.
double float_of(py::handle value);

// The text field's bytes: empty for None, else str(value) in UTF-8 cut to size - 1 bytes.
std::string pack_cstr(py::handle value, std::size_t size);

// The bytes before the first NUL, decoded as UTF-8 with replacement characters.
py::str unpack_cstr(std::string_view raw);

// Twelve hex digits (other characters dropped) become upper-case pairs joined
// by `sep`; any other value comes back as its text, unchanged.
py::str format_mac(py::handle address, py::handle sep);

// Clamps a Python integer into [lo, hi] of a C integer type.
template <typename T>
T clamp_integer(py::handle integer) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (value == -1 && overflow == 0 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0) return std::numeric_limits<T>::min();
  if (overflow > 0) {
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      const unsigned long long wide = PyLong_AsUnsignedLongLong(integer.ptr());
      if (wide == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::numeric_limits<T>::max();
      }
      return static_cast<T>(wide);
    } else {
      return std::numeric_limits<T>::max();
    }
  }
  if constexpr (std::is_signed_v<T>) {
    if (value < static_cast<long long>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (value > static_cast<long long>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  } else {
    if (value < 0) return 0;
    if (static_cast<unsigned long long>(value) > static_cast<unsigned long long>(std::numeric_limits<T>::max())) {
      return std::numeric_limits<T>::max();
    }
  }
  return static_cast<T>(value);
}

template <typename T>
T clamp_to_field(py::handle value) {
  const std::optional<py::int_> integer = integer_of(value);
  return integer ? clamp_integer<T>(*integer) : T{0};
}

}  // namespace sensor::quillet
