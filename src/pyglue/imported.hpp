// A module, or an attribute of one, that C++ code uses again and again: looked
// up under the GIL at the first use and kept for the process's life.
//
// Never a function-local static initialised by an import: a thread that waits
// on a static's guard with the GIL held never lets the thread inside the
// initialiser, whose import gives the GIL up, finish. An Imported has no guard:
// the GIL orders the lookups, and when two threads both look up, the first
// result stays. Declare it at namespace scope; a module whose first use may
// come on any thread, or at exit, takes its values in its init function.
#pragma once

#include "pyglue/api.hpp"

#include <pybind11/pybind11.h>

namespace sensor::glue {

namespace py = pybind11;

class SENSOR_GLUE_API Imported {
 public:
  constexpr explicit Imported(const char* module, const char* attribute = nullptr) noexcept
      : module_(module), attribute_(attribute) {}
  Imported(const Imported&) = delete;
  Imported& operator=(const Imported&) = delete;

  // The module or its attribute (borrowed); raises what the import raises. The GIL is held.
  py::handle get();

 private:
  const char* module_;
  const char* attribute_;
  PyObject* object_ = nullptr;  // kept for the process's life
};

}  // namespace sensor::glue
