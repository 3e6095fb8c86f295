/*
 * Converts Python values into the fixed-width integer, float and bool types of the wire format,
 * raising OverflowError naming the field, the value and the wire type when an integer does not
 * fit. Integers pass through the host's int() conversion first: unsigned targets are read as
 * unsigned long long and then range-checked, signed targets as long long with an overflow flag.
 * Float32 narrowing is left to to_wire_float, and bools take Python truth. Only four integer
 * widths are instantiated.
 */
#include "wire_values.hpp"

#include "core/records/lumet_wire.hpp"
#include "pyglue/arguments.hpp"

#include <pybind11/pybind11.h>

#include <limits>
#include <string>

namespace sensor::fb {

namespace py = pybind11;

namespace {

// Raises, e.g. "n value 300 does not fit the wire type uint8".
[[noreturn]] void too_large(const char* name, py::handle number, const char* type) {
  glue::raise_error(PyExc_OverflowError, std::string(name) + " value " + std::string(py::str(number)) +
                                             " does not fit the wire type " + type);
}

}  // namespace

// Any T other than the first three names itself "uint64"; only the four instantiations below reach
// this.
template <typename T>
constexpr const char* wire_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  return "uint64";
}

template <typename T>
T wire_integer(PyObject* value, const char* name) {
  py::int_ number = glue::host_int(value, name);
  // A negative number or one above 2^64-1 makes PyLong_AsUnsignedLongLong set an error, which is
  // replaced by the named OverflowError; e.g. uint8 with -1 fails there, with 256 fails the max
  // check.
  if constexpr (std::is_unsigned_v<T>) {
    const unsigned long long result = PyLong_AsUnsignedLongLong(number.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      too_large(name, number, wire_type_name<T>());
    }
    if (result > std::numeric_limits<T>::max()) too_large(name, number, wire_type_name<T>());
    return static_cast<T>(result);
  } else {
    // For int32, 2147483648 fits long long but exceeds the max and fails; numbers beyond long long
    // set overflow instead.
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow != 0 || result < std::numeric_limits<T>::min() || result > std::numeric_limits<T>::max()) {
      too_large(name, number, wire_type_name<T>());
    }
    return static_cast<T>(result);
  }
}

template std::uint8_t wire_integer<std::uint8_t>(PyObject*, const char*);
template std::int32_t wire_integer<std::int32_t>(PyObject*, const char*);
template std::uint32_t wire_integer<std::uint32_t>(PyObject*, const char*);
template std::uint64_t wire_integer<std::uint64_t>(PyObject*, const char*);

double wire_float64(PyObject* value, const char* name) { return glue::host_float(value, name); }

// Read as a double first; to_wire_float gets the name for its own narrowing error.
float wire_float32(PyObject* value, const char* name) {
  return core::records::to_wire_float(wire_float64(value, name), name);
}

bool wire_bool(PyObject* value) { return glue::truth(value); }

}  // namespace sensor::fb
