/*
 * Converts between Python text and std::string byte strings in UTF-8, with surrogateescape so that
 * undecodable bytes survive the round trip.
 */
#include "host_text.hpp"

namespace sensor::gavrin {

std::string bytes_of(py::handle text) {
  const auto encoded =
      py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
  if (!encoded) throw py::error_already_set();
  return encoded.cast<std::string>();
}

py::str text_from_bytes(const std::string& bytes) {
  // With surrogateescape, byte 0xFF decodes to U+DCFF, and bytes_of turns it back into 0xFF.
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string error_text(const py::error_already_set& error) { return bytes_of(py::str(error.value())); }

}  // namespace sensor::gavrin
