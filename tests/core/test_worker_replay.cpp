// A replay's pacing schedule, its yield budget, its answer, and the refusal of
// recordings that are not regular files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/worker/replay_pacing.hpp"

namespace {

using namespace sensor::core::worker;
using namespace std::chrono_literals;
using Clock = ReplayPacer::Clock;

constexpr auto kCap = std::chrono::duration_cast<Clock::duration>(5s);

// Due times relative to the first payload, when each payload is asked for at `asked` after the start.
std::vector<Clock::duration> schedule(const std::vector<std::uint64_t>& stamps,
                                      const std::vector<Clock::duration>& asked) {
  ReplayPacer pacer(kCap);
  const Clock::time_point start{};
  std::vector<Clock::duration> out;
  for (std::size_t i = 0; i < stamps.size(); ++i) out.push_back(pacer.due(stamps[i], start + asked[i]) - start);
  return out;
}

TEST(ReplayPacer, GapsAreCappedAndNeverNegative) {
  // t, t + 0.5 s, t + 0.5 s, t + 12.5 s, then a stamp that goes back, then the largest stamp a file can hold.
  const std::vector<std::uint64_t> stamps{1000, 1500, 1500, 13500, 9000, 9010, UINT64_MAX};
  const std::vector<Clock::duration> asked(stamps.size(), Clock::duration{});
  const std::vector<Clock::duration> due{0ms, 500ms, 500ms, 5500ms, 5500ms, 5510ms, 10510ms};
  EXPECT_EQ(schedule(stamps, asked), due);
}

TEST(ReplayPacer, LateWakeUpsDoNotAddUp) {
  // Each payload asked for 3 ms after it was due: the schedule keeps the recorded gaps.
  std::vector<std::uint64_t> stamps;
  std::vector<Clock::duration> asked;
  for (int i = 0; i < 1000; ++i) {
    stamps.push_back(static_cast<std::uint64_t>(10 * i));
    asked.push_back(std::chrono::milliseconds(10 * i + 3));
  }
  const auto due = schedule(stamps, asked);
  // The first is due when asked for; every later one keeps its recorded gap from it.
  EXPECT_EQ(due.back(), std::chrono::duration_cast<Clock::duration>(3ms + 9990ms));
}

TEST(ReplayPacer, APauseMovesTheRestOfTheSchedule) {
  ReplayPacer pacer(kCap);
  const Clock::time_point start{};
  EXPECT_EQ(pacer.due(0, start), start);
  pacer.paused(2s);
  EXPECT_EQ(pacer.due(3000, start + 1s) - start, std::chrono::duration_cast<Clock::duration>(5s));
}

TEST(ReplayPacer, HeldUpLongerThanTheCapStartsANewSchedule) {
  ReplayPacer pacer(kCap);
  const Clock::time_point start{};
  pacer.due(0, start);
  // Due at 10 ms, asked for 20 s later: due at once, and the next gap counts from there.
  EXPECT_EQ(pacer.due(10, start + 20s), start + 20s);
  EXPECT_EQ(pacer.due(20, start + 20s), start + 20s + 10ms);
}

TEST(YieldBudget, RecordsOrTimeWhicheverFirst) {
  const Clock::time_point start{};
  YieldBudget budget(256, 5ms, start);
  int yields = 0;
  for (int i = 0; i < 1024; ++i) yields += budget.spend(start) ? 1 : 0;
  EXPECT_EQ(yields, 4);
  EXPECT_FALSE(budget.spend(start + 4ms));
  EXPECT_TRUE(budget.spend(start + 5ms));
  EXPECT_FALSE(budget.spend(start + 6ms));
}

TEST(ReplayAnswer, Table) {
  struct Case {
    ReplayTally tally;
    std::optional<std::string> unfit;
    bool success;
    std::string result;
  } cases[] = {
      {{12, 3, true, false}, {}, true, "OK: replayed 12 packets (skipped 3)"},
      {{12, 3, true, true}, {}, true, "OK: replay stopped after 12 packets (skipped 3)"},
      {{0, 7, false, false}, {}, false, "Error: no config record found in bin file"},
      {{0, 7, false, true}, {}, false, "Error: no config record found in bin file"},  // the error wins over a stop
      {{12, 3, true, false}, "no NTF_EEG package of 9 fits", false, "Error: no NTF_EEG package of 9 fits"},
      {{12, 3, true, true}, "no NTF_EEG package of 9 fits", false, "Error: no NTF_EEG package of 9 fits"},
      {{0, 3, true, false}, {}, true, "OK: replayed 0 packets (skipped 3)"},             // nothing to make
      {{2, 0, true, true}, {}, true, "OK: replay stopped after 2 packets (skipped 0)"},  // cut short
  };
  for (const Case& c : cases) {
    const ReplayAnswer answer = replay_answer(c.tally, c.unfit);
    EXPECT_EQ(answer.success, c.success) << c.result;
    EXPECT_EQ(answer.result, c.result);
  }
}

class RecordingFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("replay-files-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(RecordingFiles, OnlyARegularFileIsOpened) {
  const std::string regular = (dir_ / "a.bin").string();
  const int made = ::open(regular.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(made, 0);
  ::close(made);
  const std::string fifo = (dir_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: opening it to read would block
  struct Case {
    std::string path;
    RecordingFile kind;
    int error;
  } cases[] = {
      {regular, RecordingFile::Regular, 0},
      {fifo, RecordingFile::NotRegular, 0},
      {dir_.string(), RecordingFile::NotRegular, 0},
      {"/dev/zero", RecordingFile::NotRegular, 0},
      {(dir_ / "missing.bin").string(), RecordingFile::Failed, ENOENT},
      {"", RecordingFile::Failed, ENOENT},
  };
  for (const Case& c : cases) {
    const OpenedRecording opened = open_regular_recording(c.path.c_str());
    EXPECT_EQ(opened.kind, c.kind) << c.path;
    EXPECT_EQ(opened.error, c.error) << c.path;
    EXPECT_EQ(opened.fd >= 0, c.kind == RecordingFile::Regular) << c.path;
    if (opened.fd >= 0) ::close(opened.fd);
  }
}

}  // namespace
