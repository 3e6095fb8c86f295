#include "asyncio_handles.hpp"

#include "pyglue/exit_safe.hpp"

namespace sensor::velmora {

namespace {

PyObject* asyncio_function(const char* name) {
  return py::object(glue::import_module("asyncio").attr(name)).release().ptr();  // lives as long as the process
}

}  // namespace

py::handle asyncio_sleep() {
  static PyObject* sleep = asyncio_function("sleep");
  return sleep;
}

py::handle run_coroutine_threadsafe() {
  static PyObject* submit = asyncio_function("run_coroutine_threadsafe");
  return submit;
}

py::object running_loop() {
  static PyObject* get = asyncio_function("get_running_loop");
  return glue::call(get);
}

}  // namespace sensor::velmora
