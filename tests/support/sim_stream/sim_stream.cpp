// The stream generator and the decoder core for the simulated sensor and its
// tests. A device is named by its shape ("eeg", "emg", "old_emg", "imu",
// "imu_quat", "motion", "ppg", "ecg_brth"), its stream kind ("plain", "concat",
// "universal"), the template slots it sends (the others stay silent) and the
// layout changes its configuration makes ({slot: {"rate": Hz,
// "samples_per_package": n, "samples_per_record": n, "channels": n}}).
// Records are plain tuples, so the truth of a stream and the records decoded
// from what crossed the link compare with ==.
// A live stream is read in slices of bounded size, so no call holds the GIL
// for long.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/decoding/decoder_core.hpp"
#include "core/decoding/decode_diagnostics.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/runtime.hpp"
#include "pyglue/arguments.hpp"
#include "stream_generator.hpp"

namespace py = pybind11;
using namespace sensor;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Any name other than these three, the empty string included, raises ValueError naming it;
// `device_of` calls this twice, so a bad kind fails before any device is built.
testing::StreamKind stream_kind(const std::string& name) {
  if (name == "plain") return testing::StreamKind::Plain;
  if (name == "concat") return testing::StreamKind::Concatenated;
  if (name == "universal") return testing::StreamKind::Universal;
  throw py::value_error("unknown stream kind: " + name);
}

// The table is built once, on the first call. Because std::map orders its keys, the module's
// `shapes()` lists the names alphabetically. Most factories get the stream kind as given;
// "old_emg" ignores it, and the two IMU entries pass a flag that differs only between them.
const std::map<std::string, std::function<testing::DeviceConfig(testing::StreamKind)>>& shapes() {
  static const std::map<std::string, std::function<testing::DeviceConfig(testing::StreamKind)>> table = {
      {"eeg", testing::eeg_device},
      {"emg", testing::emg_device},
      {"old_emg", [](testing::StreamKind) { return testing::old_emg_device(); }},
      {"imu", [](testing::StreamKind kind) { return testing::imu_device(kind, false); }},
      {"imu_quat", [](testing::StreamKind kind) { return testing::imu_device(kind, true); }},
      {"motion", testing::motion_device},
      {"ppg", testing::ppg_device},
      {"ecg_brth", testing::ecg_brth_device},
  };
  return table;
}

using Layouts = std::map<int, std::map<std::string, double>>;

// A slot's rate and samples per package as a configuration sets them.
void change_layouts(testing::DeviceConfig& device, const Layouts& layouts) {
  // Each slot must index a configured template, or nothing on it is changed and ValueError is
  // raised. Fields are applied in name order, so those before a bad field are already set. That
  // does not leak out, because `device_of` drops its local device on the throw.
  for (const auto& [slot, fields] : layouts) {
    if (slot < 0 || slot >= static_cast<int>(device.templates.size()) || !device.templates[slot])
      throw py::value_error("no template slot " + std::to_string(slot) + " to change");
    for (const auto& [name, value] : fields) {
      // NaN and infinities fail `isfinite`, and zero or negative rates fail the first test; all of
      // them fall through to the error.
      if (name == "rate" && value > 0.0 && std::isfinite(value)) {
        device.templates[slot]->sample_rate = value;
      } else if (name == "samples_per_package" && value >= 1.0 && value <= 255.0 && value == std::floor(value)) {
        // Package counts must be whole numbers from 1 to 255: 10.0 is accepted, while 2.5 fails
        // the floor test and 0 fails the lower bound.
        device.templates[slot]->package_sample_count = static_cast<std::int64_t>(value);
      } else if (name == "samples_per_record" && value >= 1.0 && value <= 65535.0 && value == std::floor(value)) {
        // "samples_per_record" sets the minimum package sample count, a whole number from 1 to
        // 65535.
        device.templates[slot]->min_package_sample_count = static_cast<std::int64_t>(value);
      } else if (name == "channels" && value >= static_cast<double>(device.templates[slot]->channel_count) &&
                 value <= 64.0 && value == std::floor(value)) {  // more channels only: every one it sends stays
        // The channel count may only grow, up to 64. A template with 4 channels accepts 4 through
        // 64 and rejects 3.
        device.templates[slot]->channel_count = static_cast<std::int64_t>(value);
      } else {
        // `std::to_string` prints the value with six decimals, so 2.5 shows as "2.500000" in the
        // message.
        throw py::value_error("bad layout change " + name + "=" + std::to_string(value));
      }
    }
  }
}

// The template slots that one package carries together: selecting one selects them all.
std::vector<int> carried_together(const testing::DeviceConfig& device, int slot) {
  using enum core::decoding::LumetType;
  // These are the indices of the four IMU template slots, taken from the enum values.
  const std::vector<int> imu = {static_cast<int>(DATA_TYPE_ACC), static_cast<int>(DATA_TYPE_GYRO),
                                static_cast<int>(DATA_TYPE_QUATERNION), static_cast<int>(DATA_TYPE_EULER)};
  // Only when the feature map has the combined-IMU bit do the four IMU slots travel in one
  // package.
  const bool combined =
      core::decoding::has_feature(device.settings.feature_map, core::decoding::FeatureMaps::KRV_FEAT_IMU);
  // With the bit set, asking for the acceleration slot returns all four IMU slots; without it, or
  // for any other slot, only the slot asked for is returned.
  if (combined && std::find(imu.begin(), imu.end(), slot) != imu.end()) return imu;
  return {slot};
}

// The shape's device with only `slots` configured (all of them when None).
testing::DeviceConfig device_of(const std::string& shape, const std::string& kind, const std::string& mac,
                                const std::optional<std::vector<int>>& slots, const Layouts& layouts = {}) {
  const auto found = shapes().find(shape);
  if (found == shapes().end()) throw py::value_error("unknown device shape: " + shape);
  // The factory may build another kind than the one asked for; "old_emg" ignores its argument, for
  // instance.
  testing::DeviceConfig device = found->second(stream_kind(kind));
  // A mismatch between the built kind and the requested one is rejected here rather than producing
  // a stream of the wrong kind.
  if (device.kind != stream_kind(kind)) throw py::value_error(shape + " sends only plain streams");
  device.mac = mac;
  // The MAC goes into every configured template as well as the device, so each decoded record
  // carries it.
  for (auto& slot : device.templates) {
    if (slot) slot->device_mac = mac;
  }
  // Layouts are changed before slots are dropped, so a change may name any slot the shape
  // configures, even one that `slots` later removes.
  change_layouts(device, layouts);
  // None keeps every template, while an empty list clears all of them.
  if (slots) {
    std::vector<int> kept;
    for (int slot : *slots) {
      // `kept` may hold duplicates and numbers past the template count. Only membership is tested
      // below, so neither has an effect.
      for (int together : carried_together(device, slot)) kept.push_back(together);
    }
    for (std::size_t i = 0; i < device.templates.size(); ++i) {
      if (std::find(kept.begin(), kept.end(), static_cast<int>(i)) == kept.end()) device.templates[i].reset();
    }
    // Once the impedance template is gone, the impedance channel count is cleared too, and
    // `device_config` then reports None for it.
    if (!device.templates[static_cast<std::size_t>(core::decoding::LumetType::DATA_TYPE_IMPEDANCE)])
      device.settings.impedance_channel_count.reset();
  }
  return device;
}

// The tuple order is time stamp, channel, sample index, raw value, value, impedance, saturation
// and lost flag.
py::tuple sample_tuple(const core::records::SampleValue& s) {
  return py::make_tuple(s.time_stamp_ms, s.channel_index, s.sample_index, s.raw_data, s.data, s.impedance, s.saturation,
                        s.is_lost);
}

// Records are flattened slot by slot, in generation order within each slot. Each record becomes a
// tuple of slot, data type, MAC, rate, channel count, minimum package sample count, lost package
// count and a tuple of channels, each channel being a tuple of sample tuples.
py::list records_of(const std::array<std::vector<testing::ExpectedRecord>, core::decoding::kTemplateCount>& per_slot) {
  py::list out;
  for (const auto& records : per_slot) {
    for (const testing::ExpectedRecord& r : records) {
      py::list channels;
      for (const auto& channel : r.channels) {
        py::list samples;
        for (const auto& sample : channel) samples.append(sample_tuple(sample));
        channels.append(py::tuple(samples));
      }
      out.append(py::make_tuple(static_cast<int>(r.slot), r.data_type, r.device_mac, r.sample_rate, r.channel_count,
                                r.min_package_sample_count, r.lost_package_count, py::tuple(channels)));
    }
  }
  return out;
}

testing::Faults faults_of(const py::dict& spec) {
  // Counts the spec leaves out keep their `Faults` defaults; only `start_near_wrap` is forced off
  // unless the spec sets it.
  testing::Faults f;
  f.start_near_wrap = false;
  const std::map<std::string, int*> counts = {{"small_losses", &f.small_losses}, {"large_losses", &f.large_losses},
                                              {"reorders", &f.reorders},         {"duplicates", &f.duplicates},
                                              {"index_resets", &f.index_resets}, {"wrong_lengths", &f.wrong_lengths},
                                              {"bad_checks", &f.bad_checks},     {"junk", &f.junk},
                                              {"responses", &f.responses}};
  for (auto item : spec) {
    const auto key = item.first.cast<std::string>();
    if (key == "start_near_wrap") {
      f.start_near_wrap = item.second.cast<bool>();
      continue;
    }
    const auto found = counts.find(key);
    // An unknown key raises ValueError. A value that cannot be cast to int (or bool, for
    // `start_near_wrap`) makes pybind11 raise a cast error.
    if (found == counts.end()) throw py::value_error("unknown stream fault: " + key);
    *found->second = item.second.cast<int>();
  }
  return f;
}

py::dict generate(const std::string& shape, const std::string& kind, const std::string& mac,
                  const std::optional<std::vector<int>>& slots, int packages_per_type, const py::dict& faults,
                  std::uint32_t seed, int max_notification, const Layouts& layouts, bool truth) {
  // Zero or negative package counts and notification sizes are refused before any generation work
  // starts.
  if (packages_per_type < 1 || max_notification < 1)
    throw py::value_error("packages and notification size must be > 0");
  const testing::DeviceConfig device = device_of(shape, kind, mac, slots, layouts);
  testing::StreamPlan plan;
  plan.packages_per_type = packages_per_type;
  plan.faults = faults_of(faults);
  plan.seed = seed;
  plan.max_notification = max_notification;
  const testing::GeneratedStream stream = testing::generate_stream(device, plan);
  py::list notifications;
  // Each notification is copied into a new Python bytes object in the order it was generated;
  // responses are copied the same way below.
  for (const Bytes& n : stream.notifications)
    notifications.append(py::bytes(reinterpret_cast<const char*>(n.data()), n.size()));
  py::list responses;
  for (const Bytes& r : stream.responses)
    responses.append(py::bytes(reinterpret_cast<const char*>(r.data()), r.size()));
  py::dict out;
  out["notifications"] = notifications;
  // A long stream's truth is millions of Python objects: a caller that only feeds the stream skips them.
  out["truth"] = truth ? py::object(records_of(stream.records)) : py::none();
  out["responses"] = responses;
  return out;
}

// The device is rebuilt from the same arguments as `generate`, so passing identical arguments
// decodes the stream with the configuration it was made for. The records come back in `records_of`
// form and can be compared with the truth directly.
py::list decode(const std::string& shape, const std::string& kind, const std::string& mac,
                const std::optional<std::vector<int>>& slots, const std::vector<std::string>& notifications,
                const Layouts& layouts) {
  const testing::DeviceConfig device = device_of(shape, kind, mac, slots, layouts);
  std::vector<Bytes> items;
  items.reserve(notifications.size());
  // Each notification arrives as a `std::string` and is copied byte for byte.
  for (const std::string& n : notifications) items.emplace_back(n.begin(), n.end());
  core::decoding::SystemWallClock clock;
  // The decoder is given no first argument and reads the system wall clock.
  core::decoding::DecoderCore decoder(nullptr, &clock);
  device.install(decoder);
  // The transferring flag is raised after the configuration is installed and before any bytes are
  // fed in.
  decoder.transferring().store(true);
  const testing::DecodeRun run = testing::decode_stream(decoder, device, items, 1);
  return records_of(run.output.records);
}

py::dict layouts(const std::string& shape, const std::string& kind, const Layouts& changes) {
  // A placeholder MAC is used and every template is kept, so only the layout changes affect what
  // is reported.
  const testing::DeviceConfig device = device_of(shape, kind, "00:00:00:00:00:00", std::nullopt, changes);
  const std::map<int, std::size_t> sizes = testing::package_sizes(device);
  py::dict out;
  for (std::size_t i = 0; i < device.templates.size(); ++i) {
    const auto& t = device.templates[i];
    if (!t) continue;
    py::dict layout;
    layout["data_type"] = t->data_type;
    layout["rate"] = t->sample_rate;
    layout["channels"] = t->channel_count;
    layout["mask"] = t->channel_mask;
    layout["bits"] = t->resolution_bits;
    layout["samples_per_package"] = t->package_sample_count;
    layout["k"] = t->k;
    const auto size = sizes.find(static_cast<int>(i));
    // Both branches are wrapped in `py::object` so the conditional has one type. A slot missing
    // from `package_sizes` reports None.
    layout["package_size"] = size == sizes.end() ? py::object(py::none()) : py::object(py::int_(size->second));
    out[py::int_(i)] = layout;
  }
  return out;
}

// Everything a data context needs to decode the shape's stream: the switches
// the decoder reads and every configuration field of each configured template,
// by the names of the batch record.
py::dict device_config(const std::string& shape, const std::string& kind, const std::string& mac,
                       const std::optional<std::vector<int>>& slots, const Layouts& layouts) {
  // The keys use the batch record's camelCase names rather than this file's snake_case ones.
  const testing::DeviceConfig device = device_of(shape, kind, mac, slots, layouts);
  py::dict out;
  out["featureMap"] = device.settings.feature_map;
  out["ppg_switch_on"] = device.settings.ppg_switch_on;
  out["spo2_switch_on"] = device.settings.spo2_switch_on;
  out["isContainQAT6"] = device.settings.contains_qat6;
  out["impedance_channel_count"] = device.settings.impedance_channel_count
                                       ? py::object(py::int_(*device.settings.impedance_channel_count))
                                       : py::object(py::none());
  py::dict templates;
  for (std::size_t i = 0; i < device.templates.size(); ++i) {
    const auto& t = device.templates[i];
    if (!t) continue;
    py::dict fields;
    fields["deviceMac"] = t->device_mac;
    fields["dataType"] = t->data_type;
    fields["sampleRate"] = t->sample_rate;
    fields["channelCount"] = t->channel_count;
    fields["packageSampleCount"] = t->package_sample_count;
    fields["packageIndexLength"] = t->package_index_length;
    fields["resolutionBits"] = t->resolution_bits;
    fields["resolutionSigned"] = t->resolution_signed;
    fields["channelMask"] = t->channel_mask;
    fields["minPackageSampleCount"] = t->min_package_sample_count;
    fields["K"] = t->k;
    templates[py::int_(i)] = fields;
  }
  out["templates"] = templates;
  return out;
}

// ---------------------------------------------------------------- live streams

PyTypeObject* g_live_type = nullptr;

// `self` is always a LiveStream instance here, since these functions are reached only through that
// type's method table.
testing::LiveStream& live_of(PyObject* self) { return glue::value_of<testing::LiveStream>(self); }

constexpr const char* kAdvanceParameters[] = {"until", "limit"};
// `kLargestSlice` caps how many pieces one `advance` call converts while holding the GIL.
constexpr std::size_t kLargestSlice = 4096;

// Both arguments bind positionally or by keyword. `until` is taken as a float, so infinity passes
// but NaN is refused; `limit` must lie in 1..4096.
py::object live_advance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [until_arg, limit_arg] =
      glue::bind_arguments<2>(glue::Signature{"advance", kAdvanceParameters, 2}, args, nargs, kwnames);
  const double until = glue::host_float(until_arg, "until");
  const std::int64_t limit = glue::host_int64(limit_arg, "limit");
  if (std::isnan(until)) throw py::value_error("until must be a number");
  if (limit < 1 || limit > static_cast<std::int64_t>(kLargestSlice))
    throw py::value_error("limit must be in 1.." + std::to_string(kLargestSlice));
  std::vector<testing::LiveStream::Piece> pieces;
  // `advance` appends the due pieces to `pieces`; each one becomes a (due, bytes) tuple.
  live_of(self).advance(until, static_cast<std::size_t>(limit), pieces);
  py::list out;
  for (const auto& piece : pieces) {
    out.append(
        py::make_tuple(piece.due, py::bytes(reinterpret_cast<const char*>(piece.bytes.data()), piece.bytes.size())));
  }
  return out;
}

py::object live_finish(PyObject* self) {
  live_of(self).finish();
  return py::none();
}

constexpr const char* kTakeParameters[] = {"most_samples"};

// Zero and negative limits are refused, so every call can return records when any are ready.
py::object live_take_records(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [most] =
      glue::bind_arguments<1>(glue::Signature{"take_records", kTakeParameters, 1}, args, nargs, kwnames);
  const std::int64_t most_samples = glue::host_int64(most, "most_samples");
  if (most_samples < 1) throw py::value_error("most_samples must be > 0");
  return records_of(live_of(self).take_records(static_cast<std::size_t>(most_samples)));
}

py::object live_records_left(PyObject* self) { return py::int_(live_of(self).records_left()); }
py::object live_records_dropped(PyObject* self) { return py::int_(live_of(self).records_dropped()); }

py::object live_next_indices(PyObject* self) {
  py::dict out;
  // The dict maps the carrying slot to the index of its next package.
  for (const auto& [slot, index] : live_of(self).next_indices()) out[py::int_(slot)] = index;
  return out;
}

// The table ends with the all-null entry CPython requires; `kRefusePickling` adds the entry that
// refuses pickling.
PyMethodDef kLiveMethods[] = {
    glue::method<&live_advance>("advance",
                                "advance($self, until, limit)\n--\n\nThe pieces due by `until` seconds of stream "
                                "time, at most `limit` of them: a list of (due, bytes)."),
    glue::method<&live_finish>("finish",
                               "finish($self)\n--\n\nNothing more is sent: the records of what was sent "
                               "complete."),
    glue::method<&live_take_records>("take_records",
                                     "take_records($self, most_samples)\n--\n\nThe records completed and not yet "
                                     "taken, up to about `most_samples` samples."),
    glue::method<&live_records_left>("records_left", "records_left($self)\n--\n\nRecords not yet taken."),
    glue::method<&live_records_dropped>("records_dropped",
                                        "records_dropped($self)\n--\n\nRecords dropped for the bound on what "
                                        "is held."),
    glue::method<&live_next_indices>("next_indices",
                                     "next_indices($self)\n--\n\nThe index each type's next package carries, by "
                                     "the slot that carries it."),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

// The dealloc slot destroys the owned LiveStream together with its Python object.
PyType_Slot kLiveSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<testing::LiveStream>)},
    {Py_tp_methods, kLiveMethods},
    {Py_tp_members, glue::native_members<testing::LiveStream>},
    {Py_tp_doc, const_cast<char*>("A generated stream without end, read in slices, with its truth.")},
    {0, nullptr},
};

// The instance size is that of the native wrapper. `DISALLOW_INSTANTIATION` stops Python from
// calling LiveStream() directly, so instances come only from `live_stream`.
PyType_Spec kLiveSpec = {"_sensor_sim_stream.LiveStream", sizeof(glue::NativeObject<testing::LiveStream>), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kLiveSlots};

py::object live_stream(const std::string& shape, const std::string& kind, const std::string& mac,
                       const std::vector<int>& slots, const Layouts& layouts, const py::dict& faults,
                       std::uint32_t seed, int fault_window, const std::map<int, std::int64_t>& first_indices,
                       std::size_t kept_samples) {
  // Unlike `generate`, a window of 0 is allowed; it is passed on as the per-type package count of
  // the plan.
  if (fault_window < 0) throw py::value_error("fault_window must be >= 0");
  testing::StreamPlan plan;
  plan.live = true;
  plan.packages_per_type = fault_window;
  plan.faults = faults_of(faults);
  plan.seed = seed;
  plan.first_indices = first_indices;
  plan.kept_samples = kept_samples;
  // `slots` is a list here, not an optional, so None is refused by pybind11 before this point. The
  // stream's ownership moves into the new Python object.
  auto stream = std::make_unique<testing::LiveStream>(device_of(shape, kind, mac, slots, layouts), plan);
  return glue::make_native(reinterpret_cast<PyObject*>(g_live_type), std::move(stream));
}

}  // namespace

PYBIND11_MODULE(_sensor_sim_stream, m) {
  // `initialize` runs before any function or type is registered.
  glue::initialize();
  m.doc() = "Stream generator with ground truth and the decoder core, for the simulated sensor's tests";
  // Names come back sorted, following the map's order.
  m.def("shapes", [] {
    std::vector<std::string> names;
    for (const auto& [name, _] : shapes()) names.push_back(name);
    return names;
  });
  m.def("generate", &generate, py::arg("shape"), py::arg("kind"), py::arg("mac"), py::arg("slots"),
        py::arg("packages_per_type"), py::arg("faults"), py::arg("seed"), py::arg("max_notification"),
        py::arg("layouts") = Layouts{}, py::arg("truth") = true);
  m.def("decode", &decode, py::arg("shape"), py::arg("kind"), py::arg("mac"), py::arg("slots"),
        py::arg("notifications"), py::arg("layouts") = Layouts{});
  m.def("layouts", &layouts, py::arg("shape"), py::arg("kind"), py::arg("layouts") = Layouts{});
  m.def("device_config", &device_config, py::arg("shape"), py::arg("kind"), py::arg("mac"), py::arg("slots"),
        py::arg("layouts") = Layouts{});
  // `release()` keeps the module's new reference, so `g_live_type` stays valid for the life of the
  // process. It must be set before `live_stream` can be called, which is why it comes first.
  g_live_type = reinterpret_cast<PyTypeObject*>(glue::add_type(m, kLiveSpec, "LiveStream").release().ptr());
  m.def("live_stream", &live_stream, py::arg("shape"), py::arg("kind"), py::arg("mac"), py::arg("slots"),
        py::arg("layouts"), py::arg("faults"), py::arg("seed"), py::arg("fault_window"), py::arg("first_indices"),
        py::arg("kept_samples"));
}
