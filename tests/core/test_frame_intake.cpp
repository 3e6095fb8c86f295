// Framed intake: frames found in the reassembled stream, split and merged
// frames, junk, wrong checks, the size cap, response frames and the trim.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "decoder_harness.hpp"

namespace {

using namespace sensor::core;
using namespace sensor::core::decoding;
using namespace sensor::core::records;
using namespace sensor::testing;

// One EEG package per frame: index i, value v (one 8-bit channel, psc 1).
Bytes eeg(std::uint16_t index, std::uint8_t value) {
  return {0x10, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8), value};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
Bytes c8(const Bytes& payload) { return concatenated_frame(payload); }
Bytes u16(const Bytes& payload) { return universal_frame(0x55, payload); }
Bytes response(const Bytes& payload) { return universal_frame(0xAA, payload); }

struct Intake {
  DecoderHarness h;
  FrameFormat format;
  std::vector<Bytes> responses;

  explicit Intake(FrameFormat f) : format(f) {
    h.configure(LumetType::DATA_TYPE_EEG, one_channel_template(code(DataType::NTF_EEG)));
  }
  // One notification, then one scan, as one intake cycle does.
  void feed(const Bytes& notification) {
    h.core.lock()->append(notification);
    scan();
  }
  void scan() {
    BufferScan scan = h.core.lock()->begin_scan(format);
    while (auto r = h.core.lock()->scan(h.settings, h.output, scan)) responses.emplace_back(r->begin(), r->end());
    h.core.lock()->end_scan(scan);
  }
  std::vector<std::int64_t> values() const {
    std::vector<std::int64_t> out;
    for (const auto& record : h.output.records[0]) out.push_back(record.channels[0][0].raw_data);
    return out;
  }
  Bytes buffer() {
    auto state = h.core.lock();
    const auto bytes = state->buffer().bytes();
    return Bytes(bytes.begin(), bytes.end());
  }
};

struct IntakeCase {
  std::string name;
  FrameFormat format;
  bool transferring;
  std::vector<Bytes> notifications;
  std::vector<std::int64_t> values;  // EEG values decoded, in order
  Bytes left;                        // bytes left in the buffer
  std::vector<Bytes> responses = {};
};

class IntakeTable : public ::testing::TestWithParam<IntakeCase> {};

TEST_P(IntakeTable, FindsFramesAndTrims) {
  const IntakeCase& c = GetParam();
  Intake in(c.format);
  in.h.core.transferring() = c.transferring;
  for (const Bytes& n : c.notifications) in.feed(n);
  EXPECT_EQ(in.values(), c.values);
  EXPECT_EQ(in.buffer(), c.left);
  EXPECT_EQ(in.responses, c.responses);
}

const Bytes kExample = {0x10, 0x00, 0x01, 0x7F};
const Bytes kExampleFrame = c8(eeg(1, 1));

INSTANTIATE_TEST_SUITE_P(
    Frames, IntakeTable,
    ::testing::Values(
        IntakeCase{
            "WorkedExample", FrameFormat::Concatenated, true, {{0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x08}}, {0x7F}, {}},
        IntakeCase{"SplitFrameWaitsForItsRest",
                   FrameFormat::Concatenated,
                   true,
                   {Bytes(kExampleFrame.begin(), kExampleFrame.begin() + 3),
                    Bytes(kExampleFrame.begin() + 3, kExampleFrame.end())},
                   {1},
                   {}},
        IntakeCase{"TwoFramesInOneNotification",
                   FrameFormat::Concatenated,
                   true,
                   {cat({c8(eeg(1, 1)), c8(eeg(2, 2))})},
                   {1, 2},
                   {}},
        IntakeCase{"JunkBeforeAFrameGoesWithIt",
                   FrameFormat::Concatenated,
                   true,
                   {cat({{0x01, 0x02, 0x55}, c8(eeg(1, 3))})},
                   {3},
                   {}},
        IntakeCase{"LengthsBelowTwoAreSkipped",
                   FrameFormat::Concatenated,
                   true,
                   {cat({{0x55, 0x00, 0x55, 0x01, 0x10}, c8(eeg(1, 4))})},
                   {4},
                   {}},
        IntakeCase{"WrongCheckThenValidFrame",
                   FrameFormat::Concatenated,
                   true,
                   {cat({{0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x09}, c8(eeg(1, 5))})},
                   {5},
                   {}},
        IntakeCase{"TrailingMarkerStays", FrameFormat::Concatenated, true, {cat({c8(eeg(1, 6)), {0x55}})}, {6}, {0x55}},
        IntakeCase{"RefusedFrameStaysUntilALaterOneIsConsumed",
                   FrameFormat::Concatenated,
                   true,
                   {c8(cat({eeg(1, 7), {0x00}})), c8(eeg(1, 8))},
                   {8},
                   {}},
        IntakeCase{
            "NotTransferringKeepsDataFrames", FrameFormat::Concatenated, false, {c8(eeg(1, 9))}, {}, c8(eeg(1, 9))},
        IntakeCase{"UniversalWorkedExample",
                   FrameFormat::Universal,
                   true,
                   {{0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x94, 0x44}},
                   {0x7F},
                   {}},
        IntakeCase{"UniversalSwappedCheckBytes",
                   FrameFormat::Universal,
                   true,
                   {{0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x44, 0x94}},
                   {},
                   {0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x44, 0x94}},
        IntakeCase{"CrcEightFrameIsNoUniversalFrame",
                   FrameFormat::Universal,
                   true,
                   {{0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x08, 0x00}},
                   {},
                   {0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x08, 0x00}},
        IntakeCase{
            "OtherMarkerIsSkipped", FrameFormat::Universal, true, {cat({{0x56, 0x04}, u16(eeg(1, 2))})}, {2}, {}},
        IntakeCase{"ResponseWhileNotTransferringDropsEarlierDataFrames",
                   FrameFormat::Universal,
                   false,
                   {cat({u16(eeg(1, 1)), response({0x01, 0x02, 0x03}), u16(eeg(2, 2))})},
                   {},
                   u16(eeg(2, 2)),
                   {{0x01, 0x02, 0x03}}},
        IntakeCase{"DataAndResponsesInStreamOrder",
                   FrameFormat::Universal,
                   true,
                   {cat({response({0x09, 0x09}), u16(eeg(1, 1)), response({0x0A, 0x0B}), u16(eeg(2, 2))})},
                   {1, 2},
                   {},
                   {{0x09, 0x09}, {0x0A, 0x0B}}},
        IntakeCase{"CheckByteArrivesLast",
                   FrameFormat::Concatenated,
                   true,
                   {{0x55, 0x04, 0x10, 0x00, 0x01, 0x7F}, {0x08}},
                   {0x7F},
                   {}},
        IntakeCase{"MarkerBeforeAFrame", FrameFormat::Concatenated, true, {cat({{0x55}, c8(eeg(1, 3))})}, {3}, {}},
        IntakeCase{"MarkerInsideAConsumedPayload",
                   FrameFormat::Concatenated,
                   true,
                   {cat({c8(eeg(1, 0x55)), c8(eeg(2, 4))})},
                   {0x55, 4},
                   {}},
        IntakeCase{"ResponseMarkerMeansNothingInConcatenated",
                   FrameFormat::Concatenated,
                   true,
                   {{0xAA, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x08}},
                   {},
                   {0xAA, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x08}},
        IntakeCase{"UniversalHighCheckByteMissing",
                   FrameFormat::Universal,
                   true,
                   {{0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x94}},
                   {},
                   {0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x94}},
        IntakeCase{"UniversalShortestResponse",
                   FrameFormat::Universal,
                   true,
                   {response({0x01, 0x02})},
                   {},
                   {},
                   {{0x01, 0x02}}},
        IntakeCase{"UniversalLongestResponse",
                   FrameFormat::Universal,
                   false,
                   {response(Bytes(255, 0xA5))},
                   {},
                   {},
                   {Bytes(255, 0xA5)}},
        IntakeCase{"SplitUniversalFrame",
                   FrameFormat::Universal,
                   true,
                   {Bytes{0x55, 0x04, 0x10}, Bytes{0x00, 0x01, 0x7F, 0x94}, Bytes{0x44}},
                   {0x7F},
                   {}}),
    [](const auto& info) { return info.param.name; });

// The generator frames independently of the decoder; its frames must be the documented ones.
TEST(FrameIntake, GeneratorFramesAreTheWorkedExamples) {
  EXPECT_EQ(concatenated_frame(kExample), (Bytes{0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x08}));
  EXPECT_EQ(universal_frame(0x55, kExample), (Bytes{0x55, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x94, 0x44}));
  EXPECT_EQ(universal_frame(0xAA, kExample), (Bytes{0xAA, 0x04, 0x10, 0x00, 0x01, 0x7F, 0x94, 0x44}));
  const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(concatenated_frame(digits).back(), 0xF4);
  const Bytes universal = universal_frame(0x55, digits);
  EXPECT_EQ(Bytes(universal.end() - 2, universal.end()), (Bytes{0x4B, 0x37}));
}

TEST(FrameIntake, CapEmptiesTheBufferBeforeTheNextNotification) {
  Intake in(FrameFormat::Concatenated);
  in.h.core.transferring() = false;
  const Bytes chunk(4096, 0x00);
  for (int i = 0; i < 16; ++i) in.h.core.lock()->append(chunk);
  EXPECT_EQ(in.h.core.lock()->buffer().size(), 65536u);
  in.h.core.lock()->append(Bytes{0x01});  // exactly at the cap: kept
  EXPECT_EQ(in.h.core.lock()->buffer().size(), 65537u);
  EXPECT_TRUE(in.h.log.texts(LogLevel::Warning).empty());
  in.h.core.lock()->append(Bytes{0x02, 0x03});
  EXPECT_EQ(in.buffer(), (Bytes{0x02, 0x03}));
  EXPECT_EQ(in.h.log.texts(LogLevel::Warning), std::vector<std::string>{"Concat buffer exceeded 65536, clearing"});
}

// An output whose error callback raises, like a host callback that fails.
class FailingErrorCallback final : public DecodeOutput {
 public:
  void record(LumetType slot, const RecordView& view) override { inner.record(slot, view); }
  void error_text(std::string_view) override { throw std::runtime_error("callback failed"); }
  RecordingOutput inner;
};

TEST(FrameIntake, FrameWhoseHandlingFailsIsLoggedAndConsumed) {
  for (FrameFormat format : {FrameFormat::Concatenated, FrameFormat::Universal}) {
    Intake in(format);
    LumetRecord gesture = in.h.slot(LumetType::DATA_TYPE_EEG);
    gesture.data_type = code(DataType::NTF_GEST);
    in.h.configure(LumetType::DATA_TYPE_GEST, gesture);
    FailingErrorCallback output;
    const auto frame = [&](const Bytes& p) { return format == FrameFormat::Universal ? u16(p) : c8(p); };
    const Bytes short_gesture = {0x07, 0x01, 0x00, 0x05, 0x05, 0x01};
    in.h.core.lock()->append(cat({frame(short_gesture), frame(eeg(2, 2))}));
    BufferScan scan = in.h.core.lock()->begin_scan(format);
    EXPECT_FALSE(in.h.core.lock()->scan(in.h.settings, output, scan));
    in.h.core.lock()->end_scan(scan);
    EXPECT_EQ(in.h.core.lock()->buffer().size(), 0u);
    ASSERT_EQ(output.inner.records[0].size(), 1u);
    EXPECT_EQ(output.inner.records[0][0].channels[0][0].raw_data, 2);
    const auto errors = in.h.log.texts(LogLevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], format == FrameFormat::Universal
                             ? "Unexpected error in universal concat data processing\ncallback failed"
                             : "Unexpected error in concat data processing\ncallback failed");
  }
}

// An output that fails on its first record, like a record that cannot be serialised.
class FailingFirstRecord final : public DecodeOutput {
 public:
  void record(LumetType slot, const RecordView& view) override {
    if (!failed_) {
      failed_ = true;
      throw std::overflow_error("value too wide");
    }
    inner.record(slot, view);
  }
  void error_text(std::string_view text) override { inner.error_text(text); }
  RecordingOutput inner;

 private:
  bool failed_ = false;
};

TEST(FrameIntake, RecordThatFailsIsDroppedAndTheNextOnesGoOn) {
  Intake in(FrameFormat::Concatenated);
  in.h.slot(LumetType::DATA_TYPE_EEG).min_package_sample_count = 1;
  FailingFirstRecord output;
  in.h.core.lock()->append(cat({c8(eeg(1, 1)), c8(eeg(2, 2))}));
  BufferScan scan = in.h.core.lock()->begin_scan(FrameFormat::Concatenated);
  EXPECT_FALSE(in.h.core.lock()->scan(in.h.settings, output, scan));
  in.h.core.lock()->end_scan(scan);
  ASSERT_EQ(output.inner.records[0].size(), 1u);
  EXPECT_EQ(output.inner.records[0][0].channels[0][0].raw_data, 2);
  EXPECT_EQ(in.h.log.texts(LogLevel::Error),
            std::vector<std::string>{"Failed to serialize Lumet to FlatBuffers: value too wide"});
}

TEST(FrameIntake, ClearDuringAResponseHandOffEndsTheScanUntrimmed) {
  Intake in(FrameFormat::Universal);
  in.h.core.lock()->append(cat({response({1, 2}), u16(eeg(1, 1))}));
  BufferScan scan = in.h.core.lock()->begin_scan(FrameFormat::Universal);
  ASSERT_TRUE(in.h.core.lock()->scan(in.h.settings, in.h.output, scan));
  in.h.core.lock()->clear();
  in.h.core.lock()->append(u16(eeg(1, 5)));
  EXPECT_FALSE(in.h.core.lock()->scan(in.h.settings, in.h.output, scan));
  in.h.core.lock()->end_scan(scan);
  EXPECT_EQ(in.buffer(), u16(eeg(1, 5)));
  EXPECT_TRUE(in.values().empty());
}

TEST(FrameIntake, PlainPayloadIsOnePackageWhateverItsFirstByte) {
  DecoderHarness h;
  h.configure(LumetType::DATA_TYPE_EEG, one_channel_template(code(DataType::NTF_EEG)));
  // A framed EEG package sent plain is not unwrapped: type 0x55 is no data type.
  EXPECT_FALSE(h.core.lock()->process_plain(h.settings, h.output, c8(eeg(1, 1))));
  EXPECT_TRUE(h.core.lock()->process_plain(h.settings, h.output, eeg(1, 1)));
  EXPECT_EQ(h.records(LumetType::DATA_TYPE_EEG), 1u);
}

TEST(FrameIntake, ScannerResumesAfterTheMarkerOfAnUnconsumedFrame) {
  // A valid frame inside the payload of a refused one is found.
  const Bytes inner = c8(eeg(1, 3));
  Bytes outer_payload = {0x10, 0x01, 0x00};
  outer_payload.insert(outer_payload.end(), inner.begin(), inner.end());
  Intake in(FrameFormat::Concatenated);
  in.feed(c8(outer_payload));
  EXPECT_EQ(in.values(), std::vector<std::int64_t>{3});
  EXPECT_EQ(in.buffer(), Bytes{c8(outer_payload).back()});
}

}  // namespace

// A link lost in the middle of a frame leaves its head in the buffer; the
// sensor sends that frame again whole when the stream goes on. Wherever the
// cut falls, and across the index wrap, no package is counted lost. The head
// sits where the last frame ended, so it holds the scan until the bytes its
// length byte claims are in (a lone marker reads the next marker as a length
// of 85): the frames sent meanwhile are decoded then, in order.
TEST(FrameIntake, AFrameCutByALinkLossAndSentAgainIsNoLoss) {
  for (FrameFormat format : {FrameFormat::Concatenated, FrameFormat::Universal}) {
    const auto frame = [&](std::uint16_t index) {
      return format == FrameFormat::Universal ? u16(eeg(index, static_cast<std::uint8_t>(index)))
                                              : c8(eeg(index, static_cast<std::uint8_t>(index)));
    };
    const std::uint16_t first = 65533;
    for (std::size_t cut = 1; cut < frame(0).size(); ++cut) {
      Intake in(format);
      for (std::uint16_t i = first; i != 0; ++i) in.feed(frame(i));
      const Bytes cut_frame = frame(0);
      in.feed(Bytes(cut_frame.begin(), cut_frame.begin() + static_cast<std::ptrdiff_t>(cut)));
      in.feed(cat({frame(0), frame(1)}));
      std::vector<std::int64_t> sent = {253, 254, 255, 0, 1};
      for (std::uint16_t i = 2; i <= 40; ++i) {
        in.feed(frame(i));
        sent.push_back(i);
      }
      EXPECT_EQ(in.values(), sent) << "cut after " << cut;
      EXPECT_EQ(in.h.slot(LumetType::DATA_TYPE_EEG).lost_package_count, 0) << "cut after " << cut;
    }
  }
}

namespace {

// A long EEG package (one 8-bit channel, 24 samples) whose samples may hold a
// whole short frame: an ECG package or a response, each valid on its own.
struct LongFrames {
  static constexpr std::int64_t kSamples = 24;
  Intake in;
  explicit LongFrames(FrameFormat format) : in(format) {
    in.h.configure(
        LumetType::DATA_TYPE_EEG,
        template_record("AA", {.rate = 500, .samples_per_package = kSamples, .samples_per_record = kSamples}));
    in.h.configure(LumetType::DATA_TYPE_ECG, one_channel_template(code(DataType::NTF_ECG)));
  }
  Bytes frame(const Bytes& payload) const { return in.format == FrameFormat::Universal ? u16(payload) : c8(payload); }
  // EEG package i; its samples start with `inside` and go on with i.
  Bytes eeg_frame(std::uint16_t index, const Bytes& inside = {}) const {
    Bytes payload = {0x10, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
    payload.insert(payload.end(), inside.begin(), inside.end());
    payload.resize(3 + kSamples, static_cast<std::uint8_t>(index));
    return frame(payload);
  }
  // The EEG packages decoded, by the index that their last sample repeats.
  std::vector<std::int64_t> eeg_packages() {
    std::vector<std::int64_t> indices;
    for (const auto& record : in.h.output.records[static_cast<std::size_t>(LumetType::DATA_TYPE_EEG)])
      indices.push_back(record.channels[0].back().raw_data);
    return indices;
  }
  std::size_t ecg_records() const {
    return in.h.output.records[static_cast<std::size_t>(LumetType::DATA_TYPE_ECG)].size();
  }
};

}  // namespace

// A frame's bytes may hold a run that passes for a whole frame (here an ECG
// package or a response). Wherever a notification ends inside that frame, after
// a frame consumed before it, the run is never taken for a frame of its own and
// the frame around it is decoded once its bytes are in: no package lost.
TEST(FrameIntake, ARunInsideAFrameStillArrivingIsNeverTakenForAFrame) {
  struct Case {
    FrameFormat format;
    Bytes inside;
  };
  const Bytes ecg_package = {0x11, 0x05, 0x00, 0x42};
  const std::vector<Case> cases = {{FrameFormat::Concatenated, c8(ecg_package)},
                                   {FrameFormat::Universal, u16(ecg_package)},
                                   {FrameFormat::Universal, response({0x10, 0x00, 0x01, 0x7F})}};
  for (const Case& c : cases) {
    const std::string name = (c.format == FrameFormat::Universal ? "universal, " : "concatenated, ") +
                             std::string(c.inside[0] == 0xAA ? "response" : "data") + " inside";
    LongFrames sample(c.format);
    const Bytes outer = sample.eeg_frame(2, c.inside);
    for (std::size_t cut = 1; cut < outer.size(); ++cut) {
      LongFrames f(c.format);
      f.in.feed(cat({f.eeg_frame(1), Bytes(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(cut))}));
      f.in.feed(cat({Bytes(outer.begin() + static_cast<std::ptrdiff_t>(cut), outer.end()), f.eeg_frame(3)}));
      EXPECT_EQ(f.eeg_packages(), (std::vector<std::int64_t>{1, 2, 3})) << name << ", cut after " << cut;
      EXPECT_EQ(f.ecg_records(), 0u) << name << ", cut after " << cut;
      EXPECT_TRUE(f.in.responses.empty()) << name << ", cut after " << cut;
      EXPECT_EQ(f.in.h.slot(LumetType::DATA_TYPE_EEG).lost_package_count, 0) << name << ", cut after " << cut;
    }
  }
}

// Only a trim at the end of a consumed frame tells where the next one begins.
// A buffer emptied by a clear, the watchdog's purge or the size cap begins
// anywhere: a stray marker there is skipped and the frame behind it decoded.
TEST(FrameIntake, AnEmptiedBufferHuntsPastAStrayMarker) {
  const std::vector<std::pair<std::string, std::function<void(Intake&)>>> emptyings = {
      {"clear", [](Intake& in) { in.h.core.lock()->clear(); }},
      {"purge", [](Intake& in) { in.h.core.lock()->clear_buffer(); }},
      {"size cap",
       [](Intake& in) {
         for (int i = 0; i < 17; ++i) in.feed(Bytes(4096, 0x00));
       }},
  };
  for (const auto& [name, empty] : emptyings) {
    Intake in(FrameFormat::Concatenated);
    in.feed(c8(eeg(1, 1)));
    empty(in);
    in.feed(cat({{0x55}, c8(eeg(2, 2))}));
    EXPECT_EQ(in.values(), (std::vector<std::int64_t>{1, 2})) << name;
  }
}

// Bytes held behind a frame still arriving are scanned once more when the
// stream ends, hunting as in an emptied buffer: nothing that came before the
// end stays undecoded.
TEST(FrameIntake, AStreamThatEndsHoldingHasItsLastFramesDecoded) {
  for (FrameFormat format : {FrameFormat::Concatenated, FrameFormat::Universal}) {
    const auto frame = [&](const Bytes& payload) {
      return format == FrameFormat::Universal ? u16(payload) : c8(payload);
    };
    Intake in(format);
    in.feed(frame(eeg(1, 1)));
    in.feed(cat({{0x55, 0x40}, frame(eeg(2, 2)), frame(eeg(3, 3))}));  // a marker claiming 64 bytes
    EXPECT_EQ(in.values(), std::vector<std::int64_t>{1});
    EXPECT_TRUE(in.h.core.lock()->holding());
    BufferScan last = in.h.core.lock()->begin_scan(format, true);
    EXPECT_FALSE(in.h.core.lock()->scan(in.h.settings, in.h.output, last));
    in.h.core.lock()->end_scan(last);
    EXPECT_EQ(in.values(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_FALSE(in.h.core.lock()->holding());
    EXPECT_EQ(in.h.slot(LumetType::DATA_TYPE_EEG).lost_package_count, 0);
  }
}
