// The data path's way to a queue that velmora is given (pyglue/data_path_queue.hpp):
// its own BytesQueue natively, any other queue object through its methods.
#pragma once

#include <pybind11/pybind11.h>

#include "pyglue/data_path_queue.hpp"

namespace sensor::velmora {

namespace py = pybind11;

using glue::BurstLimit;
using glue::DataPathQueue;
using glue::DataPathQueuePtr;

// The way to the queue object `object`: a BytesQueue of exactly that type
// natively (a subclass may override what the native way skips), anything else
// through its Python methods. The GIL is held.
DataPathQueuePtr data_path_queue_for(py::handle object);

// Makes the device module fill BytesQueues from C++; after add_bytes_queue_type.
void register_bytes_queue();

}  // namespace sensor::velmora
