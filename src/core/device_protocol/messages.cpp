/*
 * Encodes requests into a fixed 20-byte buffer and decodes response payloads into typed data. The
 * SENSOR_DEVICE_OPS table is expanded into kOpRows, which holds each op's name and the decoder of
 * its OK response. op_name and decode_response both look ops up through row_of. A compile-time
 * check rejects a table with a zero code, a code carrying the response bit, or a repeated code or
 * name. Encoders check their arguments and throw std::invalid_argument; decoders check exact
 * lengths and ranges and throw ProtocolError naming the op.
 */
#include "core/device_protocol/messages.hpp"

#include <cstdio>

#include "core/little_endian.hpp"

namespace sensor::core::device_protocol {

namespace {

// The index of each name is its status code, so status_name and decode_response treat any code
// from 7 up as unknown.
constexpr std::string_view kStatusNames[] = {"OK",      "UNKNOWN_OP", "BAD_REQUEST", "NOT_SUPPORTED",
                                             "REFUSED", "BUSY",       "DEVICE_ERROR"};
constexpr std::size_t kMaxInfoText = 31;
constexpr std::size_t kCapabilitySize = 5;
constexpr std::size_t kImuConfigSize = 21;

std::string hex_byte(std::uint8_t value) {
  // "0x" plus two hex digits plus the NUL needs 5 bytes, so 8 leaves room to spare.
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

void require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

// The result holds op, seq and one argument byte: 3 bytes in all.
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

// Offsets: fs 0-1, resolution 2, channel_mask 3-10, batch_len 11-12, k 13-20, mode 21, period
// 22-23, which is 24 bytes, kRawConfigSize.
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

// The decoders of the ops' OK responses, which the rows of SENSOR_DEVICE_OPS name.
using Decoder = ResponseData (*)(Op op, std::span<const std::uint8_t> data);

ResponseData decode_no_data(Op op, std::span<const std::uint8_t> data) {
  expect_size(op, data, 0);
  return NoData{};
}

ResponseData decode_info_text(Op op, std::span<const std::uint8_t> data) {
  // Any length from 0 to 31 is accepted, and the bytes are kept as they came, without a
  // terminator.
  if (data.size() > kMaxInfoText) throw ProtocolError(length_error(op, data.size(), "at most 31"));
  return InfoText{std::string(data.begin(), data.end())};
}

ResponseData decode_feature_map(Op op, std::span<const std::uint8_t> data) {
  expect_size(op, data, 4);
  return FeatureMap{load_le<std::uint32_t>(data.data())};
}

ResponseData decode_battery_level(Op op, std::span<const std::uint8_t> data) {
  expect_size(op, data, 1);
  // A level of 101 or more throws, so BatteryLevel always holds 0 to 100.
  if (data[0] > 100)
    throw ProtocolError(op_name(op) + " response has level " + std::to_string(data[0]) + ", above 100");
  return BatteryLevel{data[0]};
}

ResponseData decode_raw_config(Op op, std::span<const std::uint8_t> data) {
  expect_size(op, data, kRawConfigSize);
  return read_raw_config(data.data());
}

ResponseData decode_capability(Op op, std::span<const std::uint8_t> data) {
  expect_size(op, data, kCapabilitySize);
  const std::uint8_t* p = data.data();
  // Offsets: channels_or_mask at 0, fs at 1-2, sample_count at 3-4.
  return Capability{p[0], load_le<std::uint16_t>(p + 1), load_le<std::uint16_t>(p + 3)};
}

ResponseData decode_imu_config(Op op, std::span<const std::uint8_t> data) {
  expect_size(op, data, kImuConfigSize);
  const std::uint8_t* p = data.data();
  // Offsets: channel_count at 0, fs at 1-2, batch_len at 3-4, acc_k at 5-12, gyro_k at 13-20,
  // which is 21 bytes.
  return ImuConfig{p[0], load_le<std::uint16_t>(p + 1), load_le<std::uint16_t>(p + 3), load_le_double(p + 5),
                   load_le_double(p + 13)};
}

struct OpRow {
  Op op;
  std::string_view name;
  Decoder decode;
};

#define SENSOR_DEVICE_OP_ROW(op, code, name, decoder) {Op::op, name, decoder},
constexpr OpRow kOpRows[] = {SENSOR_DEVICE_OPS(SENSOR_DEVICE_OP_ROW)};
#undef SENSOR_DEVICE_OP_ROW

// Each row's code is its own and carries no response bit, and its name is its own.
constexpr bool rows_are_apart() {
  for (std::size_t i = 0; i < std::size(kOpRows); ++i) {
    const auto code = static_cast<std::uint8_t>(kOpRows[i].op);
    // A code of 0x80 or more would collide with the response bit that parse_response strips, so it
    // fails the build here.
    if (code == 0 || (code & kResponseBit) != 0 || kOpRows[i].name.empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kOpRows[j].op == kOpRows[i].op || kOpRows[j].name == kOpRows[i].name) return false;
    }
  }
  return true;
}
static_assert(rows_are_apart(),
              "each op of SENSOR_DEVICE_OPS has a name and a code from 0x01 to 0x7F, neither of them another op's");

// The row of the op `code`; null for a code that is no op.
const OpRow* row_of(std::uint8_t code) {
  // A linear search over the rows; an Op built by casting an unlisted byte finds no row.
  for (const OpRow& row : kOpRows) {
    if (static_cast<std::uint8_t>(row.op) == code) return &row;
  }
  return nullptr;
}

}  // namespace

std::string op_name(std::uint8_t op) {
  const OpRow* row = row_of(op);
  // A code with no row reads as its number, such as "op 0x7F".
  return row != nullptr ? std::string(row->name) : "op " + hex_byte(op);
}

std::string status_name(std::uint8_t status) {
  return status < std::size(kStatusNames) ? std::string(kStatusNames[status]) : "status " + hex_byte(status);
}

// ---------------------------------------------------------------- requests

Request::Request(Op op, std::uint8_t seq) : op_(op) {
  // seq() depends on this order, because it reads the sequence number back from byte 1.
  put_u8(static_cast<std::uint8_t>(op));
  put_u8(seq);
}

// at() throws std::out_of_range instead of writing past the 20-byte buffer.
void Request::put_u8(std::uint8_t value) { bytes_.at(size_++) = value; }
void Request::put_u16(std::uint16_t value) {
  // Least significant byte first: 0x1234 is written as 34 12.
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
  // Kind values 0 to 4 (EMG to PPG) pass, so IMU (5) is rejected.
  require(static_cast<std::uint8_t>(kind) <= static_cast<std::uint8_t>(Kind::Ppg), "GET_RAW_CONFIG kind must be 0..4");
  return with_u8(Op::GetRawConfig, seq, static_cast<std::uint8_t>(kind));
}

Request encode_set_raw_config(std::uint8_t seq, Kind kind, const RawConfig& config) {
  require(kind == Kind::Emg || kind == Kind::Ppg, "SET_RAW_CONFIG kind must be EMG or PPG");
  Request request(Op::SetRawConfig, seq);
  request.put_u8(static_cast<std::uint8_t>(kind));
  // The config fields take 16 bytes here because k is never sent. With op, seq and kind, the
  // request is 19 of its 20 bytes.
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
  // Only 5 argument bytes are written; acc_k and gyro_k are not sent.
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
  // Fewer than 3 bytes, or a first byte without bit 7, yields nullopt, not an exception.
  if (payload.size() < 3 || (payload[0] & kResponseBit) == 0) return std::nullopt;
  // The response bit is cleared, so 0x83 gives op 0x03. data views the caller's payload and lives
  // only as long as it.
  return ResponseHeader{static_cast<std::uint8_t>(payload[0] & ~kResponseBit), payload[1], payload[2],
                        payload.subspan(3)};
}

Response decode_response(Op op, std::uint8_t status, std::span<const std::uint8_t> data) {
  // An unknown status is checked first, so status 7 throws even when the data would otherwise fit.
  if (status >= std::size(kStatusNames))
    throw ProtocolError(op_name(op) + " response has unknown " + status_name(status));
  Response response;
  response.status = static_cast<Status>(status);
  if (response.status != Status::Ok) {
    // Any status other than OK must carry no data; such a response returns with data left as
    // NoData.
    if (!data.empty()) {
      throw ProtocolError(op_name(op) + " response with " + status_name(status) + " carries " +
                          std::to_string(data.size()) + " data bytes, expected 0");
    }
    return response;
  }
  const OpRow* row = row_of(static_cast<std::uint8_t>(op));
  // A row is needed only for OK responses, since only they are decoded by op.
  if (row == nullptr) throw ProtocolError(op_name(op) + " is not a command");
  response.data = row->decode(op, data);
  return response;
}

}  // namespace sensor::core::device_protocol
