/*
 * Builds the coroutine-function replacement for connect. patched_connect hands each call to
 * wrapping_call with connect_then_request, the original connect and the passed arguments. The
 * coroutine awaits the original, then requests high throughput on the first positional argument
 * (the client) and returns connect's result unchanged.
 */
#include "connect_wrapper.hpp"

#include "high_throughput.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/foreign_method.hpp"

namespace sensor::fennal {

namespace {

glue::Coro connect_then_request(py::object orig_connect, glue::PassedArguments passed) {
  py::object result = co_await glue::call_with_keywords(orig_connect, passed.positional, passed.keywords);
  set_high_throughput(passed.positional[0]);  // a refused request leaves connect's result alone
  co_return result;
}

py::object patched_connect(PyObject* orig_connect, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return glue::wrapping_call(&connect_then_request, orig_connect, args, nargs, kwnames, "patched_connect");
}

}  // namespace

py::object make_connect_wrapper(py::object orig_connect) {
  py::object wrapper = glue::stateful_function<&patched_connect>(orig_connect, "patched_connect");
  // Equivalent to functools.wraps(orig_connect)(wrapper): it copies the original's name,
  // documentation and attributes onto the wrapper.
  glue::call(glue::call(glue::import_module("functools").attr("wraps"), orig_connect), wrapper);
  glue::call(glue::import_module("inspect").attr("markcoroutinefunction"), wrapper);
  return wrapper;
}

}  // namespace sensor::fennal
