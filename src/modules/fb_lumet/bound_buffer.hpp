// A view's hold on its buffer: the object, an export of its bytes (so a
// bytearray cannot be resized under the view) and a position in it.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

namespace sensor::fb {

struct BoundBuffer {
  Py_buffer view;
  Py_ssize_t position;
  bool bound;

  void bind(PyObject* buffer, std::int64_t new_position) {
    Py_buffer fresh;
    if (PyObject_GetBuffer(buffer, &fresh, PyBUF_SIMPLE) < 0) throw pybind11::error_already_set();
    release();
    view = fresh;
    position = static_cast<Py_ssize_t>(new_position);
    bound = true;
  }
  void release() {
    if (bound) PyBuffer_Release(&view);
    bound = false;
  }
  // AttributeError as the unbound view has no table yet.
  void require(const char* type) const {
    if (!bound) {
      PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '_tab' (call Init first)", type);
      throw pybind11::error_already_set();
    }
  }
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len)};
  }
  // _tab: the buffer and the position.
  PyObject* table() const {
    static PyObject* make = pybind11::object(pybind11::module_::import("types").attr("SimpleNamespace")).release().ptr();
    pybind11::object result = pybind11::reinterpret_borrow<pybind11::object>(make)(
        pybind11::arg("Bytes") = pybind11::handle(view.obj), pybind11::arg("Pos") = position);
    return result.release().ptr();
  }
};

}  // namespace sensor::fb
