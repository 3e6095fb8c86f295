/*
 * Converts between the replay-configuration dict and its binary configuration record, and
 * registers the module functions that do so. Encoding reads each key through lookup, turns values
 * into field values with the rules of config_values, fills a BinReplayConfig and hands it to the
 * core encoder. Decoding checks the record's prefix magic, then picks a decoder by version from
 * the module attribute _CONFIG_DECODERS. That dict is filled only by add_config_codec, so
 * registration must run on the sensor.quillet module before decode_bin_config is called.
 */
#include "config_codec.hpp"

#include "config_values.hpp"
#include "core/recording/record_writer.hpp"
#include "core/recording/replay_config.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/sdk_log.hpp"
#include "python_bytes.hpp"

#include <array>
#include <string>

namespace sensor::quillet {

namespace {

using core::recording::BinDeviceInfo;
using core::recording::BinLumetConfig;
using core::recording::BinReplayConfig;
using core::recording::kConfigSlotCount;
using core::recording::kDeviceInfoKindCount;
using glue::Signature;

// The key prefixes in the index order of channel_counts and sample_rates, used in both directions:
// index 6 gives the keys "AccChannelCount" and "AccSampleRate".
constexpr std::array<const char*, kDeviceInfoKindCount> kKindPrefixes = {
    "Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat"};

constinit glue::Imported g_module{"sensor.quillet"};
constinit glue::Imported g_sorted{"builtins", "sorted"};

// dict.get(key) without a default: a null object when the key is missing. The
// value is owned: converting another value runs the host's code (__str__,
// __bool__, ...), which may take this one out of the map and free it.
py::object lookup(py::handle map, const char* key) {
  // PyDict_GetItemString requires a real dict, so every caller checks PyDict_Check first:
  // encode_config_map, slot_of, and replay_config_of for device_info.
  PyObject* value = PyDict_GetItemString(map.ptr(), key);
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(value);
}

// Only a missing key gives `missing`. A present value that does not convert becomes 0 in
// clamp_to_field: with no chip_type the field is -1, with chip_type None it is 0.
template <typename T>
T clamped_or(py::handle map, const char* key, T missing) {
  const py::object value = lookup(map, key);
  return value ? clamp_to_field<T>(value) : missing;
}

// Unlike the integer fields, a present value that float() refuses raises the host's error. For
// example, "sample_rate": None raises TypeError.
double float_or_zero(py::handle map, const char* key) {
  const py::object value = lookup(map, key);
  return value ? float_of(value) : 0.0;
}

BinDeviceInfo device_info_of(py::handle info) {
  BinDeviceInfo out;
  // A null handle means device_info was missing or falsy, so all device fields stay at their
  // defaults.
  if (!info) return out;
  out.device_name = pack_cstr(lookup(info, "DeviceName"), core::recording::config_layout::kTextSize);
  out.model_name = pack_cstr(lookup(info, "ModelName"), core::recording::config_layout::kTextSize);
  out.hardware_version = pack_cstr(lookup(info, "HardwareVersion"), core::recording::config_layout::kTextSize);
  out.firmware_version = pack_cstr(lookup(info, "FirmwareVersion"), core::recording::config_layout::kTextSize);
  out.mtu_size = clamped_or<std::uint16_t>(info, "MTUSize", 0);
  for (std::size_t i = 0; i < kDeviceInfoKindCount; ++i) {
    // Counts clamp into a byte: an "EegChannelCount" of 300 is stored as 255, and one of -2 as 0.
    out.channel_counts[i] = clamped_or<std::uint8_t>(info, (std::string(kKindPrefixes[i]) + "ChannelCount").c_str(), 0);
  }
  for (std::size_t i = 0; i < kDeviceInfoKindCount; ++i) {
    out.sample_rates[i] = clamped_or<std::uint16_t>(info, (std::string(kKindPrefixes[i]) + "SampleRate").c_str(), 0);
  }
  return out;
}

// The slot number of an entry, or nothing when the entry is to be skipped.
std::optional<std::size_t> slot_of(py::handle entry) {
  // Entries that are not dicts, or whose type_index does not convert, overflows or falls outside
  // [0, kConfigSlotCount), are skipped without an error. Because integer_of is used, "3" and 3.9
  // both select slot 3.
  if (!PyDict_Check(entry.ptr())) return std::nullopt;
  const std::optional<py::int_> index = integer_of(lookup(entry, "type_index"));
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index->ptr(), &overflow);
  if (overflow != 0 || value < 0 || value >= static_cast<long long>(kConfigSlotCount)) return std::nullopt;
  return static_cast<std::size_t>(value);
}

BinLumetConfig slot_config_of(py::handle entry, std::size_t slot) {
  BinLumetConfig out;
  out.sample_rate = float_or_zero(entry, "sample_rate");
  out.k = float_or_zero(entry, "k");
  out.channel_mask = clamped_or<std::uint64_t>(entry, "channel_mask", 0);
  out.data_type = clamped_or<std::int32_t>(entry, "data_type", 0);
  // The slot number is stored instead of the entry's raw value, so a type_index of "3" is written
  // as 3.
  out.type_index = static_cast<std::uint8_t>(slot);
  out.channel_count = clamped_or<std::uint8_t>(entry, "channel_count", 0);
  out.package_index_length = clamped_or<std::uint8_t>(entry, "package_index_length", 0);
  out.resolution_bits = clamped_or<std::uint8_t>(entry, "resolution_bits", 0);
  out.resolution_signed = clamped_or<std::uint8_t>(entry, "resolution_signed", 0);
  out.package_sample_count = clamped_or<std::uint16_t>(entry, "package_sample_count", 0);
  out.min_package_sample_count = clamped_or<std::uint16_t>(entry, "min_package_sample_count", 0);
  return out;
}

BinReplayConfig replay_config_of(py::handle config) {
  BinReplayConfig out;
  py::object info = lookup(config, "device_info");
  // A falsy device_info (None, {}, or absent) is treated as absent. A truthy non-dict raises
  // TypeError before any other field is converted.
  if (!is_set(info)) {
    info = py::object();
  } else if (!PyDict_Check(info.ptr())) {
    glue::raise_error(PyExc_TypeError, "device_info must be a dict, not " + glue::type_name(info));
  }
  // For example, "aabbccddeeff" is stored as "AA:BB:CC:DD:EE:FF". Other text is kept as it is, cut
  // to kDeviceMacSize - 1 bytes.
  out.device_mac =
      pack_cstr(format_mac(lookup(config, "device_mac"), py::str(":")), core::recording::config_layout::kDeviceMacSize);
  // The flags use the value's truth, so the string "0" counts as set and an absent key as unset.
  out.is_universal_stream = is_set(lookup(config, "is_universal_stream"));
  out.is_new_emg = is_set(lookup(config, "is_new_emg"));
  out.is_contain_qat6 = is_set(lookup(config, "is_contain_qat6"));
  out.ppg_model = clamped_or<std::uint8_t>(config, "ppg_model", 0);
  out.chip_type = clamped_or<std::int32_t>(config, "chip_type", -1);
  out.feature_map = clamped_or<std::int64_t>(config, "feature_map", 0);
  out.notify_data_flag = clamped_or<std::int64_t>(config, "notify_data_flag", 0);
  out.device_name = pack_cstr(lookup(config, "device_name"), core::recording::config_layout::kTextSize);
  out.device_info = device_info_of(info);

  const py::object droviks = lookup(config, "droviks");
  if (is_set(droviks)) {
    // A number has no elements: iterating it raises the host's TypeError.
    for (py::handle entry : py::reinterpret_borrow<py::iterable>(droviks)) {
      // Entries may come in any order; when two entries name the same slot, the later one wins.
      // Unnamed slots keep their default configuration.
      if (const std::optional<std::size_t> slot = slot_of(entry)) out.droviks[*slot] = slot_config_of(entry, *slot);
    }
  }
  return out;
}

// Every key is always written, including counts and rates of 0 and empty text.
py::dict device_info_map(const BinDeviceInfo& info) {
  py::dict out;
  out["DeviceName"] = unpack_cstr(info.device_name);
  out["ModelName"] = unpack_cstr(info.model_name);
  out["HardwareVersion"] = unpack_cstr(info.hardware_version);
  out["FirmwareVersion"] = unpack_cstr(info.firmware_version);
  out["MTUSize"] = py::int_(info.mtu_size);
  for (std::size_t i = 0; i < kDeviceInfoKindCount; ++i) {
    out[py::str(std::string(kKindPrefixes[i]) + "ChannelCount")] = py::int_(info.channel_counts[i]);
    out[py::str(std::string(kKindPrefixes[i]) + "SampleRate")] = py::int_(info.sample_rates[i]);
  }
  return out;
}

py::dict slot_map(const BinLumetConfig& slot) {
  py::dict out;
  out["type_index"] = py::int_(slot.type_index);
  out["data_type"] = py::int_(slot.data_type);
  out["sample_rate"] = py::float_(slot.sample_rate);
  out["channel_count"] = py::int_(slot.channel_count);
  out["package_sample_count"] = py::int_(slot.package_sample_count);
  out["min_package_sample_count"] = py::int_(slot.min_package_sample_count);
  out["package_index_length"] = py::int_(slot.package_index_length);
  out["resolution_bits"] = py::int_(slot.resolution_bits);
  out["resolution_signed"] = py::int_(slot.resolution_signed);
  out["channel_mask"] = py::int_(slot.channel_mask);
  out["k"] = py::float_(slot.k);
  return out;
}

py::dict replay_config_map(const BinReplayConfig& config) {
  py::dict out;
  out["version"] = py::int_(config.version);
  out["device_mac"] = unpack_cstr(config.device_mac);
  out["device_name"] = unpack_cstr(config.device_name);
  out["chip_type"] = py::int_(config.chip_type);
  out["is_universal_stream"] = py::bool_(config.is_universal_stream);
  out["feature_map"] = py::int_(config.feature_map);
  out["notify_data_flag"] = py::int_(config.notify_data_flag);
  out["is_new_emg"] = py::bool_(config.is_new_emg);
  out["is_contain_qat6"] = py::bool_(config.is_contain_qat6);
  out["ppg_model"] = py::int_(config.ppg_model);
  out["device_info"] = device_info_map(config.device_info);
  py::list droviks;
  for (const BinLumetConfig& slot : config.droviks) {
    // Only slots for which configured() holds are listed, in slot order, so a round trip orders
    // the entries by type_index.
    if (slot.configured()) droviks.append(slot_map(slot));
  }
  out["droviks"] = droviks;
  return out;
}

ByteView payload_view(py::handle payload) {
  std::optional<ByteView> view = ByteView::of(payload);
  // Any object ByteView::of refuses raises TypeError naming the parameter.
  if (!view) glue::raise_incorrect_type("payload", "bytes", payload);
  return std::move(*view);
}

void warn_unsupported_version(std::uint32_t version, py::handle decoders) {
  // The registered versions as the host prints a sorted list: "[2]".
  const py::str supported = py::str(glue::call(g_sorted.get(), decoders));
  const std::string supported_text = supported.cast<std::string>();
  sdklog::warning(core::recording::kLogTag,
                  "不支持的 bin 配置版本: " + std::to_string(version) + "（当前支持: " + supported_text + "）");
}

py::object encode_bin_config(glue::Arguments<1> arguments) {
  const auto [config] = arguments;
  return encode_config_map(config);
}

py::object decode_bin_config(glue::Arguments<1> arguments) {
  const auto [payload] = arguments;
  return decode_config_payload(payload);
}

py::object decode_bin_config_v2(glue::Arguments<1> arguments) {
  const auto [payload] = arguments;
  const ByteView view = payload_view(payload);
  const std::optional<BinReplayConfig> config = core::recording::decode_config_v2(view.bytes());
  // A payload shorter than kUsedSize gives no config; the error reports both the required length
  // and the actual one.
  if (!config) {
    glue::raise_error(PyExc_ValueError, "a version-2 configuration needs at least " +
                                            std::to_string(core::recording::config_layout::kUsedSize) + " bytes, got " +
                                            std::to_string(view.bytes().size()));
  }
  return replay_config_map(*config);
}

py::object format_mac_function(glue::Arguments<2> arguments) {
  const auto [address, sep] = arguments;
  // An omitted sep means ":"; a given one must be an exact str.
  const py::object separator = sep ? py::object(glue::exact_str(sep, "sep")) : py::object(py::str(":"));
  return format_mac(address, separator);
}

py::object pack_cstr_function(glue::Arguments<2> arguments) {
  const auto [value, size] = arguments;
  const std::int64_t field_size = glue::host_int64(size, "size");
  // A negative size is treated as 0, and pack_cstr gives empty bytes for any size below 2: size -5
  // gives b"".
  const std::string packed = pack_cstr(value, field_size < 0 ? 0 : static_cast<std::size_t>(field_size));
  return py::bytes(packed);
}

py::object unpack_cstr_function(glue::Arguments<1> arguments) {
  const auto [raw] = arguments;
  std::optional<ByteView> view = ByteView::of(raw);
  if (!view) glue::raise_incorrect_type("raw", "bytes", raw);
  const auto bytes = view->bytes();
  return unpack_cstr({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

py::object clamp_int_function(glue::Arguments<3> arguments) {
  const auto [value, lo, hi] = arguments;
  return clamp_int(value, lo, hi);
}

}  // namespace

py::bytes encode_config_map(py::handle config) {
  // The type check comes first, so no key is read from a non-dict.
  if (!PyDict_Check(config.ptr())) glue::raise_incorrect_type("config", "dict", config);
  const core::recording::ConfigPayload payload = core::recording::encode_config(replay_config_of(config));
  return py::bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
}

py::object decode_config_payload(py::handle payload) {
  // None passes through as None; a non-bytes payload raises TypeError in payload_view.
  if (payload.is_none()) return py::none();
  const ByteView view = payload_view(payload);
  const std::optional<core::recording::ConfigPrefix> prefix = core::recording::read_config_prefix(view.bytes());
  // A payload too short for the prefix, or one with another magic, is not a configuration record
  // and gives None instead of an error.
  if (!prefix || prefix->magic != core::recording::kConfigMagic) return py::none();
  // The decoders are read from the module at each call, so a decoder the host adds to
  // _CONFIG_DECODERS is used for its version.
  const py::object decoders = g_module.get().attr("_CONFIG_DECODERS");
  const py::object version = py::int_(prefix->version);
  PyObject* decoder = PyObject_GetItem(decoders.ptr(), version.ptr());
  if (decoder == nullptr) {
    // Only KeyError means an unsupported version; other lookup errors propagate.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    warn_unsupported_version(prefix->version, decoders);
    return py::none();
  }
  // The new reference from PyObject_GetItem is stolen so it is released after the call. The
  // decoder receives the original payload object.
  return glue::call(py::reinterpret_steal<py::object>(decoder), payload);
}

void add_config_codec(py::module_& module) {
  glue::def_function<&encode_bin_config>(module, "encode_bin_config", {"config"},
                                         "The 1024-byte configuration record of a replay-configuration map.");
  glue::def_function<&decode_bin_config>(module, "decode_bin_config", {"payload"},
                                         "The replay-configuration map of a configuration record, or None.");
  glue::def_function<&decode_bin_config_v2>(module, "_decode_bin_config_v2", {"payload"},
                                            "Decodes a version-2 configuration record.");
  glue::def_function<&format_mac_function>(
      module, "format_mac", {"address", "sep=':'"},
      "Twelve hex digits as upper-case pairs joined by sep; other text unchanged.");
  glue::def_function<&pack_cstr_function>(module, "_pack_cstr", {"value", "size"},
                                          "A text field's bytes: UTF-8 cut to size - 1 bytes.");
  glue::def_function<&unpack_cstr_function>(module, "_unpack_cstr", {"raw"},
                                            "A text field's text: the bytes before the first NUL.");
  glue::def_function<&clamp_int_function>(module, "_clamp_int", {"value", "lo", "hi"},
                                          "The value as an integer (0 when it is none), clamped.");
  py::dict decoders;
  // _decode_bin_config_v2 must be registered above before it can be read back here as a module
  // attribute; it is keyed by kConfigVersion.
  decoders[py::int_(core::recording::kConfigVersion)] = module.attr("_decode_bin_config_v2");
  module.attr("_CONFIG_DECODERS") = decoders;
}

}  // namespace sensor::quillet
