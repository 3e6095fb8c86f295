// DataLogQueue, the type of a context's _data_log_queue: the rows of one CSV
// data log waiting for its writer thread, with the calls of a queue.Queue that
// the rest of the system makes on it.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <memory>

#include "core/data_log/data_log_writer.hpp"

namespace sensor::velmora {

namespace py = pybind11;

// A new, empty queue.
py::object new_data_log_queue();

// The rows behind a DataLogQueue; a TypeError naming `name` for anything else.
std::shared_ptr<core::data_log::RowQueue> data_log_rows(py::handle queue, const char* name);

void add_data_log_queue_type(py::module_& module);

}  // namespace sensor::velmora
