#include "pyglue/imported.hpp"

#include "pyglue/exit_safe.hpp"

namespace sensor::glue {

py::handle Imported::get() {
  if (object_ != nullptr) return object_;
  py::object found = import_module(module_);
  if (attribute_ != nullptr) found = get_attribute(found, attribute_);
  // The import may have let another thread look the same value up meanwhile.
  if (object_ == nullptr) object_ = found.release().ptr();
  return object_;
}

}  // namespace sensor::glue
