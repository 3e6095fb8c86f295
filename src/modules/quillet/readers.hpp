// The readers of recordings: iter_bin_records, read_bin_record_at, read_bin_config.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::quillet {

void add_readers(pybind11::module_& module);

}  // namespace sensor::quillet
