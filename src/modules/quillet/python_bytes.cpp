/*
 * Bridges Python objects to C++ bytes. ByteView holds a buffer export of a bytes-like object until
 * it is destroyed. The two path functions turn a path object into its operating-system byte form
 * or into UTF-8 text for logs, and raise the pending Python error when conversion fails.
 */
#include "python_bytes.hpp"

namespace sensor::quillet {

std::optional<ByteView> ByteView::of(py::handle object) {
  ByteView view;
  if (PyObject_GetBuffer(object.ptr(), &view.buffer_, PyBUF_SIMPLE) != 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Set only after a successful export, so the destructor releases only a buffer that was actually
  // acquired, and a moved-from view releases nothing.
  view.held_ = true;
  return std::optional<ByteView>(std::move(view));
}

ByteView::ByteView(ByteView&& other) noexcept : buffer_(other.buffer_), held_(other.held_) { other.held_ = false; }

ByteView::~ByteView() {
  if (held_) PyBuffer_Release(&buffer_);
}

std::string file_system_path(py::handle path) {
  PyObject* converted = nullptr;
  if (PyUnicode_FSConverter(path.ptr(), &converted) == 0) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(converted);
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

std::string path_text(py::handle path) {
  PyObject* encoded = PyUnicode_AsEncodedString(path.ptr(), "utf-8", "backslashreplace");
  if (encoded == nullptr) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace sensor::quillet
