// The replay configuration: the map in which a context's decoding
// configuration leaves it (into a recording) and comes back (at replay).
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "modules/velmora/control/configuration.hpp"
#include "modules/velmora/context.hpp"
#include "modules/velmora/context_fields.hpp"
#include "modules/velmora/decoding/config_commits.hpp"
#include "modules/velmora/enums.hpp"
#include "core/data_context/replay_entry.hpp"
#include "core/data_context/replay_layouts.hpp"
#include "core/decoding/package_layouts.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"
#include "modules/velmora/control/template_store.hpp"

namespace sensor::velmora {

namespace {

namespace dc = core::data_context;
using dc::ReplayScalar;

// Looks the name up in the sensor.brisel module on each call.
py::object brisel_member(const char* name) { return glue::import_module("sensor.brisel").attr(name); }

// The DeviceInfo field names, in their order.
std::vector<std::string> device_info_fields() {
  std::vector<std::string> names;
  // A default DeviceInfo is built on each call and its __getstate__ keys give the names, so only
  // fields that appear there are dumped or loaded.
  py::dict state = glue::call_method(glue::call(brisel_member("DeviceInfo")), "__getstate__");
  for (const auto& item : state) names.push_back(item.first.cast<std::string>());
  return names;
}

// One droviks entry for a template; type_index is the template's position in lumets, not its data
// type.
py::dict record_entry(std::size_t type_index, const py::handle& lumet) {
  py::dict entry;
  entry["type_index"] = type_index;
  entry["data_type"] = plain_int(lumet.attr("dataType"));
  entry["sample_rate"] = lumet.attr("sampleRate");
  entry["channel_count"] = lumet.attr("channelCount");
  entry["package_sample_count"] = lumet.attr("packageSampleCount");
  entry["min_package_sample_count"] = lumet.attr("minPackageSampleCount");
  entry["package_index_length"] = lumet.attr("packageIndexLength");
  entry["resolution_bits"] = lumet.attr("resolutionBits");
  entry["resolution_signed"] = lumet.attr("resolutionSigned");
  entry["channel_mask"] = lumet.attr("channelMask");
  entry["k"] = lumet.attr("K");
  return entry;
}

// Sorts a Python value into a ReplayScalar. nullptr (key absent) gives the empty scalar, and bool
// is tested before int because bool is an int subclass. An int beyond long long, such as 2**70,
// becomes other rather than an error, and a str must be valid UTF-8.
ReplayScalar scalar_of(PyObject* value) {
  if (value == nullptr) return {};
  if (PyBool_Check(value)) return ReplayScalar::of_bool(value == Py_True);
  if (PyLong_Check(value)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
    // Any other failure of the conversion propagates as a Python error.
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow != 0 ? ReplayScalar::other() : ReplayScalar::of_int(number);
  }
  if (PyFloat_Check(value)) return ReplayScalar::of_float(PyFloat_AS_DOUBLE(value));
  if (PyUnicode_Check(value)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) {
      PyErr_Clear();  // text that is no valid UTF-8 holds no number either
      return ReplayScalar::other();
    }
    return ReplayScalar::of_text(std::string(text, static_cast<std::size_t>(size)));
  }
  return ReplayScalar::other();
}

// Returns a borrowed reference, valid only while the dict keeps the entry; a missing key gives
// nullptr.
PyObject* lookup(const py::dict& map, const char* key) {
  PyObject* value = PyDict_GetItemString(map.ptr(), key);  // borrowed
  return value;
}

// An integer key of the map: Python ints as they are, the rest through the replay conversions.
py::object integer_value(const py::dict& config, const char* key, std::int64_t fallback) {
  PyObject* value = lookup(config, key);
  if (value == nullptr) return py::int_(fallback);
  // bool is excluded here, so True goes through replay_int like any other value that is not an
  // int.
  if (PyLong_Check(value) && !PyBool_Check(value)) return plain_int(value);
  const auto converted = dc::replay_int(scalar_of(value));
  // Example: "abc" under feature_map raises ValueError naming the key and the repr of the value.
  // Which strings or floats pass is decided by replay_int.
  if (!converted) {
    glue::raise_error(PyExc_ValueError, std::string("replay config value of '") + key +
                                            "' is not an integer: " + py::repr(py::handle(value)).cast<std::string>());
  }
  return py::int_(*converted);
}

// An absent key gives the fallback; a present value gives its Python truth.
bool truth_value(const py::dict& config, const char* key, bool fallback) {
  PyObject* value = lookup(config, key);
  return value == nullptr ? fallback : glue::truth(value);
}

// An absent chip_type passes -1. When BLEChipType rejects the value or integer_value raises, any
// Exception gives BLEChipType.Unknown, while other BaseExceptions pass through.
py::object chip_type_of(const py::dict& config) {
  const py::object chip_type = brisel_member("BLEChipType");
  try {
    return glue::call(chip_type, integer_value(config, "chip_type", -1));
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_Exception)) throw;
    return chip_type.attr("Unknown");
  }
}

// Starts from a default DeviceInfo, which an absent or empty device_info keeps whole. A non-dict
// or a non-str key raises TypeError, names that are not DeviceInfo fields are ignored, and a value
// whose setattr fails is dropped.
py::object device_info_of(const py::dict& config) {
  py::object info = glue::call(brisel_member("DeviceInfo"));
  PyObject* given = lookup(config, "device_info");
  if (given == nullptr || !glue::truth(given)) return info;
  if (!PyDict_Check(given)) {
    glue::raise_error(PyExc_TypeError,
                      std::string("replay config 'device_info' must be a dict, not ") + Py_TYPE(given)->tp_name);
  }
  const std::vector<std::string> names = device_info_fields();
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(given)) {
    if (!PyUnicode_Check(key.ptr())) {
      glue::raise_error(PyExc_TypeError, std::string("replay config 'device_info' keys must be str, not ") +
                                             Py_TYPE(key.ptr())->tp_name);
    }
    const std::string name = key.cast<std::string>();
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    if (PyObject_SetAttr(info.ptr(), key.ptr(), value.ptr()) < 0)
      PyErr_Clear();  // a value the field refuses is skipped
  }
  return info;
}

// Every field goes through scalar_of, so an absent key becomes the empty scalar for
// record_from_entry to judge.
dc::ReplayEntry entry_of(const py::dict& entry) {
  const auto get = [&](const char* key) { return scalar_of(lookup(entry, key)); };
  return {.type_index = get("type_index"),
          .data_type = get("data_type"),
          .sample_rate = get("sample_rate"),
          .channel_count = get("channel_count"),
          .package_sample_count = get("package_sample_count"),
          .min_package_sample_count = get("min_package_sample_count"),
          .package_index_length = get("package_index_length"),
          .resolution_bits = get("resolution_bits"),
          .resolution_signed = get("resolution_signed"),
          .channel_mask = get("channel_mask"),
          .k = get("k")};
}

void load_entry(PyObject* self, py::handle item, const std::string& mac) {
  if (!PyDict_Check(item.ptr())) {
    glue::raise_error(PyExc_TypeError,
                      std::string("replay sensor data entry must be a dict, not ") + Py_TYPE(item.ptr())->tp_name);
  }
  // record_from_entry decides each entry: Skip stores nothing, Fail raises ValueError with its
  // fault text, and Store puts the built record into the slot it names, with the source "replay".
  dc::EntryOutcome outcome = dc::record_from_entry(entry_of(py::reinterpret_borrow<py::dict>(item)), mac);
  switch (outcome.kind) {
    case dc::EntryOutcome::Kind::Skip: return;
    case dc::EntryOutcome::Kind::Fail: glue::raise_error(PyExc_ValueError, outcome.fault);
    case dc::EntryOutcome::Kind::Store:
      store_template(self, static_cast<LumetType>(outcome.slot), std::move(outcome.record), "replay");
  }
}

// Writes each context field from the map in turn, with these defaults for an absent key: 0 for
// feature_map and notify_data_flag, 2 for ppg_model, and the context's own is_universal_stream. A
// raise part-way leaves the earlier fields written.
void load_fields(PyObject* self, const py::dict& config) {
  set_feature_map(self, integer_value(config, "feature_map", 0));
  set_notify_flags(self, integer_value(config, "notify_data_flag", 0));
  set_new_emg(self, truth_value(config, "is_new_emg", false));
  set_contains_qat6(self, truth_value(config, "is_contain_qat6", false));
  set_field(self, "ppgModel", glue::call(ppg_data_modes(), integer_value(config, "ppg_model", 2)));
  set_universal_stream(self, truth_value(config, "is_universal_stream", universal_stream(self)));
  set_field(self, "_chip_type", chip_type_of(config));
  set_field(self, "_device_info", device_info_of(config));

  // An absent or empty droviks stores no templates; the fields above stay loaded either way.
  PyObject* droviks = lookup(config, "droviks");
  if (droviks != nullptr && glue::truth(droviks)) {
    if (!PyList_Check(droviks)) {
      glue::raise_error(PyExc_TypeError,
                        std::string("replay config 'droviks' must be a list, not ") + Py_TYPE(droviks)->tp_name);
    }
    // deviceMac must cast to a str; record_from_entry gets it with every entry.
    const std::string mac = field(self, "deviceMac").cast<std::string>();
    const py::list entries = py::reinterpret_borrow<py::list>(droviks);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Each entry is tried alone: a C++ exception is logged and the loop goes on, while a Python
      // error goes to glue::log_or_rethrow.
      try {
        load_entry(self, entries[i], mac);
      } catch (py::error_already_set& failure) {
        glue::log_or_rethrow(failure, kTag, "Unexpected error loading replay sensor data config");
      } catch (const std::exception&) {
        sdklog::exception(kTag, "Unexpected error loading replay sensor data config");
      }
    }
  }
  // Reached only when nothing above raised; the context then counts as not initing and
  // transferring data.
  set_initing(self, false);
  set_field(self, "_is_data_transfering", py::bool_(true));
}

// The decoder takes the loaded configuration as a whole, with its reorder lists dropped, after the payloads queued
// before it; even one loaded only in part, as a failure left it.
void load(PyObject* self, py::handle config_handle) {
  // A non-dict is refused before staging begins, so nothing is staged or committed.
  if (!PyDict_Check(config_handle.ptr())) glue::raise_incorrect_type("config", "dict", config_handle);
  const py::dict config = py::reinterpret_borrow<py::dict>(config_handle);
  begin_config_staging(self);
  try {
    load_fields(self, config);
  } catch (...) {
    // The commit runs through glue::try_step here, and staging is closed before the error is
    // rethrown.
    glue::try_step([&] { commit_config(self, true); });
    end_config_staging(self);
    throw;
  }
  commit_config(self, true);
  end_config_staging(self);
}

// EEG + ECG + EMG channel counts of the map's device information, which impedance packages are read by; a
// count that is absent is the field's default, 0; one that is no integer leaves the sum unknown.
std::optional<std::int64_t> impedance_channels(const py::dict& config) {
  // Example: device_info {"EegChannelCount": 8, "EmgChannelCount": 4} sums to 12. An absent or
  // non-dict device_info gives 0. True, a float, a negative count or one above 1 << 20 gives
  // nullopt.
  PyObject* info = lookup(config, "device_info");
  if (info == nullptr || !PyDict_Check(info)) return std::int64_t{0};
  std::int64_t total = 0;
  for (const char* name : {"EegChannelCount", "EcgChannelCount", "EmgChannelCount"}) {
    PyObject* value = PyDict_GetItemString(info, name);  // borrowed
    if (value == nullptr) continue;
    if (!PyLong_Check(value) || PyBool_Check(value)) return std::nullopt;
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || count < 0 || count > 1 << 20) return std::nullopt;
    total += count;
  }
  return total;
}

// The first value of `config` that decoding cannot honour, or None.
py::object config_fault(py::handle config_handle) {
  // Checks without touching the context. The header takes the same keys and defaults as load,
  // droviks must be a list of dicts, and replay_config_fault judges the rest. A non-integer
  // feature_map or ppg_model raises ValueError from integer_value rather than returning a fault,
  // while a bad droviks shape returns its own text.
  if (!PyDict_Check(config_handle.ptr())) glue::raise_incorrect_type("config", "dict", config_handle);
  const py::dict config = py::reinterpret_borrow<py::dict>(config_handle);
  dc::ReplayHeader header;
  header.feature_map = integer_value(config, "feature_map", 0).cast<std::int64_t>();
  header.ppg_model = integer_value(config, "ppg_model", 2).cast<std::int64_t>();
  header.impedance_channels = impedance_channels(config);
  header.contains_qat6 = truth_value(config, "is_contain_qat6", false);
  std::vector<dc::ReplayEntry> entries;
  PyObject* droviks = lookup(config, "droviks");
  if (droviks != nullptr && glue::truth(droviks)) {
    if (!PyList_Check(droviks)) return py::str(std::string("droviks is a ") + Py_TYPE(droviks)->tp_name + ", no list");
    for (const py::handle item : py::reinterpret_borrow<py::list>(droviks)) {
      if (!PyDict_Check(item.ptr()))
        return py::str(std::string("a droviks entry is a ") + Py_TYPE(item.ptr())->tp_name);
      entries.push_back(entry_of(py::reinterpret_borrow<py::dict>(item)));
    }
  }
  const auto fault = dc::replay_config_fault(header, entries);
  return fault ? py::object(py::str(*fault)) : py::object(py::none());
}

// The first data type whose every package since its configuration was one its layout could not take, as the
// reason, or None.
py::object unfit_layout(PyObject* self) {
  // The decoder is locked with the GIL released, so nothing inside the lambda touches Python; the
  // reason becomes a str only after the GIL is back. Slots are checked in index order, each
  // against the type kSlotLayouts gives for that index.
  ContextState& state = state_of(self);
  const std::optional<std::string> unfit = glue::without_gil([&]() -> std::optional<std::string> {
    auto locked = state.decoder.lock();
    for (std::size_t i = 0; i < kTemplateCount; ++i) {
      const auto& slot = locked->slot(static_cast<LumetType>(i));
      if (auto reason = slot.fit.unfit(core::decoding::code(core::decoding::kSlotLayouts[i].type))) return reason;
    }
    return std::nullopt;
  });
  return unfit ? py::object(py::str(*unfit)) : py::object(py::none());
}

}  // namespace

// Builds the map that load_replay_config and _replay_config_fault read, with the same keys.
py::dict dump_replay_config(PyObject* self) {
  const py::object info = field(self, "_device_info");
  py::list droviks;
  const py::object lumets = field(self, "lumets");
  // type_index counts every slot, kept or not: with only slots 0 and 2 configured, the entries
  // carry 0 and 2.
  std::size_t type_index = 0;
  for (const py::handle lumet : lumets) {
    // A template is dumped only when both packageSampleCount and channelCount are above 0.
    if (py::int_(lumet.attr("packageSampleCount")) > py::int_(0) &&
        py::int_(lumet.attr("channelCount")) > py::int_(0)) {
      droviks.append(record_entry(type_index, lumet));
    }
    ++type_index;
  }
  py::dict info_map;
  // With no DeviceInfo the map is left empty, which device_info_of loads as a default DeviceInfo.
  if (!info.is_none()) {
    for (const std::string& name : device_info_fields()) info_map[py::str(name)] = info.attr(name.c_str());
  }
  py::dict config;
  config["version"] = 1;
  config["device_mac"] = field(self, "deviceMac");
  config["device_name"] = info.is_none() ? py::object(py::str("")) : info.attr("DeviceName");
  const py::object chip_type = field(self, "_chip_type");  // a plain Enum: its value is the number
  config["chip_type"] = plain_int(py::hasattr(chip_type, "value") ? chip_type.attr("value") : chip_type);
  config["is_universal_stream"] = py::bool_(universal_stream(self));
  config["feature_map"] = plain_int(feature_map(self));
  config["notify_data_flag"] = plain_int(notify_flags(self));
  config["is_new_emg"] = py::bool_(new_emg(self));
  config["is_contain_qat6"] = py::bool_(contains_qat6(self));
  config["ppg_model"] = plain_int(field(self, "ppgModel"));
  config["device_info"] = info_map;
  config["droviks"] = droviks;
  return config;
}

namespace {

py::object method_dump_replay_config(PyObject* self, glue::Arguments<0>) { return dump_replay_config(self); }

}  // namespace

// Returns None; errors from load pass to the caller.
py::object method_load_replay_config(PyObject* self, glue::Arguments<1> arguments) {
  const auto [config] = arguments;
  load(self, config);
  return py::none();
}

// Uses no context, only the given map.
py::object method_replay_config_fault(PyObject*, glue::Arguments<1> arguments) {
  const auto [config] = arguments;
  return config_fault(config);
}

py::object method_unfit_layout(PyObject* self, glue::Arguments<0>) { return unfit_layout(self); }

// Adds the four replay methods to the context's method table.
void add_replay_config_methods(std::vector<PyMethodDef>& table) {
  table.push_back(
      glue::declare_method<&method_dump_replay_config>("dump_replay_config", "The decoding configuration as a map."));
  table.push_back(glue::declare_method<&method_load_replay_config>("load_replay_config", {"config"},
                                                                   "Restores a dumped configuration."));
  table.push_back(glue::declare_method<&method_replay_config_fault>(
      "_replay_config_fault", {"config"}, "The first value of config that decoding cannot honour, or None."));
  table.push_back(glue::declare_method<&method_unfit_layout>(
      "_unfit_layout", "Why no package of a configured data type fitted its layout, or None."));
}

}  // namespace sensor::velmora
