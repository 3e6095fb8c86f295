/*
 * Turns a value assigned to a record field into its C++ value. A null value, which is a deletion,
 * raises TypeError. Each conversion's own Python error is passed on as py::error_already_set.
 */
#include "field_values.hpp"

#include "pyglue/arguments.hpp"

#include <pybind11/pybind11.h>

namespace sensor::drovik {

namespace py = pybind11;

std::int64_t int64_field(PyObject* value, const char* name) {
  if (value == nullptr) refuse_delete(name);
  // Exact ints skip the host conversion. A value beyond the int64 range raises OverflowError from
  // PyLong_AsLongLong.
  if (PyLong_CheckExact(value)) {
    const long long result = PyLong_AsLongLong(value);
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
  }
  return glue::host_int64(value, name);
}

std::uint64_t uint64_field(PyObject* value, const char* name) {
  if (value == nullptr) refuse_delete(name);
  py::int_ number = glue::host_int(value, name);
  const unsigned long long result = PyLong_AsUnsignedLongLong(number.ptr());
  // -1 cast to unsigned is also the valid value 2**64-1, so only PyErr_Occurred tells an error
  // apart. A negative number fails here with OverflowError.
  if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

double real_field(PyObject* value, const char* name) {
  if (value == nullptr) refuse_delete(name);
  return glue::host_float(value, name);
}

bool flag_field(PyObject* value) {
  if (value == nullptr) refuse_delete("isLost");
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) throw py::error_already_set();
  return truth == 1;
}

std::string text_field(PyObject* value, const char* name) {
  if (value == nullptr) refuse_delete(name);
  py::str text = glue::exact_str(value, name);
  Py_ssize_t size = 0;
  // Fails for a str holding lone surrogates, which UTF-8 cannot encode.
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) throw py::error_already_set();
  return std::string(utf8, static_cast<std::size_t>(size));
}

void refuse_delete(const char* name) {
  glue::raise_error(PyExc_TypeError, "cannot delete the field '" + std::string(name) + "'");
}

PyObject* decode_mac(const std::string& mac) {
  PyObject* text = PyUnicode_DecodeUTF8(mac.data(), static_cast<Py_ssize_t>(mac.size()), "strict");
  if (text == nullptr) throw py::error_already_set();
  return text;
}

}  // namespace sensor::drovik
