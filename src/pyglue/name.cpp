#include "pyglue/name.hpp"

#include "pyglue/exit_safe.hpp"

namespace sensor::glue {

py::handle Name::get() {
  if (object_ == nullptr) {
    object_ = PyUnicode_InternFromString(text_);
    if (object_ == nullptr) throw py::error_already_set();
  }
  return object_;
}

py::object get_attribute(py::handle object, Name& name) { return get_attribute(object, name.get()); }

}  // namespace sensor::glue
