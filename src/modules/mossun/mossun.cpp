// sensor.mossun: SDK-wide helpers shared by both processes.
#include "checksums.hpp"
#include "pyglue/runtime.hpp"

#include <pybind11/pybind11.h>

PYBIND11_MODULE(mossun, module) {
  sensor::glue::initialize();
  module.doc() = "SDK-wide helpers: frame checksums.";
  sensor::mossun::add_checksums(module);
}
