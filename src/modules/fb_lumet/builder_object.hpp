// The Python-visible FlatBuffers builder (sensor.fb.Lumet.flatbuffers.Builder)
// as the wire-table modules share it: its instance layout, and the conversion
// of Python values to the wire's scalar types.
#pragma once

#include "core/records/wire_builder.hpp"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

namespace sensor::fb {

namespace py = pybind11;

struct BuilderObject {
  PyObject_HEAD
  core::records::WireBuilder* builder;
};

inline constexpr const char* kBuilderModule = "sensor.fb.Lumet";

// Our Builder when `object` is one, else null; the type is looked up once.
inline core::records::WireBuilder* our_builder(PyObject* object) {
  static PyObject* type = [] {
    py::object module = py::module_::import(kBuilderModule);
    return py::object(module.attr("flatbuffers").attr("Builder")).release().ptr();  // kept for the process
  }();
  if (Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(type)) return nullptr;
  return reinterpret_cast<BuilderObject*>(object)->builder;
}

// Any number as the host's int() takes it, then checked against T's range
// (OverflowError, never wrapped).
template <typename T>
T wire_integer(PyObject* value, const char* name);

// Any real; OverflowError when it does not fit a float32.
float wire_float32(PyObject* value, const char* name);
double wire_float64(PyObject* value, const char* name);
bool wire_bool(PyObject* value);

}  // namespace sensor::fb
