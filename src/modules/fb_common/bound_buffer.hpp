// A view's hold on its buffer: the object, an export of its bytes (so a
// bytearray cannot be resized under the view) and a position in it; and the
// slots of the view types that hold one. A buffer may hold Python objects (the
// view among them), so the views take part in garbage collection.
#pragma once

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace sensor::fb {

inline constinit glue::Imported g_simple_namespace{"types", "SimpleNamespace"};

// An integer argument (the host's int() of it) as a C integer; empty when it
// does not fit one.
inline std::optional<std::int64_t> fitting_int64(pybind11::handle value, const char* name) {
  pybind11::int_ number = glue::host_int(value, name);
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  return result;
}

// A position in a buffer (offset, pos); a negative or huge one is malformed
// (ValueError), as one past the buffer's end is when it is read.
inline std::int64_t buffer_position(pybind11::handle value, const char* name) {
  const auto position = fitting_int64(value, name);
  if (!position || *position < 0)
    glue::raise_error(PyExc_ValueError, std::string(name) + " is not a position in a buffer");
  return *position;
}

struct BoundBuffer {
  Py_buffer view;
  Py_ssize_t position;
  bool bound;

  void bind(PyObject* buffer, std::int64_t new_position) {
    Py_buffer fresh;
    if (PyObject_GetBuffer(buffer, &fresh, PyBUF_SIMPLE) < 0) throw pybind11::error_already_set();
    // Rebound before the old export goes: releasing it may run Python code.
    Py_buffer old = view;
    const bool had = bound;
    view = fresh;
    position = static_cast<Py_ssize_t>(new_position);
    bound = true;
    if (had) PyBuffer_Release(&old);
  }
  void release() {
    if (!bound) return;
    bound = false;
    PyBuffer_Release(&view);
  }
  int traverse(visitproc visit, void* arg) const {
    if (bound) Py_VISIT(view.obj);
    return 0;
  }
  // AttributeError as the unbound view has no table yet.
  void require(const char* type) const {
    if (!bound) {
      glue::raise_error(PyExc_AttributeError,
                        "'" + std::string(type) + "' object has no attribute '_tab' (call Init first)");
    }
  }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)};
  }
  // _tab: the buffer and the position.
  PyObject* table() const {
    pybind11::dict fields;
    fields["Bytes"] = pybind11::handle(view.obj);
    fields["Pos"] = position;
    return glue::call_with_keywords(g_simple_namespace.get(), pybind11::tuple(), fields).release().ptr();
  }
};

// Slots of a view type whose instance struct View holds a BoundBuffer `buffer`.
template <typename View>
void view_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  reinterpret_cast<View*>(self)->buffer.release();
  type->tp_free(self);
  Py_DECREF(type);
}

template <typename View>
int view_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  return reinterpret_cast<View*>(self)->buffer.traverse(visit, arg);
}

template <typename View>
int view_clear(PyObject* self) {
  reinterpret_cast<View*>(self)->buffer.release();
  return 0;
}

}  // namespace sensor::fb
