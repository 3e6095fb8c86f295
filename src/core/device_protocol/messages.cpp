#include "core/device_protocol/messages.hpp"

#include <cstdio>

#include "core/little_endian.hpp"

namespace sensor::core::device_protocol {

namespace {

constexpr std::string_view kOpNames[] = {"",
                                         "GET_INFO",
                                         "GET_FEATURE_MAP",
                                         "GET_BATTERY",
                                         "SET_SUBSCRIPTION",
                                         "SET_FUNCTION_SWITCH",
                                         "SET_PACKAGE_ID",
                                         "SET_FILTER_SWITCH",
                                         "GET_RAW_CONFIG",
                                         "SET_RAW_CONFIG",
                                         "GET_CAP",
                                         "GET_IMU_CONFIG",
                                         "SET_IMU_CONFIG",
                                         "STREAM",
                                         "APP_CONTROL",
                                         "SET_MODE"};
constexpr std::string_view kStatusNames[] = {"OK",      "UNKNOWN_OP", "BAD_REQUEST", "NOT_SUPPORTED",
                                             "REFUSED", "BUSY",       "DEVICE_ERROR"};
constexpr std::size_t kMaxInfoText = 31;
constexpr std::size_t kCapabilitySize = 5;
constexpr std::size_t kImuConfigSize = 21;

std::string hex_byte(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

Request with_u8(Op op, std::uint8_t seq, std::uint8_t value) {
  Request request(op, seq);
  request.put_u8(value);
  return request;
}

std::string length_error(Op op, std::size_t got, std::string_view expected) {
  return op_name(op) + " response has " + std::to_string(got) + " data bytes, expected " + std::string(expected);
}

void expect_size(Op op, std::span<const std::uint8_t> data, std::size_t size) {
  if (data.size() != size) throw ProtocolError(length_error(op, data.size(), std::to_string(size)));
}

RawConfig read_raw_config(const std::uint8_t* p) {
  RawConfig config;
  config.fs = load_le<std::uint16_t>(p + 0);
  config.resolution = p[2];
  config.channel_mask = load_le<std::uint64_t>(p + 3);
  config.batch_len = load_le<std::uint16_t>(p + 11);
  config.k = load_le_double(p + 13);
  config.mode = p[21];
  config.period = load_le<std::uint16_t>(p + 22);
  return config;
}

}  // namespace

std::string op_name(std::uint8_t op) { return is_known_op(op) ? std::string(kOpNames[op]) : "op " + hex_byte(op); }

std::string status_name(std::uint8_t status) {
  return status < std::size(kStatusNames) ? std::string(kStatusNames[status]) : "status " + hex_byte(status);
}

bool is_known_op(std::uint8_t op) { return op >= 0x01 && op <= 0x0F; }

// ---------------------------------------------------------------- requests

Request::Request(Op op, std::uint8_t seq) : op_(op) {
  put_u8(static_cast<std::uint8_t>(op));
  put_u8(seq);
}

void Request::put_u8(std::uint8_t value) { bytes_.at(size_++) = value; }
void Request::put_u16(std::uint16_t value) {
  for (int i = 0; i < 2; ++i) put_u8(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Request::put_u32(std::uint32_t value) {
  for (int i = 0; i < 4; ++i) put_u8(static_cast<std::uint8_t>(value >> (8 * i)));
}
void Request::put_u64(std::uint64_t value) {
  for (int i = 0; i < 8; ++i) put_u8(static_cast<std::uint8_t>(value >> (8 * i)));
}

Request encode_get_info(std::uint8_t seq, InfoField field) {
  require(static_cast<std::uint8_t>(field) <= 3, "GET_INFO field must be 0..3");
  return with_u8(Op::GetInfo, seq, static_cast<std::uint8_t>(field));
}

Request encode_get_feature_map(std::uint8_t seq) { return Request(Op::GetFeatureMap, seq); }
Request encode_get_battery(std::uint8_t seq) { return Request(Op::GetBattery, seq); }

Request encode_set_subscription(std::uint8_t seq, std::uint32_t flags) {
  Request request(Op::SetSubscription, seq);
  request.put_u32(flags);
  return request;
}

Request encode_set_function_switch(std::uint8_t seq, std::uint8_t value) {
  require(value <= 3, "function switch must be 0..3");
  return with_u8(Op::SetFunctionSwitch, seq, value);
}

Request encode_set_package_id(std::uint8_t seq, bool on) { return with_u8(Op::SetPackageId, seq, on ? 1 : 0); }

Request encode_set_filter_switch(std::uint8_t seq, std::uint8_t value) {
  require(value <= 15, "filter switch must be 0..15");
  return with_u8(Op::SetFilterSwitch, seq, value);
}

Request encode_get_raw_config(std::uint8_t seq, Kind kind) {
  require(static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(Kind::Ppg), "GET_RAW_CONFIG kind must be 0..4");
  return with_u8(Op::GetRawConfig, seq, static_cast<std::uint8_t>(kind));
}

Request encode_set_raw_config(std::uint8_t seq, Kind kind, const RawConfig& config) {
  require(kind == Kind::Emg || kind == Kind::Ppg, "SET_RAW_CONFIG kind must be EMG or PPG");
  Request request(Op::SetRawConfig, seq);
  request.put_u8(static_cast<std::uint8_t>(kind));
  request.put_u16(config.fs);
  request.put_u8(config.resolution);
  request.put_u64(config.channel_mask);
  request.put_u16(config.batch_len);
  request.put_u8(config.mode);
  request.put_u16(config.period);
  return request;
}

Request encode_get_cap(std::uint8_t seq, Kind kind) {
  require(kind == Kind::Eeg || kind == Kind::Imu, "GET_CAP kind must be EEG or IMU");
  return with_u8(Op::GetCap, seq, static_cast<std::uint8_t>(kind));
}

Request encode_get_imu_config(std::uint8_t seq) { return Request(Op::GetImuConfig, seq); }

Request encode_set_imu_config(std::uint8_t seq, const ImuConfig& config) {
  Request request(Op::SetImuConfig, seq);
  request.put_u8(config.channel_count);
  request.put_u16(config.fs);
  request.put_u16(config.batch_len);
  return request;
}

Request encode_stream(std::uint8_t seq, bool start) { return with_u8(Op::Stream, seq, start ? 1 : 0); }

Request encode_app_control(std::uint8_t seq, bool open, bool close, bool stop) {
  Request request(Op::AppControl, seq);
  request.put_u8(open ? 1 : 0);
  request.put_u8(close ? 1 : 0);
  request.put_u8(stop ? 1 : 0);
  return request;
}

Request encode_set_mode(std::uint8_t seq, std::uint8_t mode) { return with_u8(Op::SetMode, seq, mode); }

// ---------------------------------------------------------------- responses

std::optional<ResponseHeader> parse_response(std::span<const std::uint8_t> payload) {
  if (payload.size() < 3 || (payload[0] & kResponseBit) == 0) return std::nullopt;
  return ResponseHeader{static_cast<std::uint8_t>(payload[0] & ~kResponseBit), payload[1], payload[2],
                        payload.subspan(3)};
}

Response decode_response(Op op, std::uint8_t status, std::span<const std::uint8_t> data) {
  if (status >= std::size(kStatusNames))
    throw ProtocolError(op_name(op) + " response has unknown " + status_name(status));
  Response response;
  response.status = static_cast<Status>(status);
  if (response.status != Status::Ok) {
    if (!data.empty()) {
      throw ProtocolError(op_name(op) + " response with " + status_name(status) + " carries " +
                          std::to_string(data.size()) + " data bytes, expected 0");
    }
    return response;
  }
  const std::uint8_t* p = data.data();
  switch (op) {
    case Op::GetInfo:
      if (data.size() > kMaxInfoText) throw ProtocolError(length_error(op, data.size(), "at most 31"));
      response.data = InfoText{std::string(data.begin(), data.end())};
      break;
    case Op::GetFeatureMap:
      expect_size(op, data, 4);
      response.data = FeatureMap{load_le<std::uint32_t>(p)};
      break;
    case Op::GetBattery:
      expect_size(op, data, 1);
      if (p[0] > 100) throw ProtocolError("GET_BATTERY response has level " + std::to_string(p[0]) + ", above 100");
      response.data = BatteryLevel{p[0]};
      break;
    case Op::GetRawConfig:
      expect_size(op, data, kRawConfigSize);
      response.data = read_raw_config(p);
      break;
    case Op::GetCap:
      expect_size(op, data, kCapabilitySize);
      response.data = Capability{p[0], load_le<std::uint16_t>(p + 1), load_le<std::uint16_t>(p + 3)};
      break;
    case Op::GetImuConfig:
      expect_size(op, data, kImuConfigSize);
      response.data = ImuConfig{p[0], load_le<std::uint16_t>(p + 1), load_le<std::uint16_t>(p + 3),
                                load_le_double(p + 5), load_le_double(p + 13)};
      break;
    case Op::SetSubscription:
    case Op::SetFunctionSwitch:
    case Op::SetPackageId:
    case Op::SetFilterSwitch:
    case Op::SetRawConfig:
    case Op::SetImuConfig:
    case Op::Stream:
    case Op::AppControl:
    case Op::SetMode: expect_size(op, data, 0); break;
    default: throw ProtocolError(op_name(op) + " is not a command");
  }
  return response;
}

}  // namespace sensor::core::device_protocol
