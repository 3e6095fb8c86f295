/*
 * Checks the data log's CSV building and its writer. python_float_text must print a double as
 * Python's repr would. append_field, raw_row and parsed_row build rows ending in CRLF.
 * local_timestamp prints local time and adds microseconds only when they are nonzero.
 * write_data_log creates missing folders, truncates the target and writes kCsvHeader. It then
 * writes the queued rows, also after a stop is requested, and returns an error text or nullopt.
 */
#include "core/data_log/csv_rows.hpp"
#include "core/data_log/data_log_writer.hpp"
#include "core/data_log/python_number_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace sensor::core::data_log;
namespace fs = std::filesystem;

struct FloatCase {
  double value;
  const char* text;
};

class PythonFloatText : public testing::TestWithParam<FloatCase> {};

TEST_P(PythonFloatText, AsPythonReprWritesIt) { EXPECT_EQ(python_float_text(GetParam().value), GetParam().text); }

// The cases cover repr's switch between fixed and exponent form (0.0001 stays fixed but 1e-05 does
// not, 1e15 stays fixed but 1e16 does not). They also cover shortest round-trip digits such as
// 0.1+0.2, negative zero, the extreme doubles, and inf and nan.
INSTANTIATE_TEST_SUITE_P(
    Table, PythonFloatText,
    testing::Values(FloatCase{500.0, "500.0"}, FloatCase{0.0001, "0.0001"}, FloatCase{1e-05, "1e-05"},
                    FloatCase{1e16, "1e+16"}, FloatCase{1e15, "1000000000000000.0"},
                    FloatCase{0.1 + 0.2, "0.30000000000000004"}, FloatCase{5e-324, "5e-324"}, FloatCase{-0.0, "-0.0"},
                    FloatCase{0.0, "0.0"}, FloatCase{-1.5, "-1.5"}, FloatCase{15.625, "15.625"},
                    FloatCase{2.5e-05, "2.5e-05"}, FloatCase{1e22, "1e+22"},
                    FloatCase{12345678901234567.0, "1.2345678901234568e+16"},
                    FloatCase{1.7976931348623157e308, "1.7976931348623157e+308"}, FloatCase{0.000123, "0.000123"},
                    FloatCase{123456.789, "123456.789"}, FloatCase{std::numeric_limits<double>::infinity(), "inf"},
                    FloatCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    FloatCase{std::numeric_limits<double>::quiet_NaN(), "nan"}));

// The true on the first field leaves out the leading comma, as the expected line starts with
// plain. A field with a comma, a quote or a line break is quoted, with inner quotes doubled. An
// empty field adds only its separator.
TEST(CsvRows, FieldsAreQuotedOnlyWhenTheyMustBe) {
  std::string line;
  append_field(line, "plain", true);
  append_field(line, "a,b");
  append_field(line, "say \"hi\"");
  append_field(line, "two\r\nlines");
  append_field(line, "");
  EXPECT_EQ(line, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\r\nlines\",");
}

// The payload becomes lower-case hex without separators in the fourth field, followed by six empty
// fields. An empty payload leaves that field empty.
TEST(CsvRows, RawRowHasLowerCaseHexAndSixEmptyFields) {
  const std::uint8_t payload[] = {0x01, 0xAB, 0xFF};
  EXPECT_EQ(raw_row("2026-12-14T11:00:00", "AA:BB", payload), "2026-12-14T11:00:00,AA:BB,raw,01abff,,,,,,\r\n");
  EXPECT_EQ(raw_row("t", "m", {}), "t,m,raw,,,,,,,\r\n");
}

// The counts form a Python-style list that is quoted because it holds commas. The first sample
// becomes key=value pairs joined by |, with floats in repr form and the bool written True. The
// empty view gets an unquoted [] and an empty sample field.
TEST(CsvRows, ParsedRowDescribesTheRecord) {
  const std::size_t counts[] = {8, 0, 8};
  sensor::core::records::SampleValue first;
  first.data = 0.5;
  first.raw_data = -7;
  first.impedance = 1e-05;
  first.saturation = 100.0;
  first.sample_index = 3;
  first.time_stamp_ms = 12;
  first.channel_index = 0;
  first.is_lost = true;
  ParsedRecordView view{"AA:BB", "NTF_EMG", 500.0, 3, 2, counts, first};
  EXPECT_EQ(parsed_row("t", view),
            "t,AA:BB,parsed,,NTF_EMG,500.0,3,2,\"[8, 0, 8]\","
            "data=0.5|raw=-7|imp=1e-05|sat=100.0|idx=3|ts=12|ch=0|lost=True\r\n");
  ParsedRecordView empty{"AA:BB", "16", 0.0, 0, 0, {}, std::nullopt};
  EXPECT_EQ(parsed_row("t", empty), "t,AA:BB,parsed,,16,0.0,0,0,[],\r\n");
}

// TZ is set to UTC so that local time is fixed, and afterwards it is restored, or unset if it was
// unset. EXPECT, not ASSERT, is used so that the restore still runs. A whole second prints no
// fraction, while 250000 and 7 microseconds both print six digits.
TEST(CsvRows, TimestampLeavesOutAZeroFraction) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  const system_clock::time_point whole{seconds(1765710000)};
  EXPECT_EQ(local_timestamp(whole), "2025-12-14T11:00:00");
  EXPECT_EQ(local_timestamp(whole + microseconds(250000)), "2025-12-14T11:00:00.250000");
  EXPECT_EQ(local_timestamp(whole + microseconds(7)), "2025-12-14T11:00:00.000007");
  if (saved) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Each test gets its own folder under the temp path, named by process id and test name so that
// runs and tests do not share files. The folder is removed before and after each test.
class DataLogWriter : public testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("data_log_test_" + std::to_string(::getpid()) + "_" +
                                              testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  static std::string read(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // An ASSERT inside a helper returns only from the helper, so the test body goes on after a
  // failed push.
  static void put(RowQueue& rows, std::string row) { ASSERT_TRUE(rows.try_push(row)); }

  fs::path directory_;
};

// The missing sub folder is created. The end marker itself is not written, and the row queued
// behind it still is.
TEST_F(DataLogWriter, WritesTheHeaderThenTheRowsAlsoThoseBehindTheEndMarker) {
  const fs::path path = directory_ / "sub" / "log.csv";
  RowQueue rows(kRowQueueCapacity);
  put(rows, "a\r\n");
  put(rows, std::string(kEndMarker));
  put(rows, "b\r\n");
  std::stop_source stop;
  EXPECT_EQ(write_data_log(path.string(), rows, stop.get_token()), std::nullopt);
  EXPECT_EQ(read(path), std::string(kCsvHeader) + "a\r\nb\r\n");
}

// The queue takes exactly kRowQueueCapacity rows and refuses the next one without dropping an
// older row. A stop requested before the call still writes every queued row in order.
TEST_F(DataLogWriter, AFullQueueKeepsItsFirstRowsInOrder) {
  const fs::path path = directory_ / "log.csv";
  RowQueue rows(kRowQueueCapacity);
  std::string expected(kCsvHeader);
  for (std::size_t i = 0; i < kRowQueueCapacity; ++i) {
    const std::string row = std::to_string(i) + "\r\n";
    expected += row;
    put(rows, row);
  }
  std::string extra = "1001st\r\n";
  EXPECT_FALSE(rows.try_push(extra));
  std::stop_source stop;
  stop.request_stop();  // a stop still writes what is queued
  EXPECT_EQ(write_data_log(path.string(), rows, stop.get_token()), std::nullopt);
  EXPECT_EQ(read(path), expected);
}

// The older, longer content is cut down to just the header. With an empty queue, the writer
// returns only after the other thread requests a stop about 20 ms later.
TEST_F(DataLogWriter, AnExistingFileStartsOverAndAStopEndsAnIdleWriter) {
  fs::create_directories(directory_);
  const fs::path path = directory_ / "log.csv";
  std::ofstream(path) << "older content, longer than the header and much longer than anything else here\n";
  RowQueue rows(kRowQueueCapacity);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_EQ(write_data_log(path.string(), rows, stop.get_token()), std::nullopt);
  stopper.join();
  EXPECT_EQ(read(path), kCsvHeader);
}

// A FIFO, /dev/null and a folder each get an error quoting the path, instead of a wait on the stop
// token that is never set.
TEST_F(DataLogWriter, RefusesTargetsThatAreNoRegularFiles) {
  fs::create_directories(directory_);
  const fs::path fifo = directory_ / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RowQueue rows(kRowQueueCapacity);
  std::stop_source stop;
  for (const std::string& target : {fifo.string(), std::string("/dev/null"), directory_.string()}) {
    const auto failure = write_data_log(target, rows, stop.get_token());
    ASSERT_TRUE(failure) << target;
    EXPECT_EQ(*failure, "not a regular file: '" + target + "'");
  }
}

// The parent of the path is a regular file, so the folder cannot be made. The message follows
// Python's OSError form and quotes that file.
TEST_F(DataLogWriter, ReportsAnUnusableFolder) {
  fs::create_directories(directory_);
  std::ofstream(directory_ / "file") << "x";
  const fs::path path = directory_ / "file" / "log.csv";
  RowQueue rows(kRowQueueCapacity);
  std::stop_source stop;
  const auto failure = write_data_log(path.string(), rows, stop.get_token());
  ASSERT_TRUE(failure);
  EXPECT_EQ(*failure, "[Errno 20] Not a directory: '" + (directory_ / "file").string() + "'");
}

}  // namespace
