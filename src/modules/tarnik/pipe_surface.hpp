// The methods that the SDK's own pipes between the application and its worker
// (the records pipe, the message lanes) share: the reader's take, holds_frame
// and fileno, and the closes of either side, written once. `Binding::of(self)`
// gives the object's pipe, which has:
//   std::optional<py::object> take();  bool holds_frame() const;  int reader() const;
//   void close_reader() noexcept;  void close_writer();
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <utility>

#include "pyglue/declaration.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

template <typename Binding>
struct PipeSurface {
  static py::object take(PyObject* self) {
    std::optional<py::object> message = Binding::of(self).take();
    return message ? std::move(*message) : py::none();
  }
  static py::object holds_frame(PyObject* self) { return py::bool_(Binding::of(self).holds_frame()); }
  static py::object fileno(PyObject* self) { return py::int_(Binding::of(self).reader()); }
  static py::object close_reader(PyObject* self) {
    Binding::of(self).close_reader();
    return py::none();
  }
  static py::object close_writer(PyObject* self) {
    Binding::of(self).close_writer();
    return py::none();
  }
  static py::object close(PyObject* self) {
    Binding::of(self).close_writer();
    Binding::of(self).close_reader();
    return py::none();
  }

  static PyMethodDef take_entry() {
    return glue::declare_method<&take>(
        "take",
        "The next message: a whole frame read already, else after one read of what the pipe holds now, which never "
        "waits; None while no message has come whole. EOFError once the writer is gone, OSError when the pipe failed "
        "or ended in the middle of a frame.");
  }
  static PyMethodDef holds_frame_entry() {
    return glue::declare_method<&holds_frame>("holds_frame", "Whether a whole message was read already and waits.");
  }
  static PyMethodDef fileno_entry() {
    return glue::declare_method<&fileno>("fileno", "The read end's descriptor, to watch for what comes.");
  }
  static PyMethodDef close_reader_entry() {
    return glue::declare_method<&close_reader>("close_reader", "Closes this process's reading side.");
  }
  static PyMethodDef close_writer_entry() {
    return glue::declare_method<&close_writer>("close_writer",
                                               "Closes this process's writing side: once a child that writes has its "
                                               "own, the pipe reads as ended when that child is gone.");
  }
  static PyMethodDef close_entry() {
    return glue::declare_method<&close>("close", "Closes every end this process holds.");
  }
};

}  // namespace sensor::tarnik
