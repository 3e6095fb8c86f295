/*
 * Tests the central side of the device protocol against golden vectors read from a text file and
 * against hand-built byte streams. Each golden case encodes a request with the sequence number
 * taken from its vector and checks the bytes. It then drives a PendingCommand and a
 * ResponseReassembler with the vector's response frame and decodes the completion, expecting
 * either a Response or a ProtocolError. Reassembly tests cut streams at every boundary, feed them
 * byte by byte and mix in junk, checking that each response payload comes out exactly once and
 * that the buffer stays bounded. Matching tests check how the pending table sorts answers into
 * completed, duplicate, stale, late and malformed as sequence numbers wrap and commands are
 * abandoned, and a last test round-trips the hello message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/device_protocol/hello.hpp"
#include "core/device_protocol/messages.hpp"
#include "core/device_protocol/pending_command.hpp"
#include "core/device_protocol/response_reassembler.hpp"
#include "stream_generator.hpp"

namespace {

using namespace sensor::core::device_protocol;
using Bytes = std::vector<std::uint8_t>;

// Expected k of the EEG raw configuration; the decoded value is compared through ResponseData
// equality, so this literal must equal it exactly.
constexpr double kEegK = 0.000536441802978516;

// ---------------------------------------------------------------- vectors

struct Vector {
  // Second column of a vector line; the first column is the map key and is not stored in the
  // struct.
  std::string preset;
  Bytes request;
  Bytes response_frame;
};

// Strips spaces only, not tabs; an empty or all-space field returns "" before the last - first
// arithmetic can run on npos.
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// Each whitespace-separated word is read as base 16, so an optional 0x prefix is accepted; a word
// above 0xFF is truncated by the cast ("1FF" gives 0xFF), a non-hex word makes stoul throw, and
// empty text gives an empty vector.
Bytes from_hex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  std::string word;
  while (in >> word) bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  return bytes;
}

// Parses the vector file once, on first call, into a function-local static shared by every test;
// if the initializer throws, the static stays uninitialized and the next call tries again.
const std::map<std::string, Vector>& vectors() {
  static const std::map<std::string, Vector> table = [] {
    std::map<std::string, Vector> out;
    // The macro must expand to a string literal, since it is joined to the file name by literal
    // concatenation.
    std::ifstream file(SENSOR_TEST_VECTORS_DIR "/device_protocol_vectors.txt");
    if (!file) throw std::runtime_error("device_protocol_vectors.txt not found");
    std::string line;
    while (std::getline(file, line)) {
      // Blank lines and lines starting with '#' are skipped; a '#' after leading spaces is not
      // treated as a comment.
      if (line.empty() || line[0] == '#') continue;
      std::vector<std::string> fields;
      std::istringstream in(line);
      std::string field;
      while (std::getline(in, field, '|')) fields.push_back(trim(field));
      if (fields.size() != 4) throw std::runtime_error("bad vector line: " + line);
      // A repeated name overwrites the earlier line, so only the last vector of that name is
      // tested.
      out[fields[0]] = {fields[1], from_hex(fields[2]), from_hex(fields[3])};
    }
    return out;
  }();
  return table;
}

// What the central does with a vector: encode, send, then reassemble, match and decode the answer.
struct GoldenCase {
  // Key into vectors() and, through the instantiation below, the test's name suffix, so it must
  // hold only letters, digits and underscores.
  std::string name;
  // A plain function pointer, so the lambdas in kGoldenCases must capture nothing.
  Request (*encode)(std::uint8_t seq);
  std::optional<Response> expected;  // nullopt: a protocol error
};

// Lets gtest print a failing case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const GoldenCase& c) { return out << c.name; }

Response ok(ResponseData data = NoData{}) { return {Status::Ok, std::move(data)}; }
Response failed(Status status) { return {status, NoData{}}; }

// Expected decoding of the get_raw_config_eeg vector, with kEegK in the k field.
RawConfig eeg_raw_config() { return {500, 24, 0xFF, 10, kEegK, 0, 0}; }

// Several cases share an encoder and differ only in the sensor answer stored in their vector;
// get_battery, get_battery_busy and the three malformed battery answers all send
// encode_get_battery.
const GoldenCase kGoldenCases[] = {
    {"get_info_name", [](std::uint8_t s) { return encode_get_info(s, InfoField::Name); }, ok(InfoText{"EEG8-SIM"})},
    {"get_info_model", [](std::uint8_t s) { return encode_get_info(s, InfoField::Model); }, ok(InfoText{"SIM-EEG8"})},
    {"get_info_hardware", [](std::uint8_t s) { return encode_get_info(s, InfoField::Hardware); }, ok(InfoText{"1.2"})},
    {"get_info_firmware", [](std::uint8_t s) { return encode_get_info(s, InfoField::Firmware); },
     ok(InfoText{"3.4.5"})},
    {"get_feature_map", encode_get_feature_map, ok(FeatureMap{0x01C00000})},
    {"get_battery", encode_get_battery, ok(BatteryLevel{87})},
    {"set_subscription", [](std::uint8_t s) { return encode_set_subscription(s, 0x28); }, ok()},
    {"set_function_switch", [](std::uint8_t s) { return encode_set_function_switch(s, 3); }, ok()},
    {"set_function_switch_unsupported", [](std::uint8_t s) { return encode_set_function_switch(s, 2); },
     failed(Status::NotSupported)},
    {"set_package_id", [](std::uint8_t s) { return encode_set_package_id(s, true); }, ok()},
    {"set_filter_switch", [](std::uint8_t s) { return encode_set_filter_switch(s, 15); }, ok()},
    {"set_filter_switch_refused", [](std::uint8_t s) { return encode_set_filter_switch(s, 5); },
     failed(Status::Refused)},
    {"get_raw_config_eeg", [](std::uint8_t s) { return encode_get_raw_config(s, Kind::Eeg); }, ok(eeg_raw_config())},
    {"get_raw_config_absent", [](std::uint8_t s) { return encode_get_raw_config(s, Kind::Emg); },
     failed(Status::NotSupported)},
    {"set_raw_config_emg",
     [](std::uint8_t s) { return encode_set_raw_config(s, Kind::Emg, {1000, 0, 0xFF, 15, 99.0, 0, 0}); }, ok()},
    {"set_raw_config_ppg",
     [](std::uint8_t s) { return encode_set_raw_config(s, Kind::Ppg, {100, 24, 0x3, 5, 0.0, 1, 20}); }, ok()},
    {"get_cap_eeg", [](std::uint8_t s) { return encode_get_cap(s, Kind::Eeg); }, ok(Capability{8, 500, 10})},
    {"get_cap_imu", [](std::uint8_t s) { return encode_get_cap(s, Kind::Imu); }, ok(Capability{6, 100, 2})},
    {"get_imu_config", encode_get_imu_config, ok(ImuConfig{6, 100, 2, 1 / 8192.0, 1 / 16.4})},
    {"get_imu_config_absent", encode_get_imu_config, failed(Status::NotSupported)},
    {"set_imu_config", [](std::uint8_t s) { return encode_set_imu_config(s, {6, 100, 2, 0.0, 0.0}); }, ok()},
    {"stream_start", [](std::uint8_t s) { return encode_stream(s, true); }, ok()},
    {"stream_stop", [](std::uint8_t s) { return encode_stream(s, false); }, ok()},
    {"stream_too_large", [](std::uint8_t s) { return encode_stream(s, true); }, failed(Status::DeviceError)},
    {"app_control", [](std::uint8_t s) { return encode_app_control(s, true, false, true); }, ok()},
    {"app_control_refused", [](std::uint8_t s) { return encode_app_control(s, false, true, false); },
     failed(Status::Refused)},
    {"set_mode", [](std::uint8_t s) { return encode_set_mode(s, 200); }, ok()},
    {"get_battery_busy", encode_get_battery, failed(Status::Busy)},
    // A sensor at fault: the command fails with a protocol error.
    {"get_battery_short", encode_get_battery, std::nullopt},
    {"get_battery_long", encode_get_battery, std::nullopt},
    {"get_battery_over_100", encode_get_battery, std::nullopt},
    {"get_raw_config_short", [](std::uint8_t s) { return encode_get_raw_config(s, Kind::Eeg); }, std::nullopt},
    {"get_raw_config_long", [](std::uint8_t s) { return encode_get_raw_config(s, Kind::Eeg); }, std::nullopt},
    {"get_info_long", [](std::uint8_t s) { return encode_get_info(s, InfoField::Name); }, std::nullopt},
    {"get_cap_short", [](std::uint8_t s) { return encode_get_cap(s, Kind::Eeg); }, std::nullopt},
    {"get_imu_config_long", encode_get_imu_config, std::nullopt},
    {"set_mode_long", [](std::uint8_t s) { return encode_set_mode(s, 1); }, std::nullopt},
    {"status_with_data", encode_get_feature_map, std::nullopt},
    {"unknown_status", encode_get_feature_map, std::nullopt},
};

// Runs a request through the pending table and answers it with `frame`, cut into `notifications`.
std::optional<Completion> exchange(PendingCommand& pending, ResponseReassembler& reassembler, Op op,
                                   const std::vector<Bytes>& notifications) {
  // Each notification is appended and then drained completely, since one notification can finish
  // several frames or none.
  std::optional<Completion> completion;
  for (const Bytes& notification : notifications) {
    reassembler.append(notification);
    while (auto payload = reassembler.next()) {
      OfferResult result = pending.offer(*payload);
      if (result.completion) {
        // A second completion fails the test but still replaces the first one returned.
        EXPECT_FALSE(completion) << "completed twice";
        EXPECT_EQ(result.completion->op, op);
        completion = std::move(result.completion);
      }
    }
  }
  return completion;
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, RequestBytesAndDecodedResponse) {
  const GoldenCase& c = GetParam();
  // at() throws std::out_of_range for a case with no vector, which fails the test.
  const Vector& vector = vectors().at(c.name);
  ASSERT_GE(vector.request.size(), 2u);
  // The encoder is asked for the vector's own sequence number, the request's second byte, so that
  // the encoded bytes can match the vector exactly.
  const std::uint8_t seq = vector.request[1];

  const Request request = c.encode(seq);
  EXPECT_EQ(Bytes(request.bytes().begin(), request.bytes().end()), vector.request);
  EXPECT_LE(request.bytes().size(), kMaxRequestSize);

  PendingCommand pending;
  // begin hands out numbers in turn from 0; for seq 3, the loop uses up 0, 1 and 2, and the begin
  // below yields 3.
  for (int i = 0; i < seq; ++i) {  // bring the table to the vector's sequence number
    ASSERT_TRUE(pending.begin(request.op()));
    pending.abandon();
  }
  ASSERT_EQ(pending.begin(request.op()), seq);
  ResponseReassembler reassembler;
  // The whole response frame arrives in a single notification; the cut tests further down cover
  // split delivery.
  const auto completion = exchange(pending, reassembler, request.op(), {vector.response_frame});
  ASSERT_TRUE(completion);
  if (c.expected) {
    const Response response = decode_response(completion->op, completion->status, completion->data);
    EXPECT_EQ(response.status, c.expected->status);
    EXPECT_EQ(response.data, c.expected->data);
  } else {
    // Malformed answers still complete the command at the matching layer and fail only when
    // decoded.
    EXPECT_THROW(decode_response(completion->op, completion->status, completion->data), ProtocolError);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, Golden, ::testing::ValuesIn(kGoldenCases),
                         [](const auto& info) { return info.param.name; });

// The check works in both directions: every vector except the four skipped needs a case, and
// comparing the count of found names with the table size catches a case whose name has no vector
// or appears twice.
TEST(Golden, EveryVectorHasACase) {
  std::size_t with_case = 0;
  for (const auto& [name, vector] : vectors()) {
    if (name == "unknown_op" || name == "get_info_bad_field" || name == "get_raw_config_bad_kind" ||
        name == "get_battery_wrong_length")
      continue;  // requests the encoders refuse to build; the sensor's tests use them
    const bool found = std::any_of(std::begin(kGoldenCases), std::end(kGoldenCases),
                                   [&](const GoldenCase& c) { return c.name == name; });
    EXPECT_TRUE(found) << name;
    with_case += found;
  }
  EXPECT_EQ(with_case, std::size(kGoldenCases));
}

// A new op of SENSOR_DEVICE_OPS without its golden vector has no test of its encoding and decoding here,
// nor of the simulated sensor's answer, which the same vectors check.
TEST(Golden, EveryOpHasACaseOfAnOkAnswer) {
  // For each op, some case must expect Ok, and its vector's first request byte must equal the op's
  // value.
  for (const Op op : kOps) {
    const bool found = std::any_of(std::begin(kGoldenCases), std::end(kGoldenCases), [&](const GoldenCase& c) {
      return c.expected && c.expected->status == Status::Ok &&
             vectors().at(c.name).request.at(0) == static_cast<std::uint8_t>(op);
    });
    EXPECT_TRUE(found) << op_name(op) << " has no golden vector answered OK in device_protocol_vectors.txt, "
                       << "with its case in kGoldenCases";
  }
}

TEST(Golden, UnknownOpIsAnsweredWithItsOwnEnvelope) {
  // No encoder builds this request, so the test works on the raw frame, parsing only the header.
  const Vector& vector = vectors().at("unknown_op");
  ResponseReassembler reassembler;
  reassembler.append(vector.response_frame);
  const auto payload = reassembler.next();
  ASSERT_TRUE(payload);
  const auto header = parse_response(*payload);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->op, vector.request[0]);
  EXPECT_EQ(header->seq, vector.request[1]);
  EXPECT_EQ(header->status, static_cast<std::uint8_t>(Status::UnknownOp));
  EXPECT_EQ(status_name(header->status), "UNKNOWN_OP");
}

// ---------------------------------------------------------------- encoders

TEST(Encoders, RefuseArgumentsOutsideTheTable) {
  // Each call passes a value just past what its encoder accepts, such as function switch 4 after
  // the accepted 3, or filter 16 after the accepted 15, or a kind that the encoder does not take.
  EXPECT_THROW(encode_get_info(0, static_cast<InfoField>(4)), std::invalid_argument);
  EXPECT_THROW(encode_set_function_switch(0, 4), std::invalid_argument);
  EXPECT_THROW(encode_set_filter_switch(0, 16), std::invalid_argument);
  EXPECT_THROW(encode_get_raw_config(0, Kind::Imu), std::invalid_argument);
  EXPECT_THROW(encode_set_raw_config(0, Kind::Eeg, {}), std::invalid_argument);
  EXPECT_THROW(encode_get_cap(0, Kind::Emg), std::invalid_argument);
}

// Two configs that differ only in k encode to identical bytes, and the length is two header bytes
// plus one byte plus kRawConfigWriteSize.
TEST(Encoders, KIsNeverSent) {
  RawConfig a{250, 24, 0xF, 5, 1.0, 2, 3};
  RawConfig b = a;
  b.k = -7.5;
  const Request with_a = encode_set_raw_config(1, Kind::Ppg, a);
  const Request with_b = encode_set_raw_config(1, Kind::Ppg, b);
  EXPECT_TRUE(std::ranges::equal(with_a.bytes(), with_b.bytes()));
  EXPECT_EQ(encode_set_raw_config(1, Kind::Ppg, a).bytes().size(), 2 + 1 + kRawConfigWriteSize);
}

// Unknown values are printed as two-digit hex after "op" or "status", e.g. 9 becomes "status
// 0x09".
TEST(Names, UnknownValuesReadAsNumbers) {
  EXPECT_EQ(op_name(Op::GetBattery), "GET_BATTERY");
  EXPECT_EQ(op_name(std::uint8_t{0x42}), "op 0x42");
  EXPECT_EQ(status_name(3), "NOT_SUPPORTED");
  EXPECT_EQ(status_name(9), "status 0x09");
}

// ---------------------------------------------------------------- reassembly and matching

Bytes response_frame(std::uint8_t op, std::uint8_t seq, std::uint8_t status, const Bytes& data = {}) {
  // Sets kResponseBit on the op and wraps the payload with marker 0xAA; the frame adds two bytes
  // before the payload and two after, as the test below strips them.
  Bytes payload = {static_cast<std::uint8_t>(op | kResponseBit), seq, status};
  payload.insert(payload.end(), data.begin(), data.end());
  return sensor::testing::universal_frame(0xAA, payload);
}

// Data frames use marker 0x55, so the reassembler must skip them and not return their payloads.
Bytes data_frame(const Bytes& payload) { return sensor::testing::universal_frame(0x55, payload); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The IMU configuration response amid data frames and junk, as a universal stream carries it.
Bytes universal_stream_with_response(std::uint8_t seq) {
  // Response data whose decoding the cut test expects to be ImuConfig{6, 100, 2, 0.125, 0.0625}.
  const Bytes imu = {6, 100, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x3F, 0, 0, 0, 0, 0, 0, 0xB0, 0x3F};
  // In order: a data frame, a three-byte stray fragment, a data frame of 40 bytes equal to the
  // response marker, the response itself, and a final data frame.
  return concat({data_frame({0x10, 0x00, 0x01, 0x7F}),
                 {0xAA, 0x55, 0x01},
                 data_frame(Bytes(40, 0xAA)),
                 response_frame(0x0B, seq, 0, imu),
                 data_frame({0x12, 0x34})});
}

// The stray marker after the first frame claims 85 bytes: it holds the scan
// until they are in, which the data after the response brings.
TEST(Reassembly, AResponseCutAtEveryBoundaryCompletesExactlyOnce) {
  // The trailing 100-byte data frame supplies the bytes that the stray marker's claimed length
  // waits for.
  const Bytes stream = concat({universal_stream_with_response(7), data_frame(Bytes(100, 0x00))});
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    // Stepping the second cut by 5 keeps the number of runs near n²/10 instead of n²/2, while the
    // first cut still visits every byte.
    for (std::size_t second = cut; second <= stream.size(); second += 5) {
      PendingCommand pending;
      // Seven begin/abandon pairs bring the table to sequence 7, the number written into the
      // stream's response.
      for (int i = 0; i < 7; ++i) {
        pending.begin(Op::GetImuConfig);
        pending.abandon();
      }
      ASSERT_EQ(pending.begin(Op::GetImuConfig), 7);
      ResponseReassembler reassembler;
      const auto completion =
          exchange(pending, reassembler, Op::GetImuConfig,
                   {Bytes(stream.begin(), stream.begin() + cut), Bytes(stream.begin() + cut, stream.begin() + second),
                    Bytes(stream.begin() + second, stream.end())});
      ASSERT_TRUE(completion) << "cuts at " << cut << ", " << second;
      EXPECT_EQ(decode_response(completion->op, completion->status, completion->data).data,
                ResponseData(ImuConfig{6, 100, 2, 0.125, 0.0625}));
      EXPECT_EQ(pending.counters().completed, 1u);
      // Junk, data frames and the stray fragment must never reach offer as a payload that counts
      // as stale or duplicate.
      EXPECT_EQ(pending.counters().stale + pending.counters().duplicate, 0u);
    }
  }
}

// A response's bytes may hold a run that passes for a response of its own.
// Wherever a notification ends inside it, after a frame, only the whole
// response comes out.
TEST(Reassembly, ARunInsideAResponseStillArrivingIsNeverTakenForOne) {
  // A complete, valid response frame embedded in the outer response's data, which a scanner
  // restarting at the wrong byte could accept.
  const Bytes inner = response_frame(0x03, 1, 0, {50});
  const Bytes outer = response_frame(0x01, 5, 0, concat({{0x20}, inner, {0x21, 0x22}}));
  // The payload is the frame with its two leading and two trailing bytes removed.
  const Bytes outer_payload(outer.begin() + 2, outer.end() - 2);
  // Cuts run from 1 to size - 1, so both notifications hold part of the outer frame.
  for (std::size_t cut = 1; cut < outer.size(); ++cut) {
    ResponseReassembler reassembler;
    std::vector<Bytes> payloads;
    for (const Bytes& notification :
         {concat({data_frame({0x10, 0x00, 0x01, 0x7F}), Bytes(outer.begin(), outer.begin() + cut)}),
          Bytes(outer.begin() + cut, outer.end())}) {
      reassembler.append(notification);
      while (auto payload = reassembler.next()) payloads.emplace_back(payload->begin(), payload->end());
    }
    EXPECT_EQ(payloads, std::vector<Bytes>{outer_payload}) << "cut after " << cut;
  }
}

TEST(Reassembly, ByteByByte) {
  const Bytes stream = concat({universal_stream_with_response(0), response_frame(0x03, 1, 0, {50})});
  ResponseReassembler reassembler;
  std::vector<Bytes> payloads;
  for (std::uint8_t byte : stream) {
    reassembler.append(Bytes{byte});
    while (auto payload = reassembler.next()) payloads.emplace_back(payload->begin(), payload->end());
  }
  ASSERT_EQ(payloads.size(), 2u);
  // 0x8B is the IMU op 0x0B with the response bit, as response_frame builds it.
  EXPECT_EQ(payloads[0][0], 0x8B);
  EXPECT_EQ(payloads[1], (Bytes{0x83, 1, 0, 50}));
  // The last byte completes the second frame, so nothing may remain buffered.
  EXPECT_EQ(reassembler.buffered(), 0u);
}

TEST(Reassembly, ABadCheckIsNoResponse) {
  Bytes frame = response_frame(0x03, 0, 0, {50});
  // Flipping one bit of the last byte breaks the check, so the frame must be dropped rather than
  // returned.
  frame.back() ^= 1;
  ResponseReassembler reassembler;
  reassembler.append(frame);
  EXPECT_FALSE(reassembler.next());
}

TEST(Reassembly, JunkDoesNotAccumulate) {
  ResponseReassembler reassembler;
  Bytes junk(10000, 0x00);
  // Every seventh byte is a marker whose following bytes claim long lengths, which the reassembler
  // must not wait on without limit.
  for (std::size_t i = 0; i < junk.size(); i += 7) junk[i] = 0xAA;  // markers with long lengths
  for (int round = 0; round < 20; ++round) {
    reassembler.append(junk);
    while (reassembler.next()) {
    }
    EXPECT_LT(reassembler.buffered(), 260u);
  }
  EXPECT_EQ(reassembler.overflows(), 0u);
  reassembler.append(response_frame(0x02, 9, 0, {1, 2, 3, 4}));
  const auto payload = reassembler.next();
  ASSERT_TRUE(payload);
  // Seven bytes: the op, seq and status header plus the four data bytes, showing that the junk
  // left no stale state.
  EXPECT_EQ(payload->size(), 7u);
}

// 600 commands wrap the 8-bit sequence twice, so numbers 0 to 87 are reused.
TEST(Matching, SequenceWrapsAndEachCommandTakesOnlyItsOwnResponse) {
  PendingCommand pending;
  for (int n = 0; n < 600; ++n) {
    const auto seq = pending.begin(Op::GetBattery);
    ASSERT_TRUE(seq);
    EXPECT_EQ(*seq, n % 256);
    EXPECT_FALSE(pending.begin(Op::GetBattery)) << "one outstanding command at a time";
    const std::uint8_t previous = static_cast<std::uint8_t>(*seq - 1);
    // The previous command's answer, another op with this seq, then the right one, then its copy.
    EXPECT_EQ(pending.offer(Bytes{0x83, previous, 0, 1}).match, n == 0 ? Match::Stale : Match::Duplicate);
    // Matching needs both the op and the seq, so a GET_FEATURE_MAP answer carrying the battery
    // command's number is stale.
    EXPECT_EQ(pending.offer(Bytes{0x82, *seq, 0}).match, Match::Stale);
    EXPECT_EQ(pending.offer(Bytes{0x83, *seq, 0, 1}).match, Match::Completed);
    EXPECT_EQ(pending.offer(Bytes{0x83, *seq, 0, 1}).match, Match::Duplicate);
  }
  EXPECT_EQ(pending.counters().completed, 600u);
}

TEST(Matching, ALateAnswerToAnAbandonedCommandIsStale) {
  PendingCommand pending;
  const auto timed_out = pending.begin(Op::GetBattery);
  pending.abandon();
  const auto next = pending.begin(Op::GetBattery);
  // The answer is set aside without completing or cancelling the new command, which stays
  // outstanding and takes its own answer.
  EXPECT_EQ(pending.offer(Bytes{0x83, *timed_out, 0, 1}).match, Match::Late);
  EXPECT_TRUE(pending.outstanding());
  EXPECT_EQ(pending.offer(Bytes{0x83, *next, 0, 2}).completion->data, (Bytes{2}));
}

// A command given up, then the next one, of the same op or another or none yet: the late answer of the first is set
// aside (a copy of it, as a universal stream's two scans offer, is a duplicate), held against nothing, and the next
// command still takes its own answer.
struct LateCase {
  const char* name;
  std::optional<Op> next;  // the command outstanding when the late answer comes
};

class LateAnswer : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateAnswer, IsSetAsideAndTheNextCommandWaitsForItsOwn) {
  PendingCommand pending;
  // Completing command 0 first ensures that the given-up command has number 1 and that a
  // stale-but-not-late path has been exercised.
  ASSERT_TRUE(pending.begin(Op::GetBattery));  // one that completes first: its copy is a duplicate, not late
  ASSERT_TRUE(pending.offer(Bytes{0x83, 0, 0, 50}).completion);
  const auto given_up = pending.begin(Op::GetBattery);
  pending.abandon();
  std::optional<std::uint8_t> next;
  if (GetParam().next) next = pending.begin(*GetParam().next);

  const OfferResult late = pending.offer(Bytes{0x83, *given_up, 0, 51});
  EXPECT_EQ(late.match, Match::Late);
  EXPECT_FALSE(late.completion);
  EXPECT_EQ(late.op, 0x03);
  EXPECT_EQ(late.seq, *given_up);
  EXPECT_EQ(pending.offer(Bytes{0x83, *given_up, 0, 51}).match, Match::Duplicate);
  EXPECT_FALSE(pending.rejected().any()) << "a late answer is no fault of the outstanding command";
  // The single late offer counts under both late and stale, since no other offer in this test is
  // stale.
  EXPECT_EQ(pending.counters().late, 1u);
  EXPECT_EQ(pending.counters().stale, 1u);
  EXPECT_EQ(pending.counters().duplicate, 1u);
  EXPECT_EQ(pending.outstanding(), next.has_value());
  if (!next) return;
  // The same four data bytes serve both ops, because completion here depends on op and seq, not on
  // the data's length.
  const std::uint8_t op = static_cast<std::uint8_t>(*GetParam().next) | kResponseBit;
  const OfferResult own = pending.offer(Bytes{op, *next, 0, 1, 0, 0, 0});
  ASSERT_TRUE(own.completion);
  EXPECT_EQ(own.completion->seq, *next);
}

INSTANTIATE_TEST_SUITE_P(Matching, LateAnswer,
                         ::testing::Values(LateCase{"SameOpOutstanding", Op::GetBattery},
                                           LateCase{"OtherOpOutstanding", Op::GetFeatureMap},
                                           LateCase{"NoneOutstanding", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Matching, AnAnswerWithANumberNoCommandWasGivenUpWithStaysOutOfSequence) {
  PendingCommand pending;
  const auto given_up = pending.begin(Op::GetBattery);
  pending.abandon();
  const auto next = pending.begin(Op::GetBattery);
  // The sensor numbers its answer wrongly: not the given-up command's, not the outstanding one's.
  const auto wrong = static_cast<std::uint8_t>(*next + 1);
  // An answer with a number that matches neither the abandoned nor the outstanding command is
  // stale and is recorded against the outstanding command as out of sequence.
  EXPECT_EQ(pending.offer(Bytes{0x83, wrong, 0, 1}).match, Match::Stale);
  EXPECT_EQ(pending.rejected().out_of_sequence, 1u);
  // Nor is a given-up command's number another op's late answer.
  EXPECT_EQ(pending.offer(Bytes{0x82, *given_up, 0, 1, 0, 0, 0}).match, Match::Stale);
  EXPECT_EQ(pending.counters().late, 0u);
}

TEST(Matching, ANumberTakenAgainBelongsToTheNewCommand) {
  PendingCommand pending;
  const auto given_up = pending.begin(Op::GetBattery);
  pending.abandon();
  // 255 completed commands wrap the counter, so the next begin gets the abandoned command's number
  // again.
  for (int n = 1; n < 256; ++n) {
    const auto seq = pending.begin(Op::GetFeatureMap);
    ASSERT_TRUE(pending.offer(Bytes{0x82, *seq, 0, 1, 0, 0, 0}).completion);
  }
  const auto again = pending.begin(Op::GetBattery);
  ASSERT_EQ(again, given_up);
  // Once the number is reissued, its answer completes the new command instead of being set aside
  // as late.
  const OfferResult answer = pending.offer(Bytes{0x83, *again, 0, 9});
  ASSERT_TRUE(answer.completion);
  EXPECT_EQ(answer.completion->data, (Bytes{9}));
}

TEST(Matching, MalformedPayloadsAreCounted) {
  PendingCommand pending;
  pending.begin(Op::GetBattery);
  // Two bytes are too short for the op, seq and status header.
  EXPECT_EQ(pending.offer(Bytes{0x83, 0}).match, Match::Malformed);
  // The op lacks the response bit, so the payload is rejected even though its seq matches.
  EXPECT_EQ(pending.offer(Bytes{0x03, 0, 0}).match, Match::Malformed);
  EXPECT_EQ(pending.counters().malformed, 2u);
  // Malformed payloads leave the outstanding command waiting.
  EXPECT_TRUE(pending.outstanding());
}

// ---------------------------------------------------------------- hello

TEST(Hello, RoundTripAndRefusals) {
  Hello hello;
  hello.universal_stream = true;
  hello.mac = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  const auto bytes = encode_hello(hello);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), (Bytes{0x5A, 0x50, 1, 1, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}));
  const Hello parsed = parse_hello(bytes);
  EXPECT_TRUE(parsed.universal_stream);
  // The MAC is printed as uppercase hex pairs joined by colons.
  EXPECT_EQ(parsed.mac_text(), "0A:1B:2C:3D:4E:5F");

  // Each pair overwrites one of the four header bytes with a nearby value; every one of these
  // changes must be refused.
  const std::pair<std::size_t, std::uint8_t> corruptions[] = {{0, 0x5B}, {1, 0x51}, {2, 2}, {3, 3}};
  for (auto [at, value] : corruptions) {
    Bytes bad(bytes.begin(), bytes.end());
    bad[at] = value;
    EXPECT_THROW(parse_hello(bad), ProtocolError) << at;
  }
  // A message one byte short and one a byte too long must both throw.
  EXPECT_THROW(parse_hello(Bytes(bytes.begin(), bytes.end() - 1)), ProtocolError);
  EXPECT_THROW(parse_hello(Bytes(11, 0)), ProtocolError);
}

}  // namespace
