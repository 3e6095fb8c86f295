/*
 * Tests RecordReader, which pulls records from a ByteSource through a buffer of a chosen size and
 * answers each call with Record, Error or End. One test source hands out bytes in fixed-size
 * pieces, and the other fails with an errno once its bytes run out. Files built with append_record
 * must read back as the records written, across read sizes, truncation at every offset, the length
 * limit, damaged lengths and source errors.
 */
#include "core/recording/record_reader.hpp"

#include "recording_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

namespace {

using namespace sensor::core::recording;
using recording_test::append_record;
using Expected = recording_test::ParsedRecord;
using sensor::core::recording::ByteSource;
using sensor::core::recording::MemorySource;

// Hands out at most `chunk` bytes per read, like a pipe or a slow disk.
class ChunkedSource final : public ByteSource {
 public:
  ChunkedSource(std::span<const std::uint8_t> bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  // Copies at most chunk bytes and then advances past them; once the bytes are used up it returns
  // 0, which ends the data.
  std::ptrdiff_t read_some(std::span<std::uint8_t> out) override {
    const std::size_t count = std::min({out.size(), bytes_.size(), chunk_});
    std::memcpy(out.data(), bytes_.data(), count);
    bytes_ = bytes_.subspan(count);
    return static_cast<std::ptrdiff_t>(count);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t chunk_;
};

// Gives its bytes, then fails with `error`.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::span<const std::uint8_t> bytes, int error) : memory_(bytes), error_(error) {}
  // After the wrapped bytes are used up, each read returns the negated error, so a positive errno
  // such as EIO arrives as a negative count.
  std::ptrdiff_t read_some(std::span<std::uint8_t> out) override {
    const std::ptrdiff_t count = memory_.read_some(out);
    return count > 0 ? count : -error_;
  }

 private:
  MemorySource memory_;
  int error_;
};

// Collects records until next stops returning Record, and stores that final step in last when
// asked; each payload is copied out because the same record object is refilled on every call.
std::vector<Expected> read_all(ByteSource& source, std::size_t buffer_size = RecordReader::kDefaultBufferSize,
                               ReadStep* last = nullptr) {
  RecordReader reader(source, buffer_size);
  std::vector<Expected> records;
  Record record;
  ReadStep step;
  while ((step = reader.next(record)) == ReadStep::Record) {
    records.push_back({record.record_type, record.ts_ms, {record.payload.begin(), record.payload.end()}});
  }
  if (last != nullptr) *last = step;
  EXPECT_EQ(reader.next(record), ReadStep::End);  // an ended reader stays ended
  return records;
}

// The payloads range from empty to 1024 bytes, larger than some of the buffer sizes, and one time
// stamp sits at the uint64 maximum.
std::vector<Expected> sample_records() {
  return {{3, 1000, std::vector<std::uint8_t>(16, 0)},
          {1, 1001, std::vector<std::uint8_t>(1024, 0x42)},
          {2, 1002, {}},
          {2, 1003, std::vector<std::uint8_t>(244, 0x17)},
          {9, 0xFFFFFFFFFFFFFFFFull, {1, 2, 3}}};
}

std::vector<std::uint8_t> file_of(const std::vector<Expected>& records) {
  std::vector<std::uint8_t> bytes;
  for (const Expected& r : records) append_record(bytes, r.type, r.ts, r.payload);
  return bytes;
}

class ReaderChunks : public testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

TEST_P(ReaderChunks, DeliversEveryRecordWhateverTheReadSizes) {
  const auto [chunk, buffer_size] = GetParam();
  const auto records = sample_records();
  const auto bytes = file_of(records);
  ChunkedSource source(bytes, chunk);
  EXPECT_EQ(read_all(source, buffer_size), records);
}

// Buffers smaller than a payload take the large-payload path.
INSTANTIATE_TEST_SUITE_P(Table, ReaderChunks,
                         testing::Combine(testing::Values(1, 7, 13, 4096, 1 << 20), testing::Values(13, 100, 65536)));

TEST(RecordReader, CutAtEveryOffsetDeliversTheCompleteRecordsBefore) {
  const auto records = sample_records();
  const auto bytes = file_of(records);
  std::vector<std::size_t> ends;
  std::size_t end = 0;
  // Each record takes 13 bytes beyond its payload, so ends holds cumulative offsets: 29 for the
  // first record and 1066 for the second.
  for (const Expected& r : records) ends.push_back(end += 13 + r.payload.size());
  for (const std::size_t buffer_size : {std::size_t{13}, std::size_t{64}, RecordReader::kDefaultBufferSize}) {
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      MemorySource source(std::span<const std::uint8_t>(bytes).first(cut));
      ReadStep last{};
      // A cut inside a record drops that record and everything after it, and the reader reports
      // End, not Error.
      const auto got = read_all(source, buffer_size, &last);
      const auto complete =
          static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= cut; }));
      ASSERT_EQ(got, std::vector<Expected>(records.begin(), records.begin() + complete)) << "cut " << cut;
      ASSERT_EQ(last, ReadStep::End) << "cut " << cut;
    }
  }
}

// A payload of exactly kMaxRecordLength is accepted, and the record after it still reads.
TEST(RecordReader, LengthLimitIsInclusive) {
  std::vector<std::uint8_t> bytes;
  const std::vector<std::uint8_t> largest(kMaxRecordLength, 0x5A);
  append_record(bytes, 2, 1, largest);
  append_record(bytes, 2, 2, {7});
  MemorySource source(bytes);
  const auto got = read_all(source);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload.size(), kMaxRecordLength);
  EXPECT_EQ(got[1].payload, std::vector<std::uint8_t>{7});
}

// A length over the limit stops the reader at that record, although the next record is intact in
// the source.
TEST(RecordReader, LengthAboveTheLimitEndsEvenWithTheBytesPresent) {
  std::vector<std::uint8_t> bytes;
  append_record(bytes, 2, 1, {1});
  append_record(bytes, 2, 2, std::vector<std::uint8_t>(kMaxRecordLength + 1, 0));
  append_record(bytes, 2, 3, {3});
  MemorySource source(bytes);
  const auto got = read_all(source);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ts, 1u);
}

// The second record claims 1000 bytes, which the bytes after it cannot supply, so only the first
// record comes out.
TEST(RecordReader, DamagedLengthHidesTheTail) {
  std::vector<std::uint8_t> bytes;
  append_record(bytes, 2, 1, {1, 2});
  append_record(bytes, 2, 2, {1, 2}, /*length_field=*/1000);  // claims more than there is
  append_record(bytes, 2, 3, {3});
  MemorySource source(bytes);
  EXPECT_EQ(read_all(source).size(), 1u);
}

TEST(RecordReader, HugeLengthOnAShortSourceEndsWithoutReadingIt) {
  std::vector<std::uint8_t> bytes;
  append_record(bytes, 2, 1, {1}, /*length_field=*/kMaxRecordLength);
  MemorySource source(bytes);
  EXPECT_TRUE(read_all(source, 13).empty());
}

// The first 100 bytes hold the 29-byte first record and part of the second, so one Record comes
// before Error; error() then gives the positive code, and the next call ends.
TEST(RecordReader, SourceErrorIsReportedOnceThenEnds) {
  const auto records = sample_records();
  const auto bytes = file_of(records);
  FailingSource source(std::span<const std::uint8_t>(bytes).first(100), EIO);
  RecordReader reader(source);
  Record record;
  ASSERT_EQ(reader.next(record), ReadStep::Record);
  EXPECT_EQ(reader.next(record), ReadStep::Error);
  EXPECT_EQ(reader.error(), EIO);
  EXPECT_EQ(reader.next(record), ReadStep::End);
}

TEST(RecordReader, EmptySourceHoldsNoRecord) {
  MemorySource source({});
  ReadStep last{};
  EXPECT_TRUE(read_all(source, RecordReader::kDefaultBufferSize, &last).empty());
  EXPECT_EQ(last, ReadStep::End);
}

}  // namespace
