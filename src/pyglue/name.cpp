/*
 * Name::get interns the text once and keeps that reference; get_attribute and item_or_none both
 * look up through the interned str.
 */
#include "pyglue/name.hpp"

#include "pyglue/exit_safe.hpp"

namespace sensor::glue {

py::handle Name::get() {
  // A failed intern leaves object_ null, so the next call tries again.
  if (object_ == nullptr) {
    object_ = PyUnicode_InternFromString(text_);
    if (object_ == nullptr) throw py::error_already_set();
  }
  return object_;
}

py::object get_attribute(py::handle object, Name& name) { return get_attribute(object, name.get()); }

py::object item_or_none(py::handle map, Name& key) {
  if (!PyDict_Check(map.ptr())) return py::none();
  PyObject* value = PyDict_GetItem(map.ptr(), key.get().ptr());  // borrowed; an interned str key runs no Python code
  return value == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(value);
}

}  // namespace sensor::glue
