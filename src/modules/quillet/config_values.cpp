/*
 * Turns the host's values into the integers, floats, text fields and MAC strings that the
 * configuration encoder stores, and turns text fields back into str. integer_of is the shared path
 * under clamp_int and clamp_to_field. Through conversion_failed, ordinary conversion errors become
 * "no value", while others such as KeyboardInterrupt propagate with the error still set.
 */
#include "config_values.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

#include <cmath>

namespace sensor::quillet {

namespace {

// Conversion failures of ordinary kinds count as "does not convert";
// interrupts and the like pass.
std::optional<py::int_> conversion_failed() {
  // Only subclasses of Exception are swallowed; KeyboardInterrupt and SystemExit are rethrown.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}

bool is_hex_digit(Py_UCS4 c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_set(py::handle value) { return value && glue::truth(value); }

std::optional<py::int_> integer_of(py::handle value) {
  if (!value) return std::nullopt;
  PyObject* object = value.ptr();
  // Text is tested first so that "12" is parsed in base 10 and "0x10" gives nothing. bool has
  // __index__, so True gives 1; floats have none and are truncated below, so 3.9 gives 3 and -3.9
  // gives -3.
  if (PyUnicode_Check(object)) {
    PyObject* parsed = PyLong_FromUnicodeObject(object, 10);
    if (parsed == nullptr) return conversion_failed();
    return py::reinterpret_steal<py::int_>(parsed);
  }
  if (PyIndex_Check(object)) {
    PyObject* index = PyNumber_Index(object);
    if (index == nullptr) return conversion_failed();
    return py::reinterpret_steal<py::int_>(index);
  }
  const PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
  if (number != nullptr && number->nb_float != nullptr) {
    const double real = PyFloat_AsDouble(object);
    if (real == -1.0 && PyErr_Occurred()) return conversion_failed();
    // NaN and infinities give nothing directly, without raising.
    if (!std::isfinite(real)) return std::nullopt;
    PyObject* truncated = PyLong_FromDouble(real);
    if (truncated == nullptr) return conversion_failed();
    return py::reinterpret_steal<py::int_>(truncated);
  }
  return std::nullopt;
}

py::object clamp_int(py::handle value, py::handle lo, py::handle hi) {
  const std::optional<py::int_> integer = integer_of(value);
  py::object v = integer ? py::object(*integer) : py::object(py::int_(0));
  // max(lo, min(v, hi)), compared the way the builtins compare.
  const int hi_below = PyObject_RichCompareBool(hi.ptr(), v.ptr(), Py_LT);
  if (hi_below < 0) throw py::error_already_set();
  py::object smaller = hi_below ? py::reinterpret_borrow<py::object>(hi) : v;
  const int above_lo = PyObject_RichCompareBool(smaller.ptr(), lo.ptr(), Py_GT);
  if (above_lo < 0) throw py::error_already_set();
  return above_lo ? smaller : py::reinterpret_borrow<py::object>(lo);
}

double float_of(py::handle value) {
  PyObject* converted = PyNumber_Float(value.ptr());
  if (converted == nullptr) throw py::error_already_set();
  const double result = PyFloat_AS_DOUBLE(converted);
  Py_DECREF(converted);
  return result;
}

std::string pack_cstr(py::handle value, std::size_t size) {
  // The result holds at most size - 1 bytes. Returning early for size 0 or 1 also keeps size - 1
  // from wrapping around. None gives empty text, not "None".
  if (!value || value.is_none() || size <= 1) return {};
  PyObject* text = PyObject_Str(value.ptr());
  if (text == nullptr) throw py::error_already_set();
  py::object owned_text = py::reinterpret_steal<py::object>(text);
  // Lone surrogates cannot be UTF-8: they become "?" rather than failing the record.
  PyObject* encoded = PyUnicode_AsEncodedString(text, "utf-8", "replace");
  if (encoded == nullptr) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
  const std::size_t length = static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()));
  // The cut is by bytes, so pack_cstr("abcdef", 4) gives "abc". A multi-byte character can be
  // split; unpack_cstr decodes the remnant as U+FFFD.
  return std::string(PyBytes_AS_STRING(bytes.ptr()), std::min(length, size - 1));
}

py::str unpack_cstr(std::string_view raw) {
  const std::size_t nul = raw.find('\0');
  if (nul != std::string_view::npos) raw = raw.substr(0, nul);
  PyObject* text = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "replace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::str format_mac(py::handle address, py::handle sep) {
  py::str text("");
  if (is_set(address)) {
    PyObject* converted = PyObject_Str(address.ptr());
    if (converted == nullptr) throw py::error_already_set();
    text = py::reinterpret_steal<py::str>(converted);
  }
  std::string digits;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
  const int kind = PyUnicode_KIND(text.ptr());
  const void* data = PyUnicode_DATA(text.ptr());
  // Scanning stops at 13 digits, which is enough to rule out a MAC. "aa-bb-cc-dd-ee-ff" gives 12
  // digits, while "aabbccddeeff00" comes back unchanged.
  for (Py_ssize_t i = 0; i < length && digits.size() <= 12; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (is_hex_digit(c)) digits.push_back(static_cast<char>(c));
  }
  if (digits.size() != 12) return text;
  py::list pairs;
  for (std::size_t i = 0; i < 12; i += 2) pairs.append(py::str(digits.substr(i, 2)));
  // upper() runs after the join, so a separator of "x" comes out as "X".
  return glue::call_method(glue::call_method(sep, "join", pairs), "upper");
}

}  // namespace sensor::quillet
