// Argument checks with the host interpreter's own wording, shared by every
// operation that Python calls. pybind11's casters accept more than the host
// would (a std::string parameter takes bytes), so parameters are taken as
// Python objects and checked here.
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sensor::glue {

namespace py = pybind11;

// Raises a Python exception of `type` (PyExc_ValueError, ...) with `text`.
[[noreturn]] SENSOR_GLUE_API void raise_error(PyObject* type, const std::string& text);
// Raises `type` with `value` as its argument (a tuple gives its arguments), as the host's own C calls raise:
// a KeyError shows its key's repr.
[[noreturn]] SENSOR_GLUE_API void raise_error(PyObject* type, py::handle value);
// Raises `type` with `text` as "raise type(text) from cause" does: the trace of the new error shows `cause`'s.
[[noreturn]] SENSOR_GLUE_API void raise_error_from(PyObject* type, const std::string& text, py::handle cause);
// Raises the OSError of `error` (an errno) for the file `path`, as the host's own file calls raise it.
[[noreturn]] SENSOR_GLUE_API void raise_os_error(int error, py::handle path);

// The name of the value's type as the host prints it in its own messages
// (tp_name: "int", "decimal.Decimal"), cut at 200 bytes as the host cuts it.
SENSOR_GLUE_API std::string type_name(py::handle value);

// Raises TypeError "Argument '<name>' has incorrect type (expected <expected>, got <type of value>)".
[[noreturn]] SENSOR_GLUE_API void raise_incorrect_type(const char* name, const char* expected, py::handle value);

// Raises ValueError "<name> must be <what>, not <repr(value)>": a value of the right type that no call can
// honour, in the words of every such check of the SDK.
[[noreturn]] SENSOR_GLUE_API void raise_impossible(const char* name, std::string_view what, py::handle value);

// Exactly the named builtin type: subtypes and None are refused.
SENSOR_GLUE_API py::str exact_str(py::handle value, const char* name);
SENSOR_GLUE_API std::optional<py::str> str_or_none(py::handle value, const char* name);
SENSOR_GLUE_API py::bytes exact_bytes(py::handle value, const char* name);
SENSOR_GLUE_API py::list exact_list(py::handle value, const char* name);
SENSOR_GLUE_API py::bytearray exact_bytearray(py::handle value, const char* name);

// A callback to store: the callable itself, or None (which clears it); any other
// value raises the incorrect-type TypeError with "callable or None".
SENSOR_GLUE_API py::object callable_or_none(py::handle value, const char* name);

// A count carried in a message: an int's value from 0 to 2**64-1; none for
// anything else (a bool, another type, a negative or larger int). Never raises.
SENSOR_GLUE_API std::optional<std::uint64_t> count_or_none(py::handle value);

// The host's integer conversion: any value with the number protocol (int, bool,
// IntEnum, float truncated toward zero, Decimal, ...); text and values without
// the protocol raise the incorrect-type TypeError with "int". NaN and infinity
// raise the host's ValueError and OverflowError.
SENSOR_GLUE_API py::int_ host_int(py::handle value, const char* name);
// The same, narrowed to a C integer: OverflowError when it does not fit.
SENSOR_GLUE_API std::int64_t host_int64(py::handle value, const char* name);

// The host's float conversion: any value with the number protocol (float, int,
// bool, Decimal, ...); text and values without it raise the incorrect-type
// TypeError with "float"; an int too large for a double raises OverflowError.
SENSOR_GLUE_API double host_float(py::handle value, const char* name);

// host_int (held to a C integer) and host_float of a value that must lie in
// [low, high]: any other, NaN included, raises raise_impossible with `what`.
SENSOR_GLUE_API std::int64_t int_within(py::handle value, const char* name, std::int64_t low, std::int64_t high,
                                        std::string_view what);
SENSOR_GLUE_API double float_within(py::handle value, const char* name, double low, double high, std::string_view what);

// bool(value): the host's truth test; an error of the value's __bool__ is raised.
SENSOR_GLUE_API bool truth(py::handle value);

// getattr(owner, name, None): only a missing attribute gives None; any other
// error of the lookup (a property that raises) is raised. With the park on exit,
// as glue::get_attribute.
SENSOR_GLUE_API py::object attribute_or_none(py::handle owner, py::handle name);
SENSOR_GLUE_API py::object attribute_or_none(py::handle owner, const char* name);

// map[key] when `map` is a dict that holds it, else None (a message from outside
// may be anything). Runs no Python code: a str key hashes in C.
SENSOR_GLUE_API py::object item_or_none(py::handle map, const char* key);

// dict[key] = value for an instance dict. The replaced value is let go through
// glue::release_reference: it may be the last reference to a loop or a thread,
// whose release runs Python code.
SENSOR_GLUE_API void replace_item(py::handle dict, const char* key, py::handle value);

// Binds a call's positional and keyword arguments to a fixed parameter list,
// raising the host's arity and keyword errors:
//   "f() takes exactly 2 positional arguments (3 given)"
//   "f() got an unexpected keyword argument 'x'"
//   "f() got multiple values for keyword argument 'x'"
// The first `required` parameters must be given; the others come back empty
// (a null handle) when absent.
class SENSOR_GLUE_API Signature {
 public:
  constexpr Signature(const char* function, std::span<const char* const> parameters, std::size_t required)
      : function_(function), parameters_(parameters), required_(required) {}
  // The parameters as a text signature shows them: the first one written
  // "name=default" and those after it are optional.
  Signature(const char* function, std::span<const char* const> parameters);

  // Vectorcall convention: args[0..nargs) positional, then one value per name in kwnames.
  void bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<py::handle> out) const;
  // pybind11's py::args / py::kwargs convention.
  void bind(py::handle args_tuple, py::handle kwargs_dict, std::span<py::handle> out) const;

  const char* function() const { return function_; }
  std::size_t size() const { return parameters_.size(); }

 private:
  void place_keyword(py::handle keyword, py::handle value, Py_ssize_t nargs, std::span<py::handle> out) const;
  void check_complete(std::span<py::handle> out) const;
  [[noreturn]] void raise_arity(std::size_t given) const;

  const char* function_;
  std::span<const char* const> parameters_;
  std::size_t required_;
};

// Convenience for a fixed number of parameters.
template <std::size_t N>
std::array<py::handle, N> bind_arguments(const Signature& signature, py::handle args_tuple, py::handle kwargs_dict) {
  std::array<py::handle, N> out{};
  signature.bind(args_tuple, kwargs_dict, out);
  return out;
}

template <std::size_t N>
std::array<py::handle, N> bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  std::array<py::handle, N> out{};
  signature.bind(args, nargs, kwnames, out);
  return out;
}

}  // namespace sensor::glue
