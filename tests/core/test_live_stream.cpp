// A live stream, as the simulated sensor reads it: slices of any size send the
// same pieces, each type falls due at its sample clock, what it sent decodes to
// the records it hands out, and a stream that starts from another's next
// indices skips none.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/decoding/decoder_core.hpp"
#include "stream_generator.hpp"

namespace {

using namespace sensor::testing;
using sensor::core::decoding::DecoderCore;
using sensor::core::decoding::kTemplateCount;
using sensor::core::decoding::LumetType;
using sensor::core::decoding::SystemWallClock;
using Bytes = std::vector<std::uint8_t>;
using Records = std::array<std::vector<ExpectedRecord>, kTemplateCount>;

// The fixed seed makes two streams built from the same plan send the same bytes. With faults on,
// the fault counts set here are spread over 64 packages per type.
StreamPlan live_plan(bool faults) {
  StreamPlan plan;
  plan.live = true;
  plan.seed = 5;
  plan.packages_per_type = 64;  // the fault window
  if (faults) {
    plan.faults = {.small_losses = 1, .reorders = 1, .duplicates = 1, .bad_checks = 1, .junk = 4, .responses = 2};
  }
  return plan;
}

std::vector<LiveStream::Piece> read_all(LiveStream& stream, double until) {
  std::vector<LiveStream::Piece> pieces;
  // One call with a large second argument. The sliced test shows that reading in small calls gives
  // the same pieces.
  stream.advance(until, 1'000'000, pieces);
  return pieces;
}

// Each slot's records are moved onto the end of into in order, so records taken slice by slice
// line up with one single take.
void append(Records& into, Records&& more) {
  for (std::size_t slot = 0; slot < kTemplateCount; ++slot) {
    for (auto& record : more[slot]) into[slot].push_back(std::move(record));
  }
}

TEST(LiveStream, SlicesDoNotChangeWhatIsSent) {
  const DeviceConfig device = eeg_device(StreamKind::Universal);
  LiveStream whole(device, live_plan(true));
  const auto expected = read_all(whole, 3.0);
  LiveStream sliced(device, live_plan(true));
  std::vector<LiveStream::Piece> pieces;
  std::mt19937 rng(9);
  // The loop makes steps of 0.013 s up to 2.977 s, then a last step to exactly 3.0. Within each
  // step, advance runs with a bound of 1 to 7 until it returns 0, so the step is drained before
  // the clock moves on.
  for (int step = 0; step <= 230; ++step) {
    const double until = step == 230 ? 3.0 : step * 0.013;
    while (sliced.advance(until, 1 + rng() % 7, pieces) > 0) {
    }
  }
  // Pieces must match in due time and in bytes, and the records taken must match as well.
  ASSERT_EQ(pieces.size(), expected.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].due, expected[i].due) << i;
    EXPECT_EQ(pieces[i].bytes, expected[i].bytes) << i;
  }
  EXPECT_EQ(sliced.take_records(), whole.take_records());
}

TEST(LiveStream, EachTypeFallsDueAtItsSampleClock) {
  LiveStream stream(ppg_device(StreamKind::Plain), live_plan(false));
  std::map<int, int> counts;
  double last = 0.0;
  // Due times never decrease. The type is the first byte with its top bit masked off.
  for (const auto& piece : read_all(stream, 10.0)) {
    EXPECT_GE(piece.due, last);
    last = piece.due;
    counts[piece.bytes[0] & 0x7F] += 1;
  }
  // PPG 50 Hz in packages of 5, SpO2 one a second, breathing 25 Hz in packages of 5.
  EXPECT_EQ(counts, (std::map<int, int>{{24, 100}, {23, 10}, {21, 50}}));
}

TEST(LiveStream, WhatItSentDecodesToItsRecords) {
  // Each stream kind and device is read in quarter-second slices up to 4.0, and finish() then
  // hands out what remains. A fresh DecoderCore, with the device installed and transferring set,
  // must decode the notifications to exactly the records the stream handed out.
  for (StreamKind kind : {StreamKind::Plain, StreamKind::Concatenated, StreamKind::Universal}) {
    for (const DeviceConfig& device : all_devices(kind)) {
      LiveStream stream(device, live_plan(true));
      std::vector<Bytes> notifications;
      Records records;
      for (double until = 0.25; until <= 4.0; until += 0.25) {  // read and taken a slice at a time
        for (auto& piece : read_all(stream, until)) notifications.push_back(std::move(piece.bytes));
        append(records, stream.take_records());
      }
      stream.finish();
      append(records, stream.take_records());
      SystemWallClock clock;
      DecoderCore decoder(nullptr, &clock);
      device.install(decoder);
      decoder.transferring() = true;
      const DecodeRun run = decode_stream(decoder, device, notifications, 3);
      std::size_t total = 0;
      for (std::size_t slot = 0; slot < kTemplateCount; ++slot) {
        EXPECT_EQ(run.output.records[slot], records[slot])
            << "kind " << static_cast<int>(kind) << " map " << device.settings.feature_map << " slot " << slot;
        total += records[slot].size();
      }
      // At least one record overall keeps the comparison from passing on empty output.
      EXPECT_GT(total, 0u);
    }
  }
}

TEST(LiveStream, ANextStreamGoesOnFromTheIndexesOfTheLast) {
  const DeviceConfig device = eeg_device(StreamKind::Plain);
  LiveStream first(device, live_plan(false));
  std::map<int, std::int64_t> last_sent;  // by data type
  // The index is read little-endian from bytes 1 and 2. Plain assignment keeps each type's last
  // index, while try_emplace below keeps each type's first.
  for (const auto& piece : read_all(first, 1.0))
    last_sent[piece.bytes[0] & 0x7F] = piece.bytes[1] | piece.bytes[2] << 8;
  StreamPlan plan = live_plan(false);
  plan.first_indices = first.next_indices();
  LiveStream next(device, plan);
  std::map<int, std::int64_t> first_sent;
  for (const auto& piece : read_all(next, 1.0))
    first_sent.try_emplace(piece.bytes[0] & 0x7F, piece.bytes[1] | piece.bytes[2] << 8);
  ASSERT_EQ(first_sent.size(), 3u);  // EEG, ECG, impedance
  // The next stream's first index is the last one sent plus one, wrapping at 65536.
  for (const auto& [type, index] : first_sent) EXPECT_EQ(index, (last_sent.at(type) + 1) % 65536) << type;
}

TEST(LiveStream, ACombinedImuPackageWithoutAllItsPartsSendsNothing) {
  DeviceConfig device = imu_device(StreamKind::Concatenated, true);
  // Without the gyro template, the combined IMU package lacks a part, so 10 s of reading sends no
  // piece.
  device.templates[static_cast<std::size_t>(LumetType::DATA_TYPE_GYRO)].reset();
  LiveStream stream(device, live_plan(false));
  EXPECT_TRUE(read_all(stream, 10.0).empty());
}

}  // namespace

namespace {

// Samples are counted over every slot, record and channel.
std::size_t samples_in(const Records& records) {
  std::size_t samples = 0;
  for (const auto& slot : records) {
    for (const auto& record : slot) {
      for (const auto& channel : record.channels) samples += channel.size();
    }
  }
  return samples;
}

TEST(LiveStream, RecordsAreTakenInPartsAndHeldWithinTheirBound) {
  const DeviceConfig device = eeg_device(StreamKind::Universal);
  StreamPlan plan = live_plan(false);
  LiveStream whole(device, plan);
  read_all(whole, 10.0);
  // Capping the held samples at 4000 makes the stream drop older records over 10 s, while the
  // unbounded stream drops none.
  plan.kept_samples = 4000;
  LiveStream bounded(device, plan);
  read_all(bounded, 10.0);
  EXPECT_GT(bounded.records_dropped(), 0u);
  EXPECT_EQ(whole.records_dropped(), 0u);
  Records parts;
  while (bounded.records_left() > 0) {
    Records part = bounded.take_records(1000);
    // A part may pass its 1000-sample bound by one record, here at most 8 channels x 50 = 400
    // samples.
    EXPECT_LE(samples_in(part), 1000u + 400u);  // a record more at most (8 channels x 50)
    append(parts, std::move(part));
  }
  EXPECT_LE(samples_in(parts), 4000u);
  // What was held is the newest of what the unbounded stream made.
  const Records all = whole.take_records();
  for (std::size_t slot = 0; slot < kTemplateCount; ++slot) {
    ASSERT_LE(parts[slot].size(), all[slot].size());
    // Each slot's parts must equal the last parts.size() records of the unbounded stream.
    EXPECT_TRUE(std::equal(parts[slot].begin(), parts[slot].end(), all[slot].end() - parts[slot].size())) << slot;
  }
}

}  // namespace
