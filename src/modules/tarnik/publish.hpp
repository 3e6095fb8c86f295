// A publish call as Python makes it, publish(msg_type, /, **fields): the map
// is {"type": msg_type} followed by the fields in the caller's order.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <utility>

#include "outbound.hpp"

namespace sensor::tarnik {

// `args` holds msg_type alone; `kwnames` names the fields that follow it. The GIL is held.
void publish_call(Outbound& outbound, const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

using Fields = std::initializer_list<std::pair<const char*, py::object>>;

// A message from C++: {"type": kind, **fields, **more}. The GIL is held.
void publish_message(Outbound& outbound, const char* kind, Fields fields, Fields more = {});

}  // namespace sensor::tarnik
