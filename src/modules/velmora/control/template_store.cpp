/*
 * Reads and writes the template records held in the context's `lumets` list, and turns values from
 * a device object into C++ numbers. template_at copies a slot's record out. store_template checks
 * a record, stamps the context's MAC on it and puts a fresh Lumet holding it into the slot. The
 * number helpers convert with float() or int() and raise the host's own error when a conversion
 * fails.
 */
#include "modules/velmora/control/template_store.hpp"

#include <string>

#include "core/data_context/template_sync.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "pyglue/arguments.hpp"

namespace sensor::velmora {

namespace {

// holder keeps the indexed item alive, because the pointer returned is borrowed from it; a null
// record_of result raises as a host error.
PyObject* lumet_in_slot(PyObject* self, LumetType slot, py::object& holder) {
  holder = field(self, "lumets")[py::int_(static_cast<int>(slot))];
  if (drovik::drovik_api().record_of(holder.ptr()) == nullptr) throw py::error_already_set();
  return holder.ptr();
}

}  // namespace

LumetRecord template_at(PyObject* self, LumetType slot) {
  py::object holder;
  // The reference into the record is valid only while holder lives, so the copy is made inside
  // this scope.
  const LumetRecord& record = *drovik::drovik_api().record_of(lumet_in_slot(self, slot, holder));
  LumetRecord copy;
  core::data_context::copy_configuration(record, copy);
  return copy;
}

py::object template_rate(PyObject* self, LumetType slot) {
  return field(self, "lumets")[py::int_(static_cast<int>(slot))].attr("sampleRate");
}

void check_template(const LumetRecord& record, const char* what) {
  if (const auto fault = core::data_context::template_bounds_fault(record)) {
    glue::raise_error(PyExc_ValueError, std::string(what) + " template: " + *fault);
  }
}

void store_template(PyObject* self, LumetType slot, LumetRecord record, const char* what) {
  // The check runs first, so a refused record leaves the slot untouched; the MAC lands only on
  // this by-value copy.
  check_template(record, what);
  record.device_mac = field(self, "deviceMac").cast<std::string>();
  const drovik::DrovikApi& api = drovik::drovik_api();
  py::object lumet = py::reinterpret_steal<py::object>(api.new_lumet());
  if (!lumet) throw py::error_already_set();
  // A negative result is a failure; the new Lumet is then released by its owner and the slot keeps
  // its old object.
  if (api.adopt_record(lumet.ptr(), &record) < 0) throw py::error_already_set();
  field(self, "lumets")[py::int_(static_cast<int>(slot))] = lumet;
}

double number_of(py::handle value) {
  const double number = PyFloat_AsDouble(value.ptr());
  // -1.0 is a valid float, so it counts as a failure only when an error is also pending.
  if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return number;
}

std::int64_t integer_of(py::handle value) {
  // int() comes first, so a float 2.7 becomes 2 before the 64-bit read; a value beyond 64 bits
  // raises.
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!as_int) throw py::error_already_set();
  const long long number = PyLong_AsLongLong(as_int.ptr());
  if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
  return number;
}

std::uint64_t mask_of(py::handle value) {
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!as_int) throw py::error_already_set();
  const unsigned long long mask = PyLong_AsUnsignedLongLong(as_int.ptr());
  // A negative value raises OverflowError here, and its result then equals the all-ones value
  // tested.
  if (mask == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return mask;
}

core::data_context::RawConfig raw_config_of(py::handle config) {
  // The attributes are read in the order listed, and the first one that fails raises; note the
  // capital K.
  return {.fs = number_of(config.attr("fs")),
          .resolution = integer_of(config.attr("resolution")),
          .channel_mask = mask_of(config.attr("channel_mask")),
          .batch_len = integer_of(config.attr("batch_len")),
          .k = number_of(config.attr("K"))};
}

py::int_ plain_int(py::handle value) {
  PyObject* number = PyNumber_Long(value.ptr());
  if (number == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::int_>(number);
}

}  // namespace sensor::velmora
