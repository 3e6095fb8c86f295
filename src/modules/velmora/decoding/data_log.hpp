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

#include "core/data_log/data_log_writer.hpp"
#include "core/records/lumet_record.hpp"
#include "pyglue/fastcall.hpp"

namespace sensor::velmora {

namespace py = pybind11;

// _stop_data_log_thread: blocks at most 2 s.
void stop_data_log_thread(PyObject* self);

// True when parsed rows are this type's own (no subclass or instance replaces
// the writer): the hand-off then writes them from the decoder's record,
// without making the record in Python.
bool writes_own_parsed_rows(PyObject* self);
void write_parsed_row_of(PyObject* self, const core::records::LumetRecord& record);

py::object method_set_debug_csv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_write_data_log_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_write_data_log_parsed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_ensure_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_stop_data_log_thread(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace sensor::velmora

#define SENSOR_DATA_LOG_METHODS                                                                   \
  ::sensor::glue::method<&::sensor::velmora::method_set_debug_csv>(                               \
      "setDebugCSV",                                                                              \
      "setDebugCSV($self, debugFilePath)\n--\n\nSwitches the CSV data log off (\"False\", \"\", " \
      "None), to the default file (\"True\") or to the given path."),                             \
      ::sensor::glue::method<&::sensor::velmora::method_write_data_log_raw>(                      \
          "_write_data_log_raw",                                                                  \
          "_write_data_log_raw($self, data)\n--\n\nQueues the raw row of one payload "            \
          "while both data-log switches are on."),                                                \
      ::sensor::glue::method<&::sensor::velmora::method_write_data_log_parsed>(                   \
          "_write_data_log_parsed",                                                               \
          "_write_data_log_parsed($self, lumet)\n--\n\nQueues the parsed row of one "             \
          "outgoing record while both data-log switches are on."),                                \
      ::sensor::glue::method<&::sensor::velmora::method_ensure_dir>(                              \
          "_ensure_dir",                                                                          \
          "_ensure_dir($self, path)\n--\n\nCreates a directory and its parents; errors are "      \
          "ignored."),                                                                            \
      ::sensor::glue::method<&::sensor::velmora::method_stop_data_log_thread>(                    \
          "_stop_data_log_thread",                                                                \
          "_stop_data_log_thread($self)\n--\n\nLets the writer thread write what is "             \
          "queued and end, waiting at most 2 s for it.")
