#include "modules/velmora/control/subscription.hpp"

#include <string>
#include <utility>

#include "modules/velmora/context.hpp"
#include "core/data_context/subscription_rows.hpp"
#include "core/device_link/data_subscription.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::velmora {

namespace py = pybind11;

namespace {

// Taken at the module's import, on the importing thread, and kept for the
// process's life: a first import of the device module from an intake on a
// daemon thread could meet the host's exit inside that module's own init,
// whose frames are then unwound without a thread state.
PyObject* g_device_module = nullptr;  // null while the device module is absent
PyObject* g_resolved = nullptr;       // its DataSubscription, or the stand-in
unsigned long long g_concat_bit = 0;

}  // namespace

void add_subscription(py::module_& module) {
  py::list members;
  // The device-protocol layer's own values, so that a stand-in flag set and a real one mean the same to the sensor.
  for (const auto& member : core::device_link::kDataSubscriptionMembers) {
    members.append(py::make_tuple(member.name, static_cast<unsigned>(member.value)));
  }
  py::dict names;
  names["module"] = "sensor.velmora";
  names["qualname"] = "_DataSubscription";
  py::object flag = glue::call_with_keywords(glue::import_module("enum").attr("IntFlag"),
                                             py::make_tuple("DataSubscription", members), names);
  module.attr("_DataSubscription") = flag;

  try {
    g_device_module = glue::import_module("sensor.zentor").release().ptr();
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_ImportError)) throw;
  }
  py::object resolved = device_module_member("DataSubscription");
  if (resolved.is_none()) resolved = flag;
  g_concat_bit = PyLong_AsUnsignedLongLongMask(py::int_(resolved.attr("DNF_CONCAT_BLE")).ptr());
  g_resolved = resolved.release().ptr();
}

py::object device_module_member(const char* name) {
  if (g_device_module == nullptr) return py::none();
  return glue::attribute_or_none(g_device_module, name);
}

py::object data_subscription() { return py::reinterpret_borrow<py::object>(g_resolved); }

unsigned long long concat_flag_bit() { return g_concat_bit; }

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
