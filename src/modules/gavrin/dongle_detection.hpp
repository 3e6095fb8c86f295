// USB Bluetooth dongles: detection on the real bus, the class test of one device
// as the USB binding gives it, and the spec texts built from matches.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::gavrin {

namespace py = pybind11;

void add_dongle_detection(py::module_& module);

}  // namespace sensor::gavrin
