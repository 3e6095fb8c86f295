// BinRecordWriter: the recording writer as Python sees it.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::quillet {

void add_writer(pybind11::module_& module);

}  // namespace sensor::quillet
