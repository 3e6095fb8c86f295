// The stream generator and the decoder core for the simulated sensor and its
// tests. A device is named by its shape ("eeg", "emg", "old_emg", "imu",
// "imu_quat", "motion", "ppg", "ecg_brth"), its stream kind ("plain", "concat",
// "universal") and the template slots it sends (the others stay silent).
// Records are plain tuples, so the truth of a stream and the records decoded
// from what crossed the link compare with ==.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/decoding/decoder_core.hpp"
#include "core/decoding/decode_diagnostics.hpp"
#include "stream_generator.hpp"

namespace py = pybind11;
using namespace sensor;

namespace {

using Bytes = std::vector<std::uint8_t>;

testing::StreamKind stream_kind(const std::string& name) {
  if (name == "plain") return testing::StreamKind::Plain;
  if (name == "concat") return testing::StreamKind::Concatenated;
  if (name == "universal") return testing::StreamKind::Universal;
  throw py::value_error("unknown stream kind: " + name);
}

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

// The shape's device with only `slots` configured (all of them when None).
testing::DeviceConfig device_of(const std::string& shape, const std::string& kind, const std::string& mac,
                                const std::optional<std::vector<int>>& slots) {
  const auto found = shapes().find(shape);
  if (found == shapes().end()) throw py::value_error("unknown device shape: " + shape);
  testing::DeviceConfig device = found->second(stream_kind(kind));
  if (device.kind != stream_kind(kind)) throw py::value_error(shape + " sends only plain streams");
  device.mac = mac;
  for (auto& slot : device.templates) {
    if (slot) slot->device_mac = mac;
  }
  if (slots) {
    for (std::size_t i = 0; i < device.templates.size(); ++i) {
      if (std::find(slots->begin(), slots->end(), static_cast<int>(i)) == slots->end()) device.templates[i].reset();
    }
    if (!device.templates[static_cast<std::size_t>(core::decoding::LumetType::DATA_TYPE_IMPEDANCE)])
      device.settings.impedance_channel_count.reset();
  }
  return device;
}

py::tuple sample_tuple(const core::records::SampleValue& s) {
  return py::make_tuple(s.time_stamp_ms, s.channel_index, s.sample_index, s.raw_data, s.data, s.impedance, s.saturation,
                        s.is_lost);
}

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
    if (found == counts.end()) throw py::value_error("unknown stream fault: " + key);
    *found->second = item.second.cast<int>();
  }
  return f;
}

py::dict generate(const std::string& shape, const std::string& kind, const std::string& mac,
                  const std::optional<std::vector<int>>& slots, int packages_per_type, const py::dict& faults,
                  std::uint32_t seed, int max_notification) {
  if (packages_per_type < 1 || max_notification < 1)
    throw py::value_error("packages and notification size must be > 0");
  const testing::DeviceConfig device = device_of(shape, kind, mac, slots);
  testing::StreamPlan plan;
  plan.packages_per_type = packages_per_type;
  plan.faults = faults_of(faults);
  plan.seed = seed;
  plan.max_notification = max_notification;
  const testing::GeneratedStream stream = testing::generate_stream(device, plan);
  py::list notifications;
  for (const Bytes& n : stream.notifications)
    notifications.append(py::bytes(reinterpret_cast<const char*>(n.data()), n.size()));
  py::list responses;
  for (const Bytes& r : stream.responses)
    responses.append(py::bytes(reinterpret_cast<const char*>(r.data()), r.size()));
  py::dict out;
  out["notifications"] = notifications;
  out["truth"] = records_of(stream.records);
  out["responses"] = responses;
  return out;
}

py::list decode(const std::string& shape, const std::string& kind, const std::string& mac,
                const std::optional<std::vector<int>>& slots, const std::vector<std::string>& notifications) {
  const testing::DeviceConfig device = device_of(shape, kind, mac, slots);
  std::vector<Bytes> items;
  items.reserve(notifications.size());
  for (const std::string& n : notifications) items.emplace_back(n.begin(), n.end());
  core::decoding::SystemWallClock clock;
  core::decoding::DecoderCore decoder(nullptr, &clock);
  device.install(decoder);
  decoder.transferring().store(true);
  const testing::DecodeRun run = testing::decode_stream(decoder, device, items, 1);
  return records_of(run.output.records);
}

py::dict layouts(const std::string& shape, const std::string& kind) {
  const testing::DeviceConfig device = device_of(shape, kind, "00:00:00:00:00:00", std::nullopt);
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
    out[py::int_(i)] = layout;
  }
  return out;
}

// Everything a data context needs to decode the shape's stream: the switches
// the decoder reads and every configuration field of each configured template,
// by the names of the batch record.
py::dict device_config(const std::string& shape, const std::string& kind, const std::string& mac,
                       const std::optional<std::vector<int>>& slots) {
  const testing::DeviceConfig device = device_of(shape, kind, mac, slots);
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

}  // namespace

PYBIND11_MODULE(_sensor_sim_stream, m) {
  m.doc() = "Stream generator with ground truth and the decoder core, for the simulated sensor's tests";
  m.def("shapes", [] {
    std::vector<std::string> names;
    for (const auto& [name, _] : shapes()) names.push_back(name);
    return names;
  });
  m.def("generate", &generate, py::arg("shape"), py::arg("kind"), py::arg("mac"), py::arg("slots"),
        py::arg("packages_per_type"), py::arg("faults"), py::arg("seed"), py::arg("max_notification"));
  m.def("decode", &decode, py::arg("shape"), py::arg("kind"), py::arg("mac"), py::arg("slots"),
        py::arg("notifications"));
  m.def("layouts", &layouts, py::arg("shape"), py::arg("kind"));
  m.def("device_config", &device_config, py::arg("shape"), py::arg("kind"), py::arg("mac"), py::arg("slots"));
}
