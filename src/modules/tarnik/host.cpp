/*
 * Builds the Host table once at import: the asyncio, threading, pickle, sys and os callables and
 * the sensor modules that the worker uses. It keeps the table behind a process-wide pointer that
 * host() dereferences, so host() must not run before take_host. The other functions read settings
 * from the module as floats, look up a module already loaded without importing it, submit a
 * coroutine to another thread's loop, and turn a caught exception into text and into a short
 * reason.
 */
#include "host.hpp"

#include <string>

#include "core/worker/command_answers.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/stdlib_private.hpp"

namespace sensor::tarnik {

namespace {

// The table is never deleted, so the Python objects it holds stay referenced until the process
// ends.
const Host* g_host = nullptr;  // set at import, never freed

// Causes ("raise ... from") are followed this deep at most: a chain may loop.
constexpr int kCauseDepth = 16;

py::object root_cause(py::handle failure) {
  py::object root = py::reinterpret_borrow<py::object>(failure);
  // At most kCauseDepth steps are taken; in a chain that loops, the result is whichever exception
  // was reached on the last step.
  for (int depth = 0; depth < kCauseDepth; ++depth) {
    PyObject* cause = PyException_GetCause(root.ptr());  // a new reference, or null
    if (cause == nullptr) break;
    root = py::reinterpret_steal<py::object>(cause);
  }
  return root;
}

// The text's UTF-8, with what UTF-8 cannot hold (lone surrogates) escaped.
std::string utf8_of(const py::handle text) {
  const auto bytes =
      py::reinterpret_steal<py::bytes>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  // A null result means the encoding itself failed, and that error is raised.
  if (!bytes) throw py::error_already_set();
  return std::string(bytes);
}

}  // namespace

void take_host(py::module_& tarnik) {
  auto* made = new Host;
  const py::module_ asyncio = glue::import_module("asyncio");
  made->new_event_loop = asyncio.attr("new_event_loop");
  made->set_event_loop = asyncio.attr("set_event_loop");
  made->run_coroutine_threadsafe = asyncio.attr("run_coroutine_threadsafe");
  made->wrap_future = asyncio.attr("wrap_future");
  made->wait_for = asyncio.attr("wait_for");
  made->wait = asyncio.attr("wait");
  made->all_tasks = asyncio.attr("all_tasks");
  made->get_running_loop = asyncio.attr("get_running_loop");
  // The running loop, or None.
  made->running_loop_or_none =
      py::reinterpret_borrow<py::object>(glue::stdlib_private::running_loop_or_none_function());
  made->current_task = asyncio.attr("current_task");
  made->sleep = asyncio.attr("sleep");
  made->lock = asyncio.attr("Lock");
  made->cancelled_error = asyncio.attr("CancelledError");
  made->timeout_error = asyncio.attr("TimeoutError");
  made->thread = glue::import_module("threading").attr("Thread");
  made->parent_process = glue::import_module("multiprocessing").attr("parent_process");
  made->mossun = glue::import_module("sensor.mossun");
  made->ketril = glue::import_module("sensor.ketril").attr("Ketril");
  made->repr = glue::import_module("builtins").attr("repr");
  made->sys = glue::import_module("sys");
  made->os = glue::import_module("os");
  made->fsencode = made->os.attr("fsencode");
  made->dumps = glue::import_module("pickle").attr("dumps");
  made->loads = glue::import_module("pickle").attr("loads");
  made->tarnik = tarnik;
  // g_host is set only after every lookup has succeeded, so a failed import leaves host() without
  // a table.
  g_host = made;
}

const Host& host() { return *g_host; }

double setting(const char* name) {
  const py::object value = host().tarnik.attr(name);
  return glue::host_float(value, name);
}

py::object loaded_module(const char* name) {
  const py::object modules = host().sys.attr("modules");
  PyObject* module = PyDict_GetItemString(modules.ptr(), name);  // borrowed; a str key runs no Python code
  // Gives None for a module not yet in sys.modules; nothing is imported here.
  return module == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(module);
}

py::object submit(const py::object& coroutine, const py::object& loop) {
  try {
    return glue::call(host().run_coroutine_threadsafe, coroutine, loop);
  } catch (py::error_already_set&) {
    // A coroutine that could not be scheduled is closed before the error goes on, so it is not
    // left unawaited.
    glue::close_object(coroutine);
    throw;
  }
}

py::str failure_text(const py::error_already_set& error) {
  try {
    // Calls str() on the exception object.
    return glue::call(reinterpret_cast<PyObject*>(&PyUnicode_Type), error.value());
  } catch (py::error_already_set& failed) {
    // Only subclasses of Exception become empty text; anything else, such as KeyboardInterrupt,
    // propagates.
    if (!failed.matches(PyExc_Exception)) throw;
    return py::str("");  // an exception whose text cannot be made
  }
}

py::str failure_reason(const py::error_already_set& error) {
  const py::object root = root_cause(error.value());
  const auto type = py::reinterpret_steal<py::str>(PyType_GetQualName(Py_TYPE(root.ptr())));
  if (!type) throw py::error_already_set();
  // The text comes from the outer exception and the type name from the root cause; both are
  // converted to UTF-8 with escapes before the worker combines them.
  const std::string reason = core::worker::failure_reason(utf8_of(failure_text(error)), utf8_of(type));
  PyObject* text = PyUnicode_DecodeUTF8(reason.data(), static_cast<Py_ssize_t>(reason.size()), "backslashreplace");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

}  // namespace sensor::tarnik
