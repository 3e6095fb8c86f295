#include "modules/velmora/control/subscription.hpp"

#include <string>

#include "modules/velmora/context.hpp"
#include "core/data_context/subscription_rows.hpp"
#include "core/device_link/data_subscription.hpp"
#include "modules/zentor/zentor_api.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::velmora {

namespace py = pybind11;

void add_subscription(py::module_&) {
  // At the import, on the importing thread: a first import of the device module
  // from an intake on a daemon thread could meet the host's exit inside that
  // module's own init, whose frames are then unwound without a thread state.
  zentor::zentor_api();
}

py::object data_subscription() { return py::reinterpret_borrow<py::object>(zentor::zentor_api().data_subscription); }

unsigned long long concat_flag_bit() {
  return static_cast<unsigned long long>(core::device_link::DataSubscription::DNF_CONCAT_BLE);
}

bool concat_flag_holds(PyObject* self) {
  const py::object flags = field(self, "notifyDataFlag");
  const py::object masked =
      py::reinterpret_steal<py::object>(PyNumber_And(flags.ptr(), py::int_(concat_flag_bit()).ptr()));
  if (!masked) throw py::error_already_set();
  return masked.cast<bool>();
}

bool has_feature(PyObject* self, unsigned long long bit) {
  const py::object feature_map = field(self, "featureMap");
  const py::object masked = py::reinterpret_steal<py::object>(PyNumber_And(feature_map.ptr(), py::int_(bit).ptr()));
  if (!masked) throw py::error_already_set();
  return masked.cast<bool>();
}

bool switch_on(py::handle notify_map, const char* key) {
  PyObject* value = nullptr;
  py::object held;
  if (PyDict_CheckExact(notify_map.ptr())) {
    value = PyDict_GetItemString(notify_map.ptr(), key);  // borrowed
  } else {
    held = py::reinterpret_steal<py::object>(PyObject_GetItem(notify_map.ptr(), py::str(key).ptr()));
    if (!held) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
      PyErr_Clear();
    }
    value = held.ptr();
  }
  return value != nullptr && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "ON") == 0;
}

void rebuild_notify_flags(PyObject* self) {
  const py::object flag_class = data_subscription();
  const py::object notify_map = field(self, "notify_map");
  const py::object feature_map = field(self, "featureMap");
  const unsigned long long features =
      PyLong_Check(feature_map.ptr()) ? PyLong_AsUnsignedLongLongMask(feature_map.ptr()) : 0ULL;
  py::object flags = glue::call(flag_class, 0);
  core::data_context::for_each_wanted_subscription(
      features, [&](std::string_view key) { return switch_on(notify_map, std::string(key).c_str()); },
      [&](std::string_view member) {
        PyObject* combined = PyNumber_Or(flags.ptr(), flag_class.attr(std::string(member).c_str()).ptr());
        if (combined == nullptr) throw py::error_already_set();
        flags = py::reinterpret_steal<py::object>(combined);
      });
  set_field(self, "notifyDataFlag", flags);
}

}  // namespace sensor::velmora
