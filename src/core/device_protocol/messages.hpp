// The sensor command protocol's messages (docs/device-protocol.md): opcodes,
// status codes, the request encoders and the response payload decoder.
//
// A request is `op | seq | args` in one write of at most 20 bytes. A response
// payload is `op|0x80 | seq | status | data`; the data of an OK response has
// exactly its op's layout and that of any other status is empty, anything
// else is a ProtocolError naming the command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace sensor::core::device_protocol {

// Every operation of the protocol, one row each: its enumerator, its code, its
// name and the decoder of its OK response's data (a function of messages.cpp).
// The enum Op, the names, which codes are known and the decoding all come from
// these rows: a row without its name or decoder, or naming a decoder that is
// not written, does not build.
#define SENSOR_DEVICE_OPS(OP)                                        \
  OP(GetInfo, 0x01, "GET_INFO", decode_info_text)                    \
  OP(GetFeatureMap, 0x02, "GET_FEATURE_MAP", decode_feature_map)     \
  OP(GetBattery, 0x03, "GET_BATTERY", decode_battery_level)          \
  OP(SetSubscription, 0x04, "SET_SUBSCRIPTION", decode_no_data)      \
  OP(SetFunctionSwitch, 0x05, "SET_FUNCTION_SWITCH", decode_no_data) \
  OP(SetPackageId, 0x06, "SET_PACKAGE_ID", decode_no_data)           \
  OP(SetFilterSwitch, 0x07, "SET_FILTER_SWITCH", decode_no_data)     \
  OP(GetRawConfig, 0x08, "GET_RAW_CONFIG", decode_raw_config)        \
  OP(SetRawConfig, 0x09, "SET_RAW_CONFIG", decode_no_data)           \
  OP(GetCap, 0x0A, "GET_CAP", decode_capability)                     \
  OP(GetImuConfig, 0x0B, "GET_IMU_CONFIG", decode_imu_config)        \
  OP(SetImuConfig, 0x0C, "SET_IMU_CONFIG", decode_no_data)           \
  OP(Stream, 0x0D, "STREAM", decode_no_data)                         \
  OP(AppControl, 0x0E, "APP_CONTROL", decode_no_data)                \
  OP(SetMode, 0x0F, "SET_MODE", decode_no_data)

#define SENSOR_DEVICE_OP_ENUMERATOR(op, code, name, decoder) op = code,
#define SENSOR_DEVICE_OP_VALUE(op, code, name, decoder) Op::op,

enum class Op : std::uint8_t { SENSOR_DEVICE_OPS(SENSOR_DEVICE_OP_ENUMERATOR) };

// Every op, in the rows' order.
inline constexpr Op kOps[] = {SENSOR_DEVICE_OPS(SENSOR_DEVICE_OP_VALUE)};

#undef SENSOR_DEVICE_OP_ENUMERATOR
#undef SENSOR_DEVICE_OP_VALUE

inline constexpr std::uint8_t kResponseBit = 0x80;

enum class Status : std::uint8_t {
  Ok = 0x00,
  UnknownOp = 0x01,
  BadRequest = 0x02,
  NotSupported = 0x03,
  Refused = 0x04,
  Busy = 0x05,
  DeviceError = 0x06,
};

enum class Kind : std::uint8_t { Emg = 0, Eeg = 1, Ecg = 2, Brth = 3, Ppg = 4, Imu = 5 };
enum class InfoField : std::uint8_t { Name = 0, Model = 1, Hardware = 2, Firmware = 3 };

// "GET_BATTERY", "NOT_SUPPORTED"; an unknown value reads as its number.
std::string op_name(std::uint8_t op);
inline std::string op_name(Op op) { return op_name(static_cast<std::uint8_t>(op)); }
std::string status_name(std::uint8_t status);

// A response that breaks the layout of its op: the command fails with this text.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct RawConfig {
  std::uint16_t fs = 0;
  std::uint8_t resolution = 0;
  std::uint64_t channel_mask = 0;
  std::uint16_t batch_len = 0;
  double k = 0.0;  // the sensor's own; never sent
  std::uint8_t mode = 0;
  std::uint16_t period = 0;
  friend bool operator==(const RawConfig&, const RawConfig&) = default;
};
inline constexpr std::size_t kRawConfigSize = 24;
inline constexpr std::size_t kRawConfigWriteSize = 16;

struct Capability {
  std::uint8_t channels_or_mask = 0;  // EEG channels, or the IMU output mask
  std::uint16_t fs = 0;
  std::uint16_t sample_count = 0;
  friend bool operator==(const Capability&, const Capability&) = default;
};

struct ImuConfig {
  std::uint8_t channel_count = 0;
  std::uint16_t fs = 0;
  std::uint16_t batch_len = 0;
  double acc_k = 0.0;  // only in responses
  double gyro_k = 0.0;
  friend bool operator==(const ImuConfig&, const ImuConfig&) = default;
};

// ---------------------------------------------------------------- requests

inline constexpr std::size_t kMaxRequestSize = 20;

class Request {
 public:
  Request(Op op, std::uint8_t seq);
  Op op() const { return op_; }
  std::uint8_t seq() const { return bytes_[1]; }
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), size_}; }

  void put_u8(std::uint8_t value);
  void put_u16(std::uint16_t value);
  void put_u32(std::uint32_t value);
  void put_u64(std::uint64_t value);

 private:
  Op op_;
  std::array<std::uint8_t, kMaxRequestSize> bytes_{};
  std::size_t size_ = 0;
};

// Each encoder checks its arguments against the command table and throws
// std::invalid_argument before anything is sent.
Request encode_get_info(std::uint8_t seq, InfoField field);
Request encode_get_feature_map(std::uint8_t seq);
Request encode_get_battery(std::uint8_t seq);
Request encode_set_subscription(std::uint8_t seq, std::uint32_t flags);
Request encode_set_function_switch(std::uint8_t seq, std::uint8_t value);
Request encode_set_package_id(std::uint8_t seq, bool on);
Request encode_set_filter_switch(std::uint8_t seq, std::uint8_t value);
Request encode_get_raw_config(std::uint8_t seq, Kind kind);
Request encode_set_raw_config(std::uint8_t seq, Kind kind, const RawConfig& config);
Request encode_get_cap(std::uint8_t seq, Kind kind);
Request encode_get_imu_config(std::uint8_t seq);
Request encode_set_imu_config(std::uint8_t seq, const ImuConfig& config);
Request encode_stream(std::uint8_t seq, bool start);
Request encode_app_control(std::uint8_t seq, bool open, bool close, bool stop);
Request encode_set_mode(std::uint8_t seq, std::uint8_t mode);

// ---------------------------------------------------------------- responses

// The envelope of a response payload; nullopt when it is malformed (shorter
// than 3 bytes, or without the response bit).
struct ResponseHeader {
  std::uint8_t op = 0;  // without the response bit
  std::uint8_t seq = 0;
  std::uint8_t status = 0;
  std::span<const std::uint8_t> data;
};
std::optional<ResponseHeader> parse_response(std::span<const std::uint8_t> payload);

struct NoData {
  friend bool operator==(NoData, NoData) = default;
};
struct InfoText {
  std::string text;  // UTF-8 as sent
  friend bool operator==(const InfoText&, const InfoText&) = default;
};
struct FeatureMap {
  std::uint32_t bits = 0;
  friend bool operator==(FeatureMap, FeatureMap) = default;
};
struct BatteryLevel {
  std::uint8_t percent = 0;
  friend bool operator==(BatteryLevel, BatteryLevel) = default;
};
using ResponseData = std::variant<NoData, InfoText, FeatureMap, BatteryLevel, RawConfig, Capability, ImuConfig>;

struct Response {
  Status status = Status::Ok;
  ResponseData data;  // NoData unless the status is OK
};

// The typed content of a response to `op`. Throws ProtocolError for an unknown
// status, a data length other than the op's, or a value out of its range.
Response decode_response(Op op, std::uint8_t status, std::span<const std::uint8_t> data);

}  // namespace sensor::core::device_protocol
