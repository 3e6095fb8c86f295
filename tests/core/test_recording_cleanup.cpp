/*
 * Tests clean_recordings, which deletes recording files from one directory and reports how many it
 * deleted, how many bytes it freed and any error from listing the directory. Each test builds
 * files in a fresh temporary directory, sets their modification times relative to the fixed clock
 * kNow that is also passed to clean_recordings, and then compares the names left behind. The cases
 * cover which names and contents count as recordings, files still locked by a FileSink, the age
 * limit, subdirectories and directories that cannot be listed.
 */
#include "core/recording/recording_cleanup.hpp"

#include "core/recording/record_sink.hpp"
#include "recording_test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace sensor::core::recording;

// Passed as the current time, so ages do not depend on the real clock.
constexpr double kNow = 1'700'000'000.0;
constexpr double kDay = 86400.0;

class CleanupDir : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/recording_cleanup_XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // A recording of `size` bytes (at least its header), modified `age_seconds` before kNow.
  void recording(const std::string& name, double age_seconds, std::size_t size = 29) {
    std::vector<std::uint8_t> bytes;
    // The header record (type 3, timestamp 1, 16 zero bytes) is 29 bytes; larger sizes are padded
    // with 0x55, smaller ones still keep the whole header.
    recording_test::append_record(bytes, 3, 1, std::vector<std::uint8_t>(16, 0));
    bytes.resize(std::max<std::size_t>(size, bytes.size()), 0x55);
    write_file(name, bytes, age_seconds);
  }

  void write_file(const std::string& name, const std::vector<std::uint8_t>& bytes, double age_seconds) {
    std::ofstream(path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    set_age(name, age_seconds);
  }

  void set_age(const std::string& name, double age_seconds) {
    // Access and modification time both become kNow - age_seconds, the fraction kept as
    // nanoseconds; a negative age puts the time after kNow.
    const double mtime = kNow - age_seconds;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(mtime);
    times[0].tv_nsec = times[1].tv_nsec =
        static_cast<long>((mtime - static_cast<double>(static_cast<time_t>(mtime))) * 1e9);
    // AT_SYMLINK_NOFOLLOW makes a link get its own times rather than its target's.
    ASSERT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }

  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.insert(entry.path().filename().string());
    return out;
  }

  std::string dir_;
};

TEST_F(CleanupDir, OnlyRecordingsAreDeleted) {
  recording("rec_20240105_093000.bin", 0, 1000);
  recording("rec_20240105_093000.BIN", 0);
  recording("notes.bin", 0);
  recording("log_20240105_093000.txt", 0);
  recording("rec_2024010_093000.bin", 0);
  // nullopt means no age limit, so even a file of age 0 is deleted when its name matches.
  const CleanupResult result = clean_recordings(dir_, std::nullopt, kNow);
  EXPECT_EQ(result.deleted, 1u);
  // freed is the deleted file's size, 1000 bytes.
  EXPECT_EQ(result.freed, 1000u);
  EXPECT_EQ(result.listing_error, 0);
  // The upper-case extension, names without the digit pattern and a seven-digit group all stay.
  EXPECT_EQ(names(), (std::set<std::string>{"rec_20240105_093000.BIN", "notes.bin", "log_20240105_093000.txt",
                                            "rec_2024010_093000.bin"}));
}

TEST_F(CleanupDir, DecoysNamedLikeRecordingsStay) {
  recording("target_20240101_000000.bin", 10 * kDay);
  fs::create_symlink(path("target_20240101_000000.bin"), path("link_20240101_000000.bin"));
  fs::create_directory(path("dir_20240101_000000.bin"));
  write_file("text_20240101_000000.bin", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!', '!', '!'},
             10 * kDay);
  write_file("short_20240101_000000.bin", {3, 0, 0}, 10 * kDay);
  write_file("empty_20240101_000000.bin", {}, 10 * kDay);
  const CleanupResult result = clean_recordings(dir_, std::nullopt, kNow);
  // The link goes first or the target does: either way the target is deleted, the link never.
  EXPECT_EQ(names(), (std::set<std::string>{"link_20240101_000000.bin", "dir_20240101_000000.bin",
                                            "text_20240101_000000.bin", "short_20240101_000000.bin"}));
  EXPECT_EQ(result.deleted, 2u);
  // The zero-byte file is deleted too, freeing 0 bytes, so freed is the target's 29; the text file
  // and the 3-byte file stay.
  EXPECT_EQ(result.freed, 29u);
}

TEST_F(CleanupDir, RecordingStillBeingWrittenStays) {
  auto writing = FileSink::open(path("live_20240101_000000.bin"));
  ASSERT_TRUE(writing.sink);
  recording("old_20240101_000000.bin", 0);
  const CleanupResult result = clean_recordings(dir_, std::nullopt, kNow);
  // The file held open through a FileSink is locked, so only the old one goes.
  EXPECT_EQ(result.deleted, 1u);
  EXPECT_EQ(names(), (std::set<std::string>{"live_20240101_000000.bin"}));
  writing.sink->close();
  // Once the sink is closed, the same file is deleted on the next pass.
  EXPECT_EQ(clean_recordings(dir_, std::nullopt, kNow).deleted, 1u);
}

struct AgeCase {
  double max_age_days;
  double age_seconds;
  bool deleted;
};

void PrintTo(const AgeCase& c, std::ostream* out) {
  *out << "limit " << c.max_age_days << " days, age " << c.age_seconds << " s";
}

class CleanupAge : public CleanupDir, public testing::WithParamInterface<AgeCase> {};

TEST_P(CleanupAge, FilesAtLeastTheLimitOldGo) {
  recording("rec_20240101_000000.bin", GetParam().age_seconds);
  const CleanupResult result = clean_recordings(dir_, GetParam().max_age_days, kNow);
  EXPECT_EQ(result.deleted, GetParam().deleted ? 1u : 0u);
  EXPECT_EQ(names().empty(), GetParam().deleted);
}

// A file goes once its age reaches the limit: 1.5 days is 129600 s, deleted at exactly that and
// kept one second under. A limit of 0 deletes age 0 but keeps a file dated 5 s after kNow, and a
// limit of 1e300 days keeps a file 1e9 s old.
INSTANTIATE_TEST_SUITE_P(Table, CleanupAge,
                         testing::Values(AgeCase{1.5, 129600, true}, AgeCase{1.5, 129599, false},
                                         AgeCase{2, 2 * kDay, true}, AgeCase{2, 2 * kDay - 1, false},
                                         AgeCase{0, 0, true}, AgeCase{0, -5, false}, AgeCase{1e300, 1e9, false}));

TEST_F(CleanupDir, SubdirectoriesAreNotEntered) {
  fs::create_directory(path("sub"));
  recording("sub/rec_20240101_000000.bin", 0);
  // Only entries directly in the given directory are considered.
  EXPECT_EQ(clean_recordings(dir_, std::nullopt, kNow).deleted, 0u);
  EXPECT_TRUE(fs::exists(path("sub/rec_20240101_000000.bin")));
}

TEST_F(CleanupDir, DirectoryThatCannotBeListedReportsWhy) {
  const CleanupResult missing = clean_recordings(path("missing"), std::nullopt, kNow);
  // A missing directory is reported through listing_error as ENOENT.
  EXPECT_EQ(missing.listing_error, ENOENT);
  recording("rec_20240101_000000.bin", 0);
  const CleanupResult not_a_directory = clean_recordings(path("rec_20240101_000000.bin"), std::nullopt, kNow);
  // A regular file given as the directory gives ENOTDIR and deletes nothing.
  EXPECT_EQ(not_a_directory.listing_error, ENOTDIR);
  EXPECT_EQ(not_a_directory.deleted, 0u);
}

}  // namespace
