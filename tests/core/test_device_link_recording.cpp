/*
 * Tests for naming, opening and writing notification recordings. recording_stem reduces an address
 * to letters and digits, and recording_file_name adds an optional suffix and a fixed time.
 * open_new_recording creates the directory and takes the first free suffix, up to kMaxNameSuffix.
 * NotificationRecorder writes through a RecordWriter: it buffers data until a period has passed,
 * places stream marks and configurations among the data, and at close rewrites the header with the
 * first and last timestamps. RecorderRegistry closes the recorders still open. The tests read the
 * file back with parse_records and compare record types, payloads and timestamps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/recording/record_writer.hpp"
#include "core/recording/recording_format.hpp"
#include "core/recording/replay_config.hpp"
#include "core/device_link/notification_recorder.hpp"
#include "core/device_link/recording_name.hpp"
#include "recording_test_support.hpp"

namespace {

using namespace sensor::core::device_link;
using sensor::core::recording::RecordWriter;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A fixed local time, so every name for a stem and suffix is predictable. tm_year counts from 1900
// and tm_mon from zero, which explains the offsets.
std::tm noon() {
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 11;
  local.tm_mday = 14;
  local.tm_hour = 12;
  local.tm_min = 3;
  local.tm_sec = 9;
  return local;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id and the test name, so concurrent runs and tests
    // never share one. Any leftover from an earlier run is removed first.
    dir_ = fs::temp_directory_path() / ("zentor_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

struct StemCase {
  std::string given;
  std::string stem;
};

class Stems : public ::testing::TestWithParam<StemCase> {};

TEST_P(Stems, KeepLettersAndDigitsOnly) { EXPECT_EQ(recording_stem(GetParam().given), GetParam().stem); }

// An empty stem, or one with no letters or digits left, falls back to "sensor". Separators, dots,
// slashes and the two non-ASCII bytes are dropped.
INSTANTIATE_TEST_SUITE_P(Addresses, Stems,
                         ::testing::Values(StemCase{"0A:1B:2C:3D:4E:5F", "0A1B2C3D4E5F"},
                                           StemCase{"../../etc/x", "etcx"},  // never a path
                                           StemCase{"6F1C-22\xC3\xA9", "6F1C22"}, StemCase{"", "sensor"},
                                           StemCase{":::", "sensor"}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RecordingNames, EverySuffixMatchesTheRecordingPattern) {
  // Suffix 0 leaves the "-N" part out, and any other suffix is joined to the stem with a dash.
  EXPECT_EQ(recording_file_name("0A1B", 0, noon()), "0A1B_20261214_120309.bin");
  EXPECT_EQ(recording_file_name("0A1B", 9, noon()), "0A1B-9_20261214_120309.bin");
  for (int suffix = 0; suffix <= kMaxNameSuffix; ++suffix) {
    EXPECT_TRUE(sensor::core::recording::is_recording_name(recording_file_name("0A1B", suffix, noon())));
  }
}

TEST_F(TempDir, TakenNamesGetTheNextSuffixUntilNineThenNone) {
  OpenedRecording first = open_new_recording(dir_.string(), "0A1B", noon());
  ASSERT_TRUE(first.sink) << first.failure;  // the directory is made
  EXPECT_EQ(fs::path(first.path).filename(), "0A1B_20261214_120309.bin");
  std::vector<OpenedRecording> held;
  // Each opened recording is kept in held, so its file exists and its sink stays open while the
  // later names are chosen.
  for (int suffix = 1; suffix <= kMaxNameSuffix; ++suffix) {
    OpenedRecording next = open_new_recording(dir_.string(), "0A1B", noon());
    ASSERT_TRUE(next.sink);
    EXPECT_EQ(fs::path(next.path).filename(), recording_file_name("0A1B", suffix, noon()));
    held.push_back(std::move(next));
  }
  // Once suffixes 0 through kMaxNameSuffix are all taken for this second, no file is opened and
  // the failure names the stem.
  const OpenedRecording none = open_new_recording(dir_.string(), "0A1B", noon());
  EXPECT_FALSE(none.sink);
  EXPECT_EQ(none.failure, "every recording name for 0A1B at this second is taken");
}

TEST_F(TempDir, ADirectoryThatCannotBeMadeIsReported) {
  fs::create_directories(dir_);
  // A regular file sits where a directory is needed, so creating "file/sub" below it must fail.
  std::ofstream(dir_ / "file") << "x";
  const OpenedRecording none = open_new_recording((dir_ / "file" / "sub").string(), "0A1B", noon());
  EXPECT_FALSE(none.sink);
  EXPECT_NE(none.failure.find("cannot create"), std::string::npos) << none.failure;
}

struct RecorderFixture : TempDir {
  recording_test::CapturedLog log;
  std::shared_ptr<NotificationRecorder> open_recorder(Clock::time_point now) {
    OpenedRecording opened = open_new_recording(dir_.string(), "0A1B", noon());
    path = opened.path;
    // The recorder owns its writer, which writes to the opened sink and reports into the fixture's
    // captured log.
    return std::make_shared<NotificationRecorder>(
        std::make_unique<RecordWriter>(std::move(opened.sink), opened.path, 64, &log, 1000), now);
  }
  std::vector<recording_test::ParsedRecord> on_disk() const {
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    return recording_test::parse_records(bytes);
  }
  std::string path;
};

TEST_F(RecorderFixture, FlushesOncePerPeriodAndBackFillsTheHeaderAtClose) {
  const Clock::time_point start = Clock::now();
  const auto period = std::chrono::seconds(1);
  auto recorder = open_recorder(start);
  const std::vector<std::uint8_t> note = {1, 2, 3};
  recorder->record_data(note, 2000, start + std::chrono::milliseconds(10), period);
  EXPECT_EQ(on_disk().size(), 0u) << "within the period nothing reaches the file";
  recorder->record_data(note, 2001, start + std::chrono::milliseconds(20), period);
  // A flush due at the end of the period writes the header and both buffered data records, three
  // in all.
  recorder->flush_if_due(start + period, period);
  EXPECT_EQ(on_disk().size(), 3u);
  const std::vector<std::uint8_t> config(1024, 7);
  EXPECT_TRUE(recorder->record_config(config, 2002));
  recorder->record_data(note, 2003, start + period + std::chrono::milliseconds(1), period);
  recorder->close();
  // A second close is accepted, and the config that follows is refused rather than counted as a
  // failure.
  recorder->close();
  EXPECT_FALSE(recorder->record_config(config, 2004));
  const auto records = on_disk();
  // Five records: header, data 2000, data 2001, the config and data 2003.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3].type, sensor::core::recording::kRecordConfig);
  // The header rewritten at close holds the first and last timestamps recorded, 2000 and 2003.
  const auto header = sensor::core::recording::encode_header_payload(2000, 2003);
  EXPECT_EQ(records[0].payload, std::vector<std::uint8_t>(header.begin(), header.end()));
  EXPECT_EQ(recorder->failures(), 0u) << "writes after the close are no failures";
}

TEST_F(RecorderFixture, ABufferedNotificationLeavesADueFlushToRecordData) {
  const Clock::time_point start = Clock::now();
  const auto period = std::chrono::seconds(1);
  auto recorder = open_recorder(start);
  const std::vector<std::uint8_t> note = {1, 2, 3};
  EXPECT_TRUE(recorder->record_data_buffered(note, 2000, start + std::chrono::milliseconds(10), period));
  // When a flush is due, the buffered path returns false and writes nothing, leaving the
  // notification for record_data, which flushes.
  EXPECT_FALSE(recorder->record_data_buffered(note, 2001, start + period, period)) << "a flush is due";
  EXPECT_EQ(on_disk().size(), 0u);
  recorder->record_data(note, 2001, start + period, period);
  // record_data performs the due flush: the header plus the records for 2000 and 2001.
  EXPECT_EQ(on_disk().size(), 3u);
  EXPECT_TRUE(recorder->record_data_buffered(note, 2002, start + period + std::chrono::milliseconds(1), period));
  recorder->close();
  // After close, the buffered path returns false. The record for 2002 was still written by the
  // close, so four records are on disk.
  EXPECT_FALSE(recorder->record_data_buffered(note, 2003, start + 3 * period, period));
  const auto records = on_disk();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].ts, 2002u);
  EXPECT_EQ(recorder->failures(), 0u);
}

// A stream's start with its switches and its stop in the recording; a notification recorded before the start
// began (its put came after the start's take) is told apart from one recorded after it.
TEST_F(RecorderFixture, StreamMarksAndWhatCameBeforeAStart) {
  using sensor::core::recording::StreamEvent;
  using Placed = NotificationRecorder::Placed;
  const Clock::time_point start = Clock::now();
  const auto period = std::chrono::seconds(1);
  auto recorder = open_recorder(start);
  const std::vector<std::uint8_t> note = {1, 2, 3};
  EXPECT_TRUE(recorder->record_stream_mark({StreamEvent::Marked}, 1999));
  const auto before = recorder->record_data(note, 2000, start, period);
  ASSERT_TRUE(before);
  // With no stream started yet, no notification can come before a start.
  EXPECT_FALSE(recorder->precedes_stream_start(*before)) << "no stream started yet";
  EXPECT_EQ(recorder->record_stream_start(0x0123, 2001, false), Placed::Written);
  const auto after = recorder->record_data_buffered(note, 2002, start, period);
  ASSERT_TRUE(after);
  // Once the start is written, the notification recorded earlier is found to precede it, and the
  // later one is not.
  EXPECT_TRUE(recorder->precedes_stream_start(*before));
  EXPECT_FALSE(recorder->precedes_stream_start(*after));
  EXPECT_TRUE(recorder->record_stream_mark({StreamEvent::Stop, 1}, 2003));
  EXPECT_EQ(recorder->record_stream_start(std::nullopt, 2004, true), Placed::Written);
  recorder->close();
  EXPECT_EQ(recorder->record_stream_start(0, 2005, false), Placed::Closed);
  std::vector<std::uint8_t> types;
  for (const auto& record : on_disk()) types.push_back(record.type);
  using namespace sensor::core::recording;
  // The mark comes right after the header, and every start and stop lands between the data records
  // in the order they were made.
  EXPECT_EQ(types, (std::vector<std::uint8_t>{kRecordHeader, kRecordStream, kRecordData, kRecordStream, kRecordData,
                                              kRecordStream, kRecordStream}));
  // The start's payload is a leading 1 followed by the switches 0x0123, low byte first.
  EXPECT_EQ(on_disk()[3].payload, (std::vector<std::uint8_t>{1, 0x23, 0x01}));
  // A start with no switches carries only the leading byte.
  EXPECT_EQ(on_disk()[6].payload, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(recorder->failures(), 0u);
}

// A configuration placed at the moment its decoder is told it: between the notifications recorded before and
// after, without reaching the file; nothing once the recording is closed.
TEST_F(RecorderFixture, AConfigurationIsPlacedWhereItWasTold) {
  using Placed = NotificationRecorder::Placed;
  const Clock::time_point start = Clock::now();
  const auto period = std::chrono::seconds(1);
  auto recorder = open_recorder(start);
  const std::vector<std::uint8_t> note = {1, 2, 3};
  const std::vector<std::uint8_t> config(sensor::core::recording::kConfigPayloadSize, 7);
  ASSERT_TRUE(recorder->record_data_buffered(note, 2000, start, period));
  // The configuration is accepted at its place in the order, but it reaches the file only with a
  // later flush.
  EXPECT_EQ(recorder->place_config(config, 2001), Placed::Written);
  EXPECT_EQ(on_disk().size(), 0u) << "placed without reaching the file";
  ASSERT_TRUE(recorder->record_data_buffered(note, 2002, start, period));
  recorder->close();
  EXPECT_EQ(recorder->place_config(config, 2003), Placed::Closed);
  std::vector<std::uint8_t> types;
  for (const auto& record : on_disk()) types.push_back(record.type);
  using namespace sensor::core::recording;
  // The configuration lands between the data records placed before and after it.
  EXPECT_EQ(types, (std::vector<std::uint8_t>{kRecordHeader, kRecordData, kRecordConfig, kRecordData}));
  EXPECT_EQ(on_disk()[2].payload, config);
  EXPECT_EQ(recorder->failures(), 0u);
}

TEST_F(RecorderFixture, TheRegistryClosesWhatIsStillOpen) {
  RecorderRegistry registry;
  auto open = open_recorder(Clock::now());
  // A second recorder, on a file under another stem, is closed before it is added, so the registry
  // holds one already closed.
  auto closed = std::make_shared<NotificationRecorder>(
      std::make_unique<RecordWriter>(open_new_recording(dir_.string(), "0A1C", noon()).sink, "x", 64, &log, 1),
      Clock::now());
  closed->close();
  registry.add(open);
  registry.add(closed);
  {
    // This recorder is closed and its local pointer leaves the scope, so the registry's entry
    // refers to a closed or gone recorder.
    auto gone = open_recorder(Clock::now());
    registry.add(gone);
    gone->close();
  }
  // Only open is still open, so the first close_all closes one, and the second finds nothing left
  // to close.
  EXPECT_EQ(registry.close_all(), 1u);
  EXPECT_TRUE(open->closed());
  EXPECT_EQ(registry.close_all(), 0u);
}

}  // namespace
