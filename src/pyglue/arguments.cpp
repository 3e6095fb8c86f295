/*
 * Helpers that check Python arguments and raise Python errors. Every raise_ function sets the
 * Python error indicator and then throws py::error_already_set, so callers unwind to whatever
 * boundary turns that back into a Python exception. The exact_ helpers refuse subclasses, the
 * host_ helpers accept any type with the needed number slots, and the _within helpers add a range
 * check. Signature binds positional and keyword arguments, from a vectorcall array or from a tuple
 * and dict, into a span of handles ordered as the parameters, where a parameter whose text holds
 * '=' is optional.
 */
#include "pyglue/arguments.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "pyglue/exit_safe.hpp"
#include "pyglue/texts.hpp"

namespace sensor::glue {

namespace {

template <typename Result>
Result exact(py::handle value, PyTypeObject* type, const char* name, const char* expected) {
  // A null handle, meaning an argument that was never given, fails too and is reported as NoneType
  // by type_name.
  if (value.ptr() == nullptr || Py_TYPE(value.ptr()) != type) raise_incorrect_type(name, expected, value);
  return py::reinterpret_borrow<Result>(value);
}

bool has_number_protocol(PyTypeObject* type) {
  const PyNumberMethods* number = type->tp_as_number;
  return number != nullptr && (number->nb_int != nullptr || number->nb_index != nullptr);
}

}  // namespace

void raise_error(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  throw py::error_already_set();
}

void raise_error(PyObject* type, py::handle value) {
  PyErr_SetObject(type, value.ptr());
  throw py::error_already_set();
}

void raise_error_from(PyObject* type, const std::string& text, py::handle cause) {
  PyErr_SetString(type, text.c_str());
  PyObject* raised = PyErr_GetRaisedException();
  // Cause and context both get the cause, as raise X from cause does; Py_NewRef is needed because
  // each setter steals a reference.
  PyException_SetCause(raised, Py_NewRef(cause.ptr()));
  PyException_SetContext(raised, Py_NewRef(cause.ptr()));
  PyErr_SetRaisedException(raised);
  throw py::error_already_set();
}

void raise_os_error(int error, py::handle path) {
  // PyErr_SetFromErrnoWithFilenameObject reads errno, so the error code is stored there first; the
  // OSError subclass follows the code, so ENOENT gives FileNotFoundError.
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

std::string type_name(py::handle value) {
  constexpr std::size_t kLongest = 200;
  const char* name = value.ptr() == nullptr ? "NoneType" : Py_TYPE(value.ptr())->tp_name;
  return std::string(name, strnlen(name, kLongest));
}

void raise_incorrect_type(const char* name, const char* expected, py::handle value) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, expected,
               type_name(value).c_str());
  throw py::error_already_set();
}

void raise_impossible(const char* name, std::string_view what, py::handle value) {
  // For example, name "fs" and what "positive" give "fs must be positive, not " followed by
  // repr_text of the value.
  raise_error(PyExc_ValueError, std::string(name) + " must be " + std::string(what) + ", not " + repr_text(value));
}

py::object callable_or_none(py::handle value, const char* name) {
  if (value.ptr() == nullptr || (!value.is_none() && PyCallable_Check(value.ptr()) == 0)) {
    raise_incorrect_type(name, "callable or None", value);
  }
  return py::reinterpret_borrow<py::object>(value);
}

std::optional<std::uint64_t> count_or_none(py::handle value) {
  // bool is an int subclass, so True is refused explicitly rather than read as 1.
  if (value.ptr() == nullptr || !PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) return std::nullopt;
  const unsigned long long count = PyLong_AsUnsignedLongLong(value.ptr());
  // (unsigned long long)-1 is both the error marker and the valid count 2**64-1, so only
  // PyErr_Occurred tells them apart.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();  // negative or too large
    return std::nullopt;
  }
  return count;
}

py::str exact_str(py::handle value, const char* name) { return exact<py::str>(value, &PyUnicode_Type, name, "str"); }

std::optional<py::str> str_or_none(py::handle value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return exact_str(value, name);
}

py::bytes exact_bytes(py::handle value, const char* name) {
  return exact<py::bytes>(value, &PyBytes_Type, name, "bytes");
}

py::list exact_list(py::handle value, const char* name) { return exact<py::list>(value, &PyList_Type, name, "list"); }

py::bytearray exact_bytearray(py::handle value, const char* name) {
  return exact<py::bytearray>(value, &PyByteArray_Type, name, "bytearray");
}

py::int_ host_int(py::handle value, const char* name) {
  // An exact int is returned as it is; other types with nb_int or nb_index go through
  // PyNumber_Long, so True becomes 1 and 3.7 becomes 3.
  if (value.ptr() != nullptr && PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::int_>(value);
  // Text has no number protocol of its own; refusing it here keeps int("12")-style parsing out.
  if (value.ptr() == nullptr || !has_number_protocol(Py_TYPE(value.ptr()))) raise_incorrect_type(name, "int", value);
  PyObject* converted = PyNumber_Long(value.ptr());
  if (converted == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(converted);
}

std::int64_t host_int64(py::handle value, const char* name) {
  py::int_ number = host_int(value, name);
  const long long result = PyLong_AsLongLong(number.ptr());
  // A value outside the 64-bit range leaves an OverflowError set, which is then raised.
  if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

double host_float(py::handle value, const char* name) {
  PyObject* object = value.ptr();
  if (object != nullptr && PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const PyNumberMethods* number = object != nullptr ? Py_TYPE(object)->tp_as_number : nullptr;
  // Types with nb_float or nb_index are accepted, so the int 2 gives 2.0 while a str raises
  // TypeError.
  if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
    raise_incorrect_type(name, "float", value);
  }
  const double result = PyFloat_AsDouble(object);
  if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return result;
}

std::int64_t int_within(py::handle value, const char* name, std::int64_t low, std::int64_t high,
                        std::string_view what) {
  const py::int_ number = host_int(value, name);
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);  // an exact int: no Python code
  // Clamping keeps an oversized int beyond the range on its own side instead of wrapping: 2**70
  // with high 100 becomes INT64_MAX and is refused.
  if (overflow != 0) result = overflow > 0 ? INT64_MAX : INT64_MIN;          // beyond any bound on its side
  if (result < low || result > high) raise_impossible(name, what, value);
  return result;
}

double float_within(py::handle value, const char* name, double low, double high, std::string_view what) {
  const double result = host_float(value, name);
  // Written as a negation so that NaN, for which every comparison is false, is refused too.
  if (!(result >= low && result <= high)) raise_impossible(name, what, value);
  return result;
}

bool truth(py::handle value) {
  const int result = PyObject_IsTrue(value.ptr());
  if (result < 0) throw py::error_already_set();
  return result == 1;
}

py::object attribute_or_none(py::handle owner, py::handle name) {
  ParkOnHostUnwind park;  // a property runs Python code
  PyObject* value = PyObject_GetAttr(owner.ptr(), name.ptr());
  park.returned();
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  // Only AttributeError means absent; any other error, including one raised inside a property,
  // propagates.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::none();
}

py::object attribute_or_none(py::handle owner, const char* name) { return attribute_or_none(owner, py::str(name)); }

py::object item_or_none(py::handle map, const char* key) {
  // A non-dict or a missing key gives None; PyDict_GetItemString returns a borrowed reference, to
  // which reinterpret_borrow adds a new one.
  if (!PyDict_Check(map.ptr())) return py::none();
  PyObject* value = PyDict_GetItemString(map.ptr(), key);  // borrowed
  return value == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(value);
}

void replace_item(py::handle dict, const char* key, py::handle value) {
  // old keeps its own reference to the replaced value, so that value is not freed inside
  // PyDict_SetItemString and is released afterwards through release_reference.
  py::object old = item_or_none(dict, key);
  if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) throw py::error_already_set();
  release_reference(std::move(old));
}

namespace {

// A parameter's name: its text up to a default ("timeout=10.0").
std::string_view parameter_name(const char* parameter) {
  const std::string_view text(parameter);
  // With no '=', find gives npos and substr keeps the whole text.
  return text.substr(0, text.find('='));
}

}  // namespace

// required_ counts the leading parameters without '='. {"a", "b", "c=1"} gives 2 and {"a", "b=1",
// "c"} gives 1, so a bare parameter after a defaulted one is never required.
Signature::Signature(const char* function, std::span<const char* const> parameters)
    : function_(function), parameters_(parameters), required_(0) {
  while (required_ < parameters.size() && std::strchr(parameters[required_], '=') == nullptr) ++required_;
}

void Signature::raise_arity(std::size_t given) const {
  const std::size_t total = parameters_.size();
  const bool exact_count = required_ == total;
  // With 2 of 3 parameters required, 1 given reads "at least 2 positional arguments (1 given)" and
  // 4 given reads "at most 3 positional arguments (4 given)"; when all are required the word is
  // "exactly".
  const char* more_or_less = exact_count ? "exactly" : (given < required_ ? "at least" : "at most");
  const std::size_t expected = (exact_count || given < required_) ? required_ : total;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function_, more_or_less,
               static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", static_cast<Py_ssize_t>(given));
  throw py::error_already_set();
}

void Signature::place_keyword(py::handle keyword, py::handle value, Py_ssize_t nargs, std::span<py::handle> out) const {
  if (!PyUnicode_Check(keyword.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function_);
    throw py::error_already_set();
  }
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(keyword.ptr(), &length);
  if (text == nullptr) throw py::error_already_set();
  for (std::size_t i = 0; i < parameters_.size(); ++i) {
    if (parameter_name(parameters_[i]) != std::string_view(text, static_cast<std::size_t>(length))) continue;
    // A slot already filled, by position or by an earlier keyword, makes a repeated value an
    // error.
    if (static_cast<Py_ssize_t>(i) < nargs || out[i].ptr() != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function_, keyword.ptr());
      throw py::error_already_set();
    }
    out[i] = value;
    return;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function_, keyword.ptr());
  throw py::error_already_set();
}

void Signature::check_complete(std::span<py::handle> out) const {
  for (std::size_t i = 0; i < required_; ++i) {
    // The first missing required parameter is reported with its index as the given count: with 3
    // required and only the first filled, raise_arity(1) says 1 given.
    if (out[i].ptr() == nullptr) raise_arity(i);
  }
}

// Vectorcall form: keyword values follow the positional ones in args, and their names are in
// kwnames. Every handle in out must be null on entry, since a non-null one counts as already
// given.
void Signature::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<py::handle> out) const {
  // Too many positional arguments fail before any of them is copied into out.
  if (static_cast<std::size_t>(nargs) > parameters_.size()) raise_arity(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) place_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, out);
  }
  check_complete(out);
}

void Signature::bind(py::handle args_tuple, py::handle kwargs_dict, std::span<py::handle> out) const {
  const Py_ssize_t nargs = args_tuple ? PyTuple_GET_SIZE(args_tuple.ptr()) : 0;
  if (static_cast<std::size_t>(nargs) > parameters_.size()) raise_arity(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args_tuple.ptr(), i);
  if (kwargs_dict && PyDict_GET_SIZE(kwargs_dict.ptr()) > 0) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(kwargs_dict.ptr(), &position, &key, &value)) place_keyword(key, value, nargs, out);
  }
  check_complete(out);
}

}  // namespace sensor::glue
