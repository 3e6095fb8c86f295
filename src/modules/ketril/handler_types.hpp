// The two logging.Handler subclasses of the facade, made at load:
//   _StartupBufferHandler(capacity): keeps every record in `buffer` (a deque
//     bounded by capacity, the oldest falling out) while `active` is true.
//   _RecordQueueHandler(queue): puts each record, unformatted, on a
//     _RecordQueue without waiting; a record that finds it full is dropped.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::ketril {

namespace py = pybind11;

py::object make_startup_buffer_handler_type(py::module_& module, py::handle logging);
py::object make_record_queue_handler_type(py::module_& module, py::handle logging);

}  // namespace sensor::ketril
