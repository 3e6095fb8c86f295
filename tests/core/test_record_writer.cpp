/*
 * Tests a buffered, record-by-record binary writer and the file sink it writes through. Most tests
 * drive RecordWriter against FakeSink, an in-memory sink over a FakeFile, so a test can count
 * appends, make them fail and see every byte that reached the file; parse_records then splits
 * those bytes back into records. Each record is a 13-byte frame plus its payload, and the writer
 * opens with a 29-byte header record whose payload is back-filled at close. The FileSink tests at
 * the end use a real temporary directory to check directory creation and the exclusive lock that
 * keeps a second writer and the cleanup away from a file being written.
 */
#include "core/recording/record_writer.hpp"

#include "recording_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace sensor::core::recording;
using recording_test::CapturedLog;
using recording_test::parse_records;
using recording_test::ParsedRecord;
using sensor::core::LogLevel;

// An in-memory file whose next writes can be made to fail.
struct FakeFile {
  // Everything write_all has passed on, in order; write_at may only overwrite bytes already here.
  std::vector<std::uint8_t> bytes;
  // Counts every write_all call, including the ones made to fail.
  std::size_t appends = 0;
  int fail_append_number = 0;  // 1-based; 0: never
  // Returned by each failing append; tests set it to the errno they want reported.
  int append_error = 0;
  // Any nonzero value makes every write_at fail with it, which is how a failing header back-fill
  // is staged.
  int write_at_error = 0;
  // Set by close, so tests can see that failure, close and destruction each release the sink.
  bool closed = false;
};

class FakeSink final : public RecordSink {
 public:
  explicit FakeSink(FakeFile& file) : file_(file) {}
  int write_all(std::span<const std::uint8_t> bytes) override {
    ++file_.appends;
    // With >=, the chosen append and every later one fail, so a failed writer meets a file that
    // stays broken.
    if (file_.fail_append_number != 0 && file_.appends >= static_cast<std::size_t>(file_.fail_append_number)) {
      return file_.append_error;
    }
    file_.bytes.insert(file_.bytes.end(), bytes.begin(), bytes.end());
    return 0;
  }
  int write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (file_.write_at_error != 0) return file_.write_at_error;
    // Like a file only ever appended to, an overwrite cannot extend the data: a range past the end
    // gets EINVAL.
    if (offset + bytes.size() > file_.bytes.size()) return EINVAL;
    std::copy(bytes.begin(), bytes.end(), file_.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    return 0;
  }
  void close() noexcept override { file_.closed = true; }

 private:
  FakeFile& file_;
};

// file and log are declared before writer, so they are destroyed after it and stay valid while the
// writer's destructor hands its buffered records to the sink.
struct Fixture {
  FakeFile file;
  CapturedLog log;
  std::unique_ptr<RecordWriter> writer;
  // Defaults: a flush every 64 records and a header timestamp of 1000, which the first test
  // expects in the header frame.
  explicit Fixture(std::int64_t flush_interval = 64, std::uint64_t header_ts = 1000) {
    writer = std::make_unique<RecordWriter>(std::make_unique<FakeSink>(file), "/logs/rec_20240101_120000.bin",
                                            flush_interval, &log, header_ts);
  }
};

std::vector<std::uint8_t> payload_of(std::size_t size, std::uint8_t fill = 0xAB) {
  return std::vector<std::uint8_t>(size, fill);
}

TEST(RecordWriter, StartsWithAPlaceholderHeader) {
  Fixture f;
  // At interval 64 the header only sits in the buffer, so it must be flushed before it can be
  // seen.
  f.writer->flush();
  std::vector<std::uint8_t> expected;
  // Type 3, timestamp 1000 and 16 zero bytes: a 13-byte frame plus 16 gives 29 bytes, which is
  // also the offset the next record will get.
  recording_test::append_record(expected, 3, 1000, std::vector<std::uint8_t>(16, 0));
  EXPECT_EQ(f.file.bytes, expected);
  const WriterState state = f.writer->state();
  EXPECT_EQ(state.count, 1u);
  EXPECT_EQ(state.offset, 29u);
  EXPECT_TRUE(state.open);
}

TEST(RecordWriter, OffsetsFollowFrameAndPayloadSizes) {
  Fixture f;
  // write_record returns the offset at which its record starts: the first goes right after the
  // 29-byte header, each later one 13 frame bytes plus the previous payload further on, e.g. 29 +
  // 13 + 10 = 52 for the second.
  EXPECT_EQ(f.writer->write_record(kRecordData, 1, payload_of(10)), 29u);
  EXPECT_EQ(f.writer->write_record(kRecordData, 2, payload_of(0)), 29u + 13 + 10);
  // An unknown type such as 9 is framed like any other.
  EXPECT_EQ(f.writer->write_record(9, 3, payload_of(5)), 29u + 13 + 10 + 13);
  // A payload larger than the whole buffer is still written as one record, as the parsed size
  // below confirms.
  EXPECT_EQ(f.writer->write_record(kRecordData, 4, payload_of(RecordWriter::kBufferSize + 1)),
            29u + 13 + 10 + 13 + 13 + 5);
  f.writer->close();
  const auto records = parse_records(f.file.bytes);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[3].type, 9);
  EXPECT_EQ(records[4].payload.size(), RecordWriter::kBufferSize + 1);
}

// One table row: after records_after_header 7-byte records (20 bytes each with their frame), the
// file should hold exactly expected_bytes_in_file.
struct FlushCase {
  std::int64_t interval;
  int records_after_header;
  std::size_t expected_bytes_in_file;
};

void PrintTo(const FlushCase& c, std::ostream* out) {
  *out << "interval " << c.interval << ", " << c.records_after_header << " records";
}

class FlushPoints : public testing::TestWithParam<FlushCase> {};

TEST_P(FlushPoints, BytesReachTheFileEveryIntervalRecords) {
  const FlushCase c = GetParam();
  // Bytes appear only when a flush runs. Rows with interval 1, 0 and -5 give the same sizes, so an
  // interval below 1 flushes every record; interval 1 also flushes the header as the writer is
  // built (29 bytes with no records), while at 64 nothing reaches the file before the 64th record
  // and the 65th waits again.
  Fixture f(c.interval);
  for (int i = 0; i < c.records_after_header; ++i) f.writer->write_record(kRecordData, 5, payload_of(7));
  EXPECT_EQ(f.file.bytes.size(), c.expected_bytes_in_file);
}

// The header is record 1: with the default interval the first flush comes after 63 more records.
INSTANTIATE_TEST_SUITE_P(Table, FlushPoints,
                         testing::Values(FlushCase{64, 0, 0}, FlushCase{64, 62, 0}, FlushCase{64, 63, 29 + 63 * 20},
                                         FlushCase{64, 64, 29 + 63 * 20}, FlushCase{64, 127, 29 + 127 * 20},
                                         FlushCase{1, 0, 29}, FlushCase{1, 1, 49}, FlushCase{0, 1, 49},
                                         FlushCase{-5, 2, 69}, FlushCase{3, 2, 69}, FlushCase{3, 4, 69}));

// records_before 7-byte records are written first; buffered says whether the next
// write_buffered_record should be accepted.
struct BufferedCase {
  const char* name;
  std::int64_t interval;
  int records_before;  // after the header
  std::size_t payload_size;
  bool buffered;
};

void PrintTo(const BufferedCase& c, std::ostream* out) { *out << c.name; }

class BufferedWrites : public testing::TestWithParam<BufferedCase> {};

// A record that only joins the buffer is written as write_record writes it; one that would reach the file
// (a flush point, a full buffer) or be refused is left, with nothing written, for write_record.
TEST_P(BufferedWrites, OnlyARecordThatStaysInTheBufferIsWritten) {
  const BufferedCase c = GetParam();
  // Two writers fed the same records: tried attempts the buffered write and falls back to
  // write_record, plain uses write_record only; their files must end byte-for-byte equal.
  Fixture tried(c.interval);
  Fixture plain(c.interval);
  for (int i = 0; i < c.records_before; ++i) {
    tried.writer->write_record(kRecordData, 5, payload_of(7));
    plain.writer->write_record(kRecordData, 5, payload_of(7));
  }
  const std::size_t in_file = tried.file.bytes.size();
  // Kept so a refused attempt can be shown to change neither count nor offset, and so the offsets
  // of both writers can be compared.
  const WriterState before = tried.writer->state();
  const auto offset = tried.writer->write_buffered_record(kRecordData, 6, payload_of(c.payload_size, 0x5A));
  EXPECT_EQ(offset.has_value(), c.buffered);
  EXPECT_EQ(tried.file.bytes.size(), in_file) << "nothing reaches the file";
  if (!offset) {
    EXPECT_EQ(tried.writer->state().count, before.count);
    EXPECT_EQ(tried.writer->state().offset, before.offset);
    tried.writer->write_record(kRecordData, 6, payload_of(c.payload_size, 0x5A));
  }
  // plain's offset equals the offset captured before the attempt, so an accepted buffered write
  // returns the offset write_record would have.
  EXPECT_EQ(plain.writer->write_record(kRecordData, 6, payload_of(c.payload_size, 0x5A)), before.offset);
  if (offset) {
    EXPECT_EQ(*offset, before.offset);
  }
  tried.writer->close();
  plain.writer->close();
  EXPECT_EQ(tried.file.bytes, plain.file.bytes);
  // Neither path logs: a refusal from write_buffered_record is silent.
  EXPECT_TRUE(tried.log.lines().empty());
}

// With interval 64 the header is record 1, so 61 earlier records make the tried one the 63rd
// (stays buffered) and 62 make it the 64th, a flush point (refused). The buffer rows leave room
// for the header's 29 bytes and one 13-byte frame: a payload of kBufferSize - 42 fills the buffer
// exactly and one byte more would overflow it.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferedWrites,
    testing::Values(BufferedCase{"first_record", 64, 0, 7, true}, BufferedCase{"before_a_flush_point", 64, 61, 7, true},
                    BufferedCase{"at_a_flush_point", 64, 62, 7, false},
                    BufferedCase{"every_record_a_flush_point", 1, 0, 7, false},
                    BufferedCase{"fills_the_buffer_exactly", 64, 0, RecordWriter::kBufferSize - 29 - 13, true},
                    BufferedCase{"one_byte_past_the_buffer", 64, 0, RecordWriter::kBufferSize - 29 - 12, false},
                    BufferedCase{"empty_payload", 64, 3, 0, true}),
    [](const testing::TestParamInfo<BufferedCase>& info) { return std::string(info.param.name); });

// A record that must not wait for the file lands on a flush point without flushing: the next record written owes
// that flush, and meanwhile nothing buffered counts as staying in the buffer.
TEST(RecordWriter, AnUnflushedRecordOwesItsFlushPointToTheNextRecord) {
  Fixture f(4);
  const std::vector<std::uint8_t> mark{1};
  for (int i = 0; i < 2; ++i) f.writer->write_record(kRecordData, 5, payload_of(7));
  // Interval 4: the header and two records make this mark the 4th record, a flush point, yet the
  // file stays empty.
  EXPECT_TRUE(f.writer->write_record_unflushed(kRecordStream, 6, mark).has_value());  // the 4th record
  EXPECT_TRUE(f.file.bytes.empty());
  // While that flush is owed, even a record that would fit is refused buffering.
  EXPECT_FALSE(f.writer->write_buffered_record(kRecordData, 7, payload_of(7)).has_value());
  f.writer->write_record(kRecordData, 7, payload_of(7));
  // Header 29, two 20-byte records, the 14-byte mark (13 + 1) and the 5th record's 20: 103 bytes,
  // all flushed by the 5th record's write.
  EXPECT_EQ(f.file.bytes.size(), 29u + 2 * 20 + 14 + 20) << "the owed flush";
  // Record 6 is no flush point and nothing is owed any more, so buffering works again.
  EXPECT_TRUE(f.writer->write_buffered_record(kRecordData, 8, payload_of(7)).has_value());
  f.writer->close();
  // After close the unflushed path is refused like the others.
  EXPECT_FALSE(f.writer->write_record_unflushed(kRecordStream, 9, mark).has_value());
  // Header, two records, the mark, record 7 and buffered record 8.
  EXPECT_EQ(parse_records(f.file.bytes).size(), 6u);
}

TEST(RecordWriter, BufferedWriteOfAClosedOrOversizedRecordWritesNothing) {
  Fixture f;
  // Refused for its size alone, while the writer is open and empty.
  EXPECT_FALSE(f.writer->write_buffered_record(kRecordData, 1, payload_of(kMaxRecordLength + 1)));
  EXPECT_TRUE(f.log.lines().empty()) << "the refusal is write_record's to log";
  f.writer->close();
  EXPECT_FALSE(f.writer->write_buffered_record(kRecordData, 1, payload_of(3)));
}

TEST(RecordWriter, CloseBackFillsFirstAndLastDataTimestampsInWriteOrder) {
  Fixture f;
  f.writer->write_record(kRecordConfig, 50, payload_of(1024));
  f.writer->write_record(kRecordData, 900, payload_of(3));
  f.writer->write_record(kRecordData, 100, payload_of(3));
  f.writer->write_record(kRecordHeader, 70, payload_of(16, 0));  // appended like any record
  f.writer->close();
  EXPECT_TRUE(f.file.closed);
  const auto records = parse_records(f.file.bytes);
  ASSERT_EQ(records.size(), 5u);
  // Header payload after close: the first data timestamp (900 = 0x384, little-endian 0x84 0x03)
  // then the last (100), so first and last follow write order, not the smallest and largest
  // values; the config record at 50 and the header-type record at 70 are not taken.
  EXPECT_EQ(records[0].payload, (std::vector<std::uint8_t>{0x84, 3, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0}));
  // Only the opening header is back-filled; the later type-3 record keeps its zeros.
  EXPECT_EQ(records[4].payload, payload_of(16, 0));
  EXPECT_FALSE(f.writer->failed());
  EXPECT_TRUE(f.log.lines().empty());
}

TEST(RecordWriter, CloseWithoutDataKeepsZerosAndIsFinal) {
  Fixture f;
  f.writer->close();
  // A second close and a flush after close do nothing: the file keeps only the header and nothing
  // is logged.
  f.writer->close();
  f.writer->flush();
  EXPECT_EQ(f.writer->write_record(kRecordData, 1, payload_of(1)), std::nullopt);
  // refuse is also a no-op once closed, adding no log line.
  f.writer->refuse("ignored once closed");
  ASSERT_EQ(f.file.bytes.size(), 29u);
  // With no data record the back-fill leaves the header payload zero.
  EXPECT_EQ(parse_records(f.file.bytes)[0].payload, payload_of(16, 0));
  EXPECT_FALSE(f.writer->failed());
  EXPECT_FALSE(f.writer->state().open);
  EXPECT_TRUE(f.log.lines().empty());
}

struct FailureCase {
  int error;
  std::string reason;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << "errno " << c.error; }

class WriteFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailures, FirstFailureLogsOneLineAndDisablesTheWriter) {
  // Interval 2 keeps the header in the buffer, so the first append is the flush triggered by the
  // first data record (count 2).
  Fixture f(/*flush_interval=*/2);
  f.file.fail_append_number = 1;
  f.file.append_error = GetParam().error;
  EXPECT_EQ(f.writer->write_record(kRecordData, 1, payload_of(4)), std::nullopt);  // count 2: flush fails
  EXPECT_TRUE(f.writer->failed());
  EXPECT_TRUE(f.file.closed);
  // Once failed, every later write returns nullopt and neither flush nor close logs again.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.writer->write_record(kRecordData, 1, payload_of(4)), std::nullopt);
  f.writer->flush();
  f.writer->close();
  const auto lines = f.log.lines();
  // Exactly one Error line, carrying the file path and a reason chosen by errno.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::Error);
  EXPECT_EQ(lines[0].tag, "Quillet");
  EXPECT_EQ(lines[0].text, "bin 文件写入失败，已停止记录: /logs/rec_20240101_120000.bin (" + GetParam().reason + ")");
}

// ENOSPC has its own reason and EACCES and EPERM share one; other errors such as EIO and EFBIG
// fall back to the system's error message text.
INSTANTIATE_TEST_SUITE_P(Table, WriteFailures,
                         testing::Values(FailureCase{ENOSPC, "磁盘空间不足"},
                                         FailureCase{EACCES, "没有写入权限或文件被占用"},
                                         FailureCase{EPERM, "没有写入权限或文件被占用"},
                                         FailureCase{EIO, "Input/output error"}, FailureCase{EFBIG, "File too large"}));

TEST(RecordWriter, HeaderFailureLeavesAFailedWriter) {
  FakeFile file;
  file.fail_append_number = 1;
  file.append_error = ENOSPC;
  CapturedLog log;
  // Interval 1 flushes the header inside the constructor, so the writer is failed before any
  // record is written.
  RecordWriter writer(std::make_unique<FakeSink>(file), "p", /*flush_interval=*/1, &log, 1);
  EXPECT_TRUE(writer.failed());
  EXPECT_EQ(writer.write_record(kRecordData, 1, payload_of(1)), std::nullopt);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(RecordWriter, BackFillFailureFailsTheWriter) {
  Fixture f;
  f.file.write_at_error = EIO;
  f.writer->write_record(kRecordData, 1, payload_of(1));
  // close appends both records, then the header overwrite through write_at fails with EIO.
  f.writer->close();
  EXPECT_TRUE(f.writer->failed());
  EXPECT_EQ(f.log.lines().size(), 1u);
  EXPECT_EQ(parse_records(f.file.bytes).size(), 2u);  // both records reached the file before the failure
}

TEST(RecordWriter, PayloadAboveTheReadLimitIsRefusedAndTheWriterGoesOn) {
  // Interval 1 flushes each record, so offsets can be checked against the file directly.
  Fixture f(1);
  const std::vector<std::uint8_t> too_long(kMaxRecordLength + 1);
  // kMaxRecordLength + 1 (67108865) is refused and logged, but unlike a write error it leaves the
  // writer working.
  EXPECT_EQ(f.writer->write_record(kRecordData, 1, too_long), std::nullopt);
  EXPECT_FALSE(f.writer->failed());
  ASSERT_EQ(f.log.lines().size(), 1u);
  EXPECT_EQ(f.log.lines()[0].text,
            "bin record refused: /logs/rec_20240101_120000.bin (payload of 67108865 bytes exceeds the record limit of "
            "67108864 bytes)");
  const std::vector<std::uint8_t> largest(kMaxRecordLength);
  // A payload of exactly kMaxRecordLength is accepted, and at offset 29: the refused record took
  // no space.
  EXPECT_EQ(f.writer->write_record(kRecordData, 2, largest), 29u);
  EXPECT_EQ(f.writer->write_record(kRecordData, 3, payload_of(1)), 29u + 13 + kMaxRecordLength);
  const auto records = parse_records(f.file.bytes);
  ASSERT_EQ(records.size(), 3u);
  // Record 1 has timestamp 2; the refused timestamp-1 record never reached the file.
  EXPECT_EQ(records[1].ts, 2u);
}

TEST(RecordWriter, DestructionHandsBufferedRecordsOverWithoutBackFill) {
  FakeFile file;
  {
    CapturedLog log;
    RecordWriter writer(std::make_unique<FakeSink>(file), "p", 64, &log, 1);
    // Interval 64 keeps the header and this record buffered until the writer is destroyed.
    writer.write_record(kRecordData, 5, payload_of(2));
  }
  const auto records = parse_records(file.bytes);
  ASSERT_EQ(records.size(), 2u);
  // Destruction writes the buffered records but skips the back-fill, so the header payload stays
  // zero although a data record was written.
  EXPECT_EQ(records[0].payload, payload_of(16, 0));
  EXPECT_TRUE(file.closed);
}

TEST(RecordWriter, ConcurrentWritersKeepRecordsWhole) {
  // Interval 7 makes flushes happen while other threads are in the middle of writing.
  Fixture f(/*flush_interval=*/7);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 3000;
  std::vector<std::vector<std::uint64_t>> offsets(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Thread and sequence number in the payload and the timestamp; sizes vary per record.
        std::vector<std::uint8_t> payload(static_cast<std::size_t>(1 + (i * 37 + t) % 300),
                                          static_cast<std::uint8_t>(t));
        // The first sizeof(int) bytes (fewer for short payloads) hold i; the rest stay filled with
        // t, so a torn or mixed record shows up in the checks below.
        std::memcpy(payload.data(), &i, std::min(sizeof i, payload.size()));
        const auto offset = f.writer->write_record(
            kRecordData, static_cast<std::uint64_t>(t) << 32 | static_cast<unsigned>(i), payload);
        ASSERT_TRUE(offset);
        offsets[t].push_back(*offset);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  f.writer->close();

  const auto records = parse_records(f.file.bytes);
  ASSERT_EQ(records.size(), 1u + kThreads * kPerThread);
  // Walking the parsed records and summing 13 frame bytes plus payload maps each record's start
  // offset to its index.
  std::map<std::uint64_t, std::size_t> record_at;  // offset -> index
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    record_at[offset] = i;
    offset += 13 + records[i].payload.size();
  }
  // The sum matching the file size shows the records lie back to back with no gap or overlap.
  EXPECT_EQ(offset, f.file.bytes.size());
  for (int t = 0; t < kThreads; ++t) {
    // Starts at 0, the header's index, so each thread's first record must come after the header.
    std::size_t previous = 0;
    for (int i = 0; i < kPerThread; ++i) {
      // Each offset write_record returned must be the start of a record carrying that thread's
      // timestamp, size and fill.
      const auto found = record_at.find(offsets[t][i]);
      ASSERT_NE(found, record_at.end());
      const ParsedRecord& record = records[found->second];
      EXPECT_EQ(record.ts, static_cast<std::uint64_t>(t) << 32 | static_cast<unsigned>(i));
      EXPECT_EQ(record.payload.size(), static_cast<std::size_t>(1 + (i * 37 + t) % 300));
      EXPECT_TRUE(
          std::all_of(record.payload.begin() + static_cast<std::ptrdiff_t>(std::min(sizeof i, record.payload.size())),
                      record.payload.end(), [&](std::uint8_t b) { return b == t; }));
      EXPECT_GT(found->second, previous);  // one thread's records stay in its order
      previous = found->second;
    }
  }
}

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/record_writer_XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the directory, returning the same buffer.
    path_ = ::mkdtemp(pattern);
  }
  // Removes the directory and everything the test put in it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FileSink, CreatesMissingDirectories) {
  TempDir dir;
  const std::string path = dir.path() + "/a/b/rec_20240101_120000.bin";
  // open creates the missing a and a/b directories before the file.
  auto opened = FileSink::open(path);
  ASSERT_TRUE(opened.sink) << opened.error;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/a/b"));
}

TEST(FileSink, DirectoryThatCannotBeMadeFailsTheOpen) {
  TempDir dir;
  const std::string blocker = dir.path() + "/file";
  ::close(::open(blocker.c_str(), O_CREAT | O_WRONLY, 0600));
  const auto opened = FileSink::open(blocker + "/sub/rec_20240101_120000.bin");
  EXPECT_FALSE(opened.sink);
  EXPECT_EQ(opened.failed_step, FileSink::Step::Directory);
  // failed_path names the first directory that could not be made, not the file's full path.
  EXPECT_EQ(opened.failed_path, blocker + "/sub");
  EXPECT_NE(opened.error, 0);
}

TEST(FileSink, SecondWriterIsRefusedAndLeavesTheFileUntouched) {
  TempDir dir;
  const std::string path = dir.path() + "/rec_20240101_120000.bin";
  auto first = FileSink::open(path);
  ASSERT_TRUE(first.sink);
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(first.sink->write_all(bytes), 0);
  // A second open while the first sink holds the lock fails as Busy and does not truncate: the
  // file keeps its 3 bytes.
  const auto second = FileSink::open(path);
  EXPECT_FALSE(second.sink);
  EXPECT_EQ(second.failed_step, FileSink::Step::Busy);
  EXPECT_EQ(std::filesystem::file_size(path), 3u);
  first.sink->close();
  const auto third = FileSink::open(path);  // the lock went with the first writer
  ASSERT_TRUE(third.sink);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);  // a recording of the same name starts afresh
}

TEST(FileSink, WriterCreatedWhileTheCleanupProbesTheNameGetsAFreshFile) {
  TempDir dir;
  const std::string path = dir.path() + "/rec_20240101_120000.bin";
  // The cleanup has the new, still empty file locked and deletes it a moment later.
  const int probe = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  // Exclusive and non-blocking: the probe now holds the lock that open will have to wait for.
  ASSERT_EQ(::flock(probe, LOCK_EX | LOCK_NB), 0);
  std::thread cleanup([&] {
    // 10 ms later the probe unlinks the name and releases the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::unlink(path.c_str());
    ::close(probe);
  });
  // A patience far above the cleanup's moment, so a loaded machine cannot turn it into Busy.
  auto opened = FileSink::open(path, std::chrono::seconds(10));
  // Joined before the checks, so the unlink has surely happened.
  cleanup.join();
  // open must end with a new file under the name rather than a sink on the unlinked one.
  ASSERT_TRUE(opened.sink) << static_cast<int>(opened.failed_step);
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_EQ(opened.sink->write_all(bytes), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 3u);  // the writer's file is the one under the name
}

TEST(FileSink, HoldsTheLockThatTheCleanupProbes) {
  TempDir dir;
  const std::string path = dir.path() + "/rec_20240101_120000.bin";
  auto opened = FileSink::open(path);
  ASSERT_TRUE(opened.sink);
  const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The non-blocking exclusive flock fails because the open sink holds the lock.
  EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0);
  ::close(probe);
}

}  // namespace
