/*
 * Builds the maps the worker publishes and hands each to Outbound::publish together with its type
 * object. publish_call serves a Python call made with the vectorcall convention. publish_message
 * serves C++ callers that pass their fields as name and object pairs.
 */
#include "publish.hpp"

#include <string>

#include "pyglue/arguments.hpp"

namespace sensor::tarnik {

void publish_call(Outbound& outbound, const char* function, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  if (nargs != 1) {
    glue::raise_error(PyExc_TypeError, std::string(function) + "() takes exactly 1 positional argument (" +
                                           std::to_string(nargs) + " given)");
  }
  py::dict fields;
  fields["type"] = py::handle(args[0]);
  // Keyword values follow the positional ones in args, so field i is args[nargs + i]. With nargs
  // 1, the first keyword value is args[1].
  const Py_ssize_t count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < count; ++i) {
    // Keyword names are exact str: setting them runs no Python code.
    if (PyDict_SetItem(fields.ptr(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) != 0) {
      throw py::error_already_set();
    }
  }
  outbound.publish(args[0], std::move(fields));
}

void publish_message(Outbound& outbound, const char* kind, Fields fields, Fields more) {
  const py::str type(kind);
  py::dict made;
  made["type"] = type;
  // A name in `more` that repeats one in `fields` replaces its value and keeps its first place in
  // the map.
  for (const Fields& part : {fields, more}) {
    for (const auto& [name, value] : part) made[name] = value;
  }
  outbound.publish(type, std::move(made));
}

}  // namespace sensor::tarnik
