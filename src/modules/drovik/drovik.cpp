// sensor.drovik: decoded sensor data: DataType, Sample, the batch record Lumet.
#include "field_values.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/enums.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/runtime.hpp"
#include "records.hpp"

#include <pybind11/pybind11.h>

#include <array>
#include <utility>

namespace sensor::drovik {

namespace {

// The members of DataType by value (null where a value is none); made once at load.
std::array<PyObject*, 256> g_data_type_members{};
// The DataType class itself, called for values with no member in the table so that the enum raises
// its own error.
PyObject* g_data_type_class = nullptr;

// guarded gives its first argument when the body throws, leaving the Python error set; that is how
// these table functions report a failure.
PyObject* api_new_sample() {
  return glue::guarded<PyObject*>(nullptr, [] { return make_sample(core::records::SampleValue{}); });
}
PyObject* api_new_lumet() {
  return glue::guarded<PyObject*>(nullptr, [] { return make_lumet(); });
}
int api_reset_lumet(PyObject* lumet) {
  return glue::guarded(-1, [&] {
    if (!is_lumet(lumet)) glue::raise_error(PyExc_TypeError, "expected a sensor.drovik.Lumet");
    reset_lumet(lumet_of(lumet));
    return 0;
  });
}
PyObject* api_channel_samples(PyObject* lumet) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    if (!is_lumet(lumet)) glue::raise_error(PyExc_TypeError, "expected a sensor.drovik.Lumet");
    return channel_list(lumet_of(lumet)).release().ptr();
  });
}
// The MAC is checked before the reset, so a refused record leaves both the Lumet and `record`
// unchanged. After the swap, take_pending leaves the samples in C++ unless someone else holds the
// list.
int api_adopt_record(PyObject* lumet, core::records::LumetRecord* record) {
  return glue::guarded(-1, [&] {
    if (!is_lumet(lumet)) glue::raise_error(PyExc_TypeError, "expected a sensor.drovik.Lumet");
    py::reinterpret_steal<py::object>(decode_mac(record->device_mac));  // refuse a MAC that is not UTF-8
    LumetObject& target = lumet_of(lumet);
    reset_lumet(target);
    std::swap(target.record, *record);
    take_pending(target);
    return 0;
  });
}

core::records::LumetRecord* api_record_of(PyObject* lumet) {
  return glue::guarded<core::records::LumetRecord*>(nullptr, [&] {
    if (!is_lumet(lumet)) glue::raise_error(PyExc_TypeError, "expected a sensor.drovik.Lumet");
    LumetObject& record = lumet_of(lumet);
    unfold(record);  // the caller may read the samples too
    return &record.record;
  });
}
// This one has neither guarded nor a type check, so `lumet` must be a Lumet. It gives nullptr with
// no Python error set when samples_of finds a channel that is not a list or an item that is not a
// Sample.
const core::records::ChannelSamples* api_samples_of(PyObject* lumet, core::records::ChannelSamples* scratch) {
  const core::records::ChannelSamples* samples = nullptr;
  return samples_of(lumet_of(lumet), *scratch, samples) ? samples : nullptr;
}

PyObject* api_lumet_from_state(const std::uint8_t* state, std::size_t size) {
  return glue::guarded<PyObject*>(nullptr, [&] { return lumet_from_state_bytes({state, size}); });
}

int api_clear_lumet(PyObject* lumet) {
  return glue::guarded(-1, [&] {
    if (!is_lumet(lumet)) glue::raise_error(PyExc_TypeError, "expected a sensor.drovik.Lumet");
    clear_lumet(lumet_of(lumet));
    return 0;
  });
}

}  // namespace

core::records::RecordStorage& record_storage() {
  // Allocated and never freed, so no static destructor runs on it at exit and a Lumet deallocated
  // late can still give its storage back.
  static core::records::RecordStorage* storage = new core::records::RecordStorage();  // lives as long as the process
  return *storage;
}

namespace {

// Positional, so the entries must keep the order of DrovikApi's fields. The two nullptr are the
// Sample and Lumet types, filled in once the module has built them.
const DrovikApi kApi{
    sensor::glue::api_header<DrovikApi>(kApiVersion),
    nullptr,
    nullptr,
    api_new_sample,
    api_new_lumet,
    api_reset_lumet,
    api_channel_samples,
    api_adopt_record,
    api_record_of,
    api_clear_lumet,
    api_samples_of,
    api_lumet_from_state,
    &record_storage(),
    register_sample_pool,
};

}  // namespace

void add_data_type(py::module_& module) {
  using core::records::DataType;
  const py::object enum_class =
      glue::add_enum<DataType>(module, "DataType", "enum.IntEnum", "Notification data types of the sensor.",
                               {{"NTF_ACC", DataType::NTF_ACC},
                                {"NTF_GYRO", DataType::NTF_GYRO},
                                {"NTF_EULER_DATA", DataType::NTF_EULER_DATA},
                                {"NTF_QUATERNION", DataType::NTF_QUATERNION},
                                {"NTF_GEST", DataType::NTF_GEST},
                                {"NTF_EMG", DataType::NTF_EMG},
                                {"NTF_MAG_ANGLE_DATA", DataType::NTF_MAG_ANGLE_DATA},
                                {"NTF_EEG", DataType::NTF_EEG},
                                {"NTF_ECG", DataType::NTF_ECG},
                                {"NTF_IMPEDANCE", DataType::NTF_IMPEDANCE},
                                {"NTF_IMU", DataType::NTF_IMU},
                                {"NTF_ADS", DataType::NTF_ADS},
                                {"NTF_BRTH", DataType::NTF_BRTH},
                                {"NTF_IMPEDANCE_EXT", DataType::NTF_IMPEDANCE_EXT},
                                {"NTF_SPO2", DataType::NTF_SPO2},
                                {"NTF_PPG", DataType::NTF_PPG}});
  g_data_type_class = enum_class.inc_ref().ptr();  // kept for the process's lifetime, like the members
  // Each value from 0 to 255 that is_data_type accepts gets its member, made once by calling the
  // enum. data_type_value and to_data_type then index this table instead of calling the enum.
  for (int value = 0; value < 256; ++value) {
    if (core::records::is_data_type(value)) g_data_type_members[value] = glue::call(enum_class, value).release().ptr();
  }
}

// Never refuses a value: a stored dataType of 300 comes back as the plain int 300, while a known
// value comes back as its member.
PyObject* data_type_value(std::int64_t value) {
  // Values outside 0..255 skip the table, so a negative or large value never indexes past its end.
  if (value >= 0 && value < 256 && g_data_type_members[value] != nullptr) {
    return Py_NewRef(g_data_type_members[value]);
  }
  return PyLong_FromLongLong(value);
}

py::object to_data_type(std::int64_t value) {
  if (value >= 0 && value < 256 && g_data_type_members[value] != nullptr) {
    return py::reinterpret_borrow<py::object>(g_data_type_members[value]);
  }
  // DataType(value) raises the enum's own ValueError.
  return glue::call(g_data_type_class, value);
}

}  // namespace sensor::drovik

PYBIND11_MODULE(drovik, module) {
  using namespace sensor::drovik;
  sensor::glue::initialize();
  module.doc() = "Decoded sensor data: DataType, Sample and the batch record Lumet.";
  add_data_type(module);
  add_sample_type(module);
  add_lumet_type(module);
  static DrovikApi api = kApi;
  // lumet_type() stays null until add_lumet_type has run, so the types are filled in only after
  // the three add_ calls.
  api.sample_type = sample_type();
  api.lumet_type = lumet_type();
  sensor::glue::publish_api(module, "_C_API", kApiCapsule, api);
}
