// A name that C++ code looks up again and again (an attribute, a map's key):
// interned under the GIL at its first use and kept for the process's life, so
// that each look-up finds its hash made and its key by identity, instead of
// making and hashing a new string from the C text every time.
//
// Interning runs no Python code and never gives the GIL up, so a Name may be
// first used on any thread. Declare it at namespace scope (constinit).
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

namespace sensor::glue {

namespace py = pybind11;

class SENSOR_GLUE_API Name {
 public:
  constexpr explicit Name(const char* text) noexcept : text_(text) {}
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  // The interned str (borrowed). The GIL is held.
  py::handle get();
  const char* text() const { return text_; }

 private:
  const char* text_;
  PyObject* object_ = nullptr;  // kept for the process's life
};

// object.name, with the park on exit as get_attribute. The GIL is held.
SENSOR_GLUE_API py::object get_attribute(py::handle object, Name& name);

// map[key], or None when `map` is no dict or has no such key. The GIL is held.
SENSOR_GLUE_API py::object item_or_none(py::handle map, Name& key);

}  // namespace sensor::glue
