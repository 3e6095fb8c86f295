// clean_bin_files: deletion of old recordings from one directory.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::quillet {

void add_cleanup(pybind11::module_& module);

}  // namespace sensor::quillet
