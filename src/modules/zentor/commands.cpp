// The device operations, one coroutine each: the arguments are checked before
// anything is sent, the reply is decoded on the caller's loop, and the
// statuses that an operation maps to None or False do not count as failures.
#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "errors.hpp"
#include "exchange.hpp"
#include "link.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/sdk_log.hpp"
#include "records.hpp"
#include "recording.hpp"
#include "zentor_type.hpp"

namespace sensor::zentor {

namespace {

using dp::Kind;
using dp::Op;
using dp::Status;
using Convert = std::function<py::object(const dp::ResponseData&)>;

// `value` as the host converts it to int, within 0..max; ValueError otherwise.
std::uint64_t in_range(py::handle value, const char* name, std::uint64_t max) {
  // The value is first converted the way the host converts it to int. It is then checked as a
  // signed 64-bit number. For example, -1 with max 3 fails the first test and reaches the
  // ValueError "value must be in 0..3, got -1".
  const py::int_ number = glue::host_int(value, name);
  int overflow = 0;
  const long long signed_value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow == 0 && signed_value >= 0 && static_cast<std::uint64_t>(signed_value) <= max) {
    return static_cast<std::uint64_t>(signed_value);
  }
  // The unsigned read is tried only when the full uint64 range is allowed and the number
  // overflowed upward, as with 2**64-1 for channel_mask. A negative overflow, or any narrower max,
  // goes straight to the ValueError.
  if (overflow > 0 && max == std::numeric_limits<std::uint64_t>::max()) {
    const unsigned long long wide = PyLong_AsUnsignedLongLong(number.ptr());
    // An all-ones result is also the error sentinel of PyLong_AsUnsignedLongLong, so
    // PyErr_Occurred tells a real 2**64-1 from a failure. The Python error of a failure such as
    // 2**64 is cleared, so that the ValueError below replaces it.
    if (!(wide == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return wide;
    PyErr_Clear();
  }
  glue::raise_error(PyExc_ValueError, std::string(name) + " must be in 0.." + std::to_string(max) + ", got " +
                                          py::repr(number).cast<std::string>());
}

template <typename T>
T field_in_range(py::handle record, const char* name) {
  // The field's own type gives the limit, and its attribute name serves both for the lookup and
  // for the message. A resolution of 300 read as uint8 fails with "resolution must be in 0..255,
  // got 300".
  return static_cast<T>(in_range(record.attr(name), name, std::numeric_limits<T>::max()));
}

// This is the one body behind every operation. It awaits the reply to the encoded command on the
// caller's loop and decodes it. A non-Ok status listed in `mapped` yields `mapped_value` in place
// of converted data.
glue::Coro run(StatePtr state, Op op, Encoder encode, Convert convert, std::vector<Status> mapped,
               py::object mapped_value) {
  const py::object reply = co_await command_reply(state, op, std::move(encode));
  const dp::Response response = decode_reply(*state, op, reply);
  if (response.status != Status::Ok) {
    if (std::find(mapped.begin(), mapped.end(), response.status) != mapped.end()) co_return mapped_value;
    // Any other non-Ok status is passed to raise_status with the operation, and convert is reached
    // only after it.
    raise_status(*state, op, response.status);
  }
  co_return convert(response.data);
}

py::object start(PyObject* self, const char* name, Op op, Encoder encode, Convert convert,
                 std::vector<Status> mapped = {}, py::object mapped_value = py::none()) {
  // The coroutine is named "Zentor." plus the method name. By default `mapped` is empty, so every
  // non-Ok status goes to raise_status, and `mapped_value` is None.
  return run(state_of(self), op, std::move(encode), std::move(convert), std::move(mapped), std::move(mapped_value))
      .named(std::string("Zentor.") + name)
      .to_python();
}

// These are the converters for replies whose data is not read: setters return None, or True when
// their docstring promises a boolean.
py::object nothing(const dp::ResponseData&) { return py::none(); }
py::object yes(const dp::ResponseData&) { return py::bool_(true); }

// ---------------------------------------------------------------- getters

template <dp::InfoField Field>
py::object get_info(PyObject* self) {
  // This array is indexed by the InfoField value cast to int, so it must keep the order Name,
  // Model, Hardware, Firmware.
  static constexpr const char* kNames[] = {"get_device_name", "get_model_number", "get_hardware_revision",
                                           "get_firmware_revision"};
  return start(
      self, kNames[static_cast<int>(Field)], Op::GetInfo,
      [](std::uint8_t seq) { return dp::encode_get_info(seq, Field); },
      [](const dp::ResponseData& data) -> py::object {
        const std::string& text = std::get<dp::InfoText>(data).text;
        // With "replace", invalid UTF-8 bytes become replacement characters instead of raising, so
        // a null result means some other failure with a Python error set.
        PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
        if (decoded == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(decoded);
      });
}

py::object get_feature_map(PyObject* self) {
  return start(
      self, "get_feature_map", Op::GetFeatureMap, dp::encode_get_feature_map,
      [](const dp::ResponseData& data) -> py::object { return py::int_(std::get<dp::FeatureMap>(data).bits); });
}

py::object get_battery_level(PyObject* self) {
  return start(
      self, "get_battery_level", Op::GetBattery, dp::encode_get_battery,
      [](const dp::ResponseData& data) -> py::object { return py::int_(std::get<dp::BatteryLevel>(data).percent); });
}

template <Kind K>
py::object get_raw_config(PyObject* self) {
  // This array is indexed by Kind cast to int, so its order must follow Emg, Eeg, Ecg, Brth, Ppg.
  static constexpr const char* kNames[] = {"get_emg_raw_data_config", "get_eeg_raw_data_config",
                                           "get_ecg_raw_data_config", "get_brth_raw_data_config",
                                           "get_ppg_raw_data_config"};
  return start(
      self, kNames[static_cast<int>(K)], Op::GetRawConfig,
      [](std::uint8_t seq) { return dp::encode_get_raw_config(seq, K); },
      [](const dp::ResponseData& data) -> py::object {
        // The reply becomes a RawDataConfig record; the key "K" is uppercase while the decoded
        // member is `k`.
        const dp::RawConfig& c = std::get<dp::RawConfig>(data);
        py::dict fields;
        fields["fs"] = c.fs;
        fields["resolution"] = c.resolution;
        fields["channel_mask"] = c.channel_mask;
        fields["batch_len"] = c.batch_len;
        fields["K"] = c.k;
        fields["mode"] = c.mode;
        fields["period"] = c.period;
        return make_record(RecordKind::RawDataConfig, fields);
      });
}

py::object get_eeg_raw_data_cap(PyObject* self) {
  return start(
      self, "get_eeg_raw_data_cap", Op::GetCap, [](std::uint8_t seq) { return dp::encode_get_cap(seq, Kind::Eeg); },
      [](const dp::ResponseData& data) -> py::object {
        const dp::Capability& cap = std::get<dp::Capability>(data);
        py::dict fields;
        // For EEG the shared capability field holds the channel count, and `fs` becomes max_fs.
        fields["channel_count"] = cap.channels_or_mask;
        fields["max_fs"] = cap.fs;
        return make_record(RecordKind::EegRawDataCap, fields);
      });
}

py::object get_imu_cap_data_config(PyObject* self) {
  return start(
      self, "get_imu_cap_data_config", Op::GetCap, [](std::uint8_t seq) { return dp::encode_get_cap(seq, Kind::Imu); },
      [](const dp::ResponseData& data) -> py::object {
        const dp::Capability& cap = std::get<dp::Capability>(data);
        // For IMU the same capability field is returned raw as the output mask, in a plain tuple
        // (mask, rate, sample count) rather than a record.
        return py::make_tuple(cap.channels_or_mask, cap.fs, cap.sample_count);
      });
}

py::object get_imu_raw_data_config(PyObject* self) {
  // A NotSupported status maps to the default None, which is how a device without IMU answers.
  return start(self, "get_imu_raw_data_config", Op::GetImuConfig, dp::encode_get_imu_config,
               [](const dp::ResponseData& data) -> py::object {
                 const dp::ImuConfig& c = std::get<dp::ImuConfig>(data);
                 py::dict fields;
                 fields["channel_count"] = c.channel_count;
                 fields["fs"] = c.fs;
                 fields["batch_len"] = c.batch_len;
                 fields["accK"] = c.acc_k;
                 fields["gyroK"] = c.gyro_k;
                 return make_record(RecordKind::ImuRawDataConfig, fields);
               },
               {Status::NotSupported});
}

// ---------------------------------------------------------------- setters

py::object set_subscription(PyObject* self, glue::Arguments<1> arguments) {
  const auto [flags] = arguments;
  // Arguments are checked before the coroutine exists, so a bad value raises at call time and
  // nothing is sent. The checked bits are captured by value in the encoder.
  const auto bits = static_cast<std::uint32_t>(in_range(flags, "flags", 0xFFFFFFFFu));
  return start(
      self, "set_subscription", Op::SetSubscription,
      [bits](std::uint8_t seq) { return dp::encode_set_subscription(seq, bits); }, nothing);
}

template <Kind K>
py::object set_raw_config(PyObject* self, glue::Arguments<1> arguments) {
  // Only the Emg and Ppg instantiations are declared below; every kind other than Emg takes the
  // PPG name.
  static constexpr const char* kName = K == Kind::Emg ? "set_emg_raw_data_config" : "set_ppg_raw_data_config";
  const auto [cfg] = arguments;
  dp::RawConfig config;
  // Fields are read in this order, and the first one out of range raises. channel_mask accepts the
  // whole uint64 range through the overflow path of in_range.
  config.fs = field_in_range<std::uint16_t>(cfg, "fs");
  config.resolution = field_in_range<std::uint8_t>(cfg, "resolution");
  config.channel_mask = field_in_range<std::uint64_t>(cfg, "channel_mask");
  config.batch_len = field_in_range<std::uint16_t>(cfg, "batch_len");
  config.mode = field_in_range<std::uint8_t>(cfg, "mode");
  config.period = field_in_range<std::uint16_t>(cfg, "period");
  return start(
      self, kName, Op::SetRawConfig, [config](std::uint8_t seq) { return dp::encode_set_raw_config(seq, K, config); },
      nothing);
}

py::object set_imu_raw_data_config(PyObject* self, glue::Arguments<1> arguments) {
  const auto [cfg] = arguments;
  dp::ImuConfig config;
  config.channel_count = field_in_range<std::uint8_t>(cfg, "channel_count");
  config.fs = field_in_range<std::uint16_t>(cfg, "fs");
  config.batch_len = field_in_range<std::uint16_t>(cfg, "batch_len");
  return start(
      self, "set_imu_raw_data_config", Op::SetImuConfig,
      [config](std::uint8_t seq) { return dp::encode_set_imu_config(seq, config); }, nothing);
}

py::object set_function_switch(PyObject* self, glue::Arguments<1> arguments) {
  const auto [value] = arguments;
  // Only values 0..3 are accepted. Per the method's docstring, 2 is EMG and 1 is gesture, so 3
  // asks for both.
  const auto v = static_cast<std::uint8_t>(in_range(value, "value", 3));
  return start(
      self, "set_function_switch", Op::SetFunctionSwitch,
      [v](std::uint8_t seq) { return dp::encode_set_function_switch(seq, v); }, nothing);
}

py::object set_package_id(PyObject* self, glue::Arguments<1> arguments) {
  const auto [on] = arguments;
  // Any object is accepted here and only its truth value is sent.
  const bool enabled = glue::truth(on);
  return start(
      self, "set_package_id", Op::SetPackageId,
      [enabled](std::uint8_t seq) { return dp::encode_set_package_id(seq, enabled); }, nothing);
}

py::object set_firmware_filter_switch(PyObject* self, glue::Arguments<1> arguments) {
  const auto [value] = arguments;
  // Four filter bits, so the range is 0..15. Ok gives True, while Refused or NotSupported give the
  // default None.
  const auto v = static_cast<std::uint8_t>(in_range(value, "value", 15));
  return start(self, "set_firmware_filter_switch", Op::SetFilterSwitch,
               [v](std::uint8_t seq) { return dp::encode_set_filter_switch(seq, v); }, yes,
               {Status::Refused, Status::NotSupported});
}

py::object set_kordil_app_control(PyObject* self, glue::Arguments<3> arguments) {
  const auto [open, close, stop] = arguments;
  // Each flag is reduced to its truth value before the coroutine is made.
  const bool o = glue::truth(open), c = glue::truth(close), s = glue::truth(stop);
  return start(
      self, "set_kordil_app_control", Op::AppControl,
      [o, c, s](std::uint8_t seq) { return dp::encode_app_control(seq, o, c, s); }, yes,
      {Status::Refused, Status::NotSupported, Status::BadRequest}, py::bool_(false));
}

py::object set_kordil_mode(PyObject* self, glue::Arguments<1> arguments) {
  const auto [mode] = arguments;
  // 255 is the full uint8 range, so the narrowing cast below never drops bits.
  const auto m = static_cast<std::uint8_t>(in_range(mode, "mode", 255));
  return start(
      self, "set_kordil_mode", Op::SetMode, [m](std::uint8_t seq) { return dp::encode_set_mode(seq, m); }, yes,
      {Status::Refused, Status::NotSupported, Status::BadRequest}, py::bool_(false));
}

// ---------------------------------------------------------------- stream and link

py::object start_streaming(PyObject* self, glue::Arguments<1> arguments) {
  const auto [raw_q] = arguments;
  // The raw target is set when the method is called, not when the coroutine runs. It stays set
  // even if the coroutine is never awaited or the device refuses the stream.
  set_raw_target(*state_of(self), py::reinterpret_borrow<py::object>(raw_q));
  return start(self, "start_streaming", Op::Stream, [](std::uint8_t seq) { return dp::encode_stream(seq, true); }, yes);
}

py::object stop_streaming(PyObject* self) {
  return start(self, "stop_streaming", Op::Stream, [](std::uint8_t seq) { return dp::encode_stream(seq, false); }, yes);
}

glue::Coro offer_response(StatePtr state, std::vector<std::uint8_t> payload) {
  // The channel returns a delivery only when the payload is matched; late answers are reported
  // after every payload, whether or not one was matched.
  if (auto delivery = state->channel.offer(payload)) deliver_response(*state, std::move(*delivery));
  report_late_answers(*state);
  co_return py::none();
}

// A coroutine that only returns None, so the ignored-payload path still hands back an awaitable
// just like the normal path.
glue::Coro done() { co_return py::none(); }

py::object async_on_cmd_response(PyObject* self, glue::Arguments<1> arguments) {
  const auto [payload] = arguments;
  std::vector<std::uint8_t> bytes;
  try {
    // The payload is copied into a byte vector before the coroutine is built, so the coroutine
    // does not read the Python object.
    const std::string text = bytes_of(payload).cast<std::string>();
    bytes.assign(text.begin(), text.end());
  } catch (py::error_already_set& error) {
    // Only Exception subclasses are logged and swallowed; other BaseException errors propagate to
    // the caller.
    if (!error.matches(PyExc_Exception)) throw;
    sdklog::error(kTag, "Command response ignored: " + py::str(error.value()).cast<std::string>());
    return done().named("Zentor.async_on_cmd_response").to_python();
  }
  return offer_response(state_of(self), std::move(bytes)).named("Zentor.async_on_cmd_response").to_python();
}

py::object connect(PyObject* self, glue::Arguments<2> arguments) {
  const auto [on_disconnect, raw_q] = arguments;
  // Both callables are passed on as owning references, so the link holds them beyond this call.
  return connect_link(state_of(self), py::reinterpret_borrow<py::object>(on_disconnect),
                      py::reinterpret_borrow<py::object>(raw_q));
}

py::object disconnect(PyObject* self) { return disconnect_link(state_of(self)); }

py::object write_bin_config_method(PyObject* self, glue::Arguments<1> arguments) {
  const auto [cfg] = arguments;
  write_bin_config(*state_of(self), cfg);
  return py::none();
}

// _mark_stream(event, records, switches=None): 1 a stream's start with the
// switches its decoder holds for it, 2 its stop with the records it handed on.
py::object mark_stream_method(PyObject* self, glue::Arguments<3> arguments) {
  const auto [event, records, switches] = arguments;
  namespace recording = core::recording;
  // The event must be exactly Start or Stop, the only two values in the checked range, and records
  // may be any count from 0 to the int64 maximum.
  const auto kind = glue::int_within(event, "event", static_cast<std::int64_t>(recording::StreamEvent::Start),
                                     static_cast<std::int64_t>(recording::StreamEvent::Stop), "1 (start) or 2 (stop)");
  const auto count =
      glue::int_within(records, "records", 0, std::numeric_limits<std::int64_t>::max(), "a count of records");
  std::optional<std::uint16_t> bits;
  // Switches may be absent or None, which leaves `bits` empty. A given value must lie within
  // kStreamSwitchMask, which allows the uint16 cast.
  if (switches && !switches.is_none()) {
    bits = static_cast<std::uint16_t>(
        glue::int_within(switches, "switches", 0, recording::kStreamSwitchMask, "a set of stream switches, or None"));
  }
  // This marks a stream event: the event kind, its record count and the optional switches are
  // passed to mark_stream, which is called synchronously, with no coroutine.
  mark_stream(*state_of(self), {static_cast<recording::StreamEvent>(kind), static_cast<std::uint64_t>(count), bits});
  return py::none();
}

// The stored chip object is returned as the state holds it.
py::object get_chip_type(PyObject* self) { return state_of(self)->chip; }

}  // namespace

// The method table is closed by the all-null entry that CPython requires to end a PyMethodDef
// array. A parameter written as "switches=None" gives that argument a default.
PyMethodDef kCommandMethods[] = {
    glue::declare_method<&connect>("connect", {"on_disconnect", "raw_q"},
                                   "Connects, reads the hello, opens the recording and subscribes."),
    glue::declare_method<&disconnect>("disconnect", "Ends the link; on_disconnect is not called."),
    glue::declare_method<&get_info<dp::InfoField::Name>>("get_device_name", "The device name."),
    glue::declare_method<&get_info<dp::InfoField::Model>>("get_model_number", "The model number."),
    glue::declare_method<&get_info<dp::InfoField::Hardware>>("get_hardware_revision", "The hardware revision."),
    glue::declare_method<&get_info<dp::InfoField::Firmware>>("get_firmware_revision", "The firmware revision."),
    glue::declare_method<&get_feature_map>("get_feature_map", "The feature bits."),
    glue::declare_method<&get_battery_level>("get_battery_level", "The battery level, 0 to 100."),
    glue::declare_method<&set_subscription>("set_subscription", {"flags"}, "Sends a DataSubscription set."),
    glue::declare_method<&get_raw_config<Kind::Emg>>("get_emg_raw_data_config", "EMG configuration."),
    glue::declare_method<&get_raw_config<Kind::Eeg>>("get_eeg_raw_data_config", "EEG configuration."),
    glue::declare_method<&get_raw_config<Kind::Ecg>>("get_ecg_raw_data_config", "ECG configuration."),
    glue::declare_method<&get_raw_config<Kind::Brth>>("get_brth_raw_data_config", "Breathing configuration."),
    glue::declare_method<&get_raw_config<Kind::Ppg>>("get_ppg_raw_data_config", "PPG configuration."),
    glue::declare_method<&set_raw_config<Kind::Emg>>("set_emg_raw_data_config", {"cfg"}, "Sends an EMG configuration."),
    glue::declare_method<&set_raw_config<Kind::Ppg>>("set_ppg_raw_data_config", {"cfg"}, "Sends a PPG configuration."),
    glue::declare_method<&get_eeg_raw_data_cap>("get_eeg_raw_data_cap", "EEG channel count and top rate."),
    glue::declare_method<&get_imu_cap_data_config>("get_imu_cap_data_config",
                                                   "IMU output mask, rate and sample count."),
    glue::declare_method<&set_imu_raw_data_config>("set_imu_raw_data_config", {"cfg"}, "Sends an IMU configuration."),
    glue::declare_method<&get_imu_raw_data_config>("get_imu_raw_data_config",
                                                   "The IMU configuration, or None without IMU."),
    glue::declare_method<&set_function_switch>("set_function_switch", {"value"}, "EMG (2) and gesture (1) switch."),
    glue::declare_method<&set_package_id>("set_package_id", {"on"}, "Package indexes on or off."),
    glue::declare_method<&set_firmware_filter_switch>("set_firmware_filter_switch", {"value"},
                                                      "Filter bits; True, or None when refused or unsupported."),
    glue::declare_method<&set_kordil_app_control>("set_kordil_app_control", {"open", "close", "stop"},
                                                  "App control; False when refused, unsupported or bad."),
    glue::declare_method<&set_kordil_mode>("set_kordil_mode", {"mode"},
                                           "App mode 0..255; False when refused, unsupported or bad."),
    glue::declare_method<&start_streaming>("start_streaming", {"raw_q"}, "Makes raw_q the target; STREAM(1)."),
    glue::declare_method<&stop_streaming>("stop_streaming", "STREAM(0)."),
    glue::declare_method<&async_on_cmd_response>("async_on_cmd_response", {"payload"},
                                                 "One response payload found by the decoder; never raises."),
    glue::declare_method<&write_bin_config_method>("write_bin_config", {"cfg"},
                                                   "CONFIG record of the replay configuration."),
    glue::declare_method<&mark_stream_method>(
        "_mark_stream", {"event", "records", "switches=None"},
        "STREAM record: 1 a stream starts now with its decoder's switches, 2 it stopped after records."),
    glue::declare_method<&get_chip_type>("get_chip_type", "The chip type given."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace sensor::zentor
