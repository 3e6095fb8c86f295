// The per-sensor CSV data log: setDebugCSV, the row writers the data path
// calls, the writer thread "DataLog-" + MAC and its stop. Each writer owns its
// queue; the context's _data_log_queue shows the current one, so a writer
// that outlives its stop never takes the rows of the next log.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/data_log/data_log_writer.hpp"
#include "core/records/lumet_record.hpp"

namespace sensor::velmora {

namespace py = pybind11;

// _stop_data_log_thread: blocks at most 2 s.
void stop_data_log_thread(PyObject* self);

// True when parsed rows are this type's own (no subclass or instance replaces
// the writer): the hand-off then writes them from the decoder's record,
// without making the record in Python.
bool writes_own_parsed_rows(PyObject* self);
void write_parsed_row_of(PyObject* self, const core::records::LumetRecord& record);

// OmbrelDataCtx's methods of the data log, added to its method table.
void add_data_log_methods(std::vector<PyMethodDef>& table);

}  // namespace sensor::velmora
