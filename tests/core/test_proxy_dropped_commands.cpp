// Fire-and-forget commands dropped on a full command lane: a line per kind with
// its count, a flood said in a few lines, and no drop left unsaid.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/proxy/dropped_commands.hpp"

namespace {

using sensor::core::proxy::DroppedCommands;
using Clock = DroppedCommands::Clock;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Every reported line carries this prefix; the 50 matches the capacity each test passes to
// DroppedCommands.
std::string line(const std::string& what) { return "Command queue full (50 commands wait for the worker): " + what; }

// The first drop of a kind is reported at once, and later drops within kInterval are only counted.
// The 1076 drops at 1 s plus the drop at kInterval make "1077 more", reported together with that
// drop. due() at 4 s returns nothing because the interval has not yet passed, and the drop at 6 s
// is reported by due() one interval later.
TEST(ProxyDroppedCommands, AFloodOfOneKindIsSaidAtOnceThenOncePerIntervalWithItsCount) {
  DroppedCommands drops(50);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(drops.dropped("scan_once", t0), line("1 scan_once command dropped"));
  for (int i = 0; i < 1076; ++i) EXPECT_EQ(drops.dropped("scan_once", t0 + 1s), std::nullopt);
  EXPECT_EQ(drops.due(t0 + 4s), Lines{});  // the lane takes a command again within the interval: not yet
  EXPECT_EQ(drops.dropped("scan_once", t0 + DroppedCommands::kInterval), line("1077 more scan_once commands dropped"));
  EXPECT_EQ(drops.dropped("scan_once", t0 + 6s), std::nullopt);
  EXPECT_EQ(drops.due(t0 + 2 * DroppedCommands::kInterval), Lines{line("1 more scan_once command dropped")});
  EXPECT_EQ(drops.pending(), Lines{});
}

// Counts are kept per kind. stop_scan's second and third drops are held back; pending() reports
// them whatever the time and leaves nothing for a second call.
TEST(ProxyDroppedCommands, EachKindHasItsOwnLinesAndAStopSaysWhatIsLeft) {
  DroppedCommands drops(50);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(drops.dropped("stop_scan", t0), line("1 stop_scan command dropped"));
  EXPECT_EQ(drops.dropped("start_scan", t0), line("1 start_scan command dropped"));
  EXPECT_EQ(drops.dropped("stop_scan", t0 + 1s), std::nullopt);
  EXPECT_EQ(drops.dropped("stop_scan", t0 + 1s), std::nullopt);
  EXPECT_EQ(drops.pending(), Lines{line("2 more stop_scan commands dropped")});
  EXPECT_EQ(drops.pending(), Lines{});
}

// Once kMaxKinds kinds are being tracked, every new kind is folded into one "other" count. That
// count is reported at once the first time and then held back like any other kind.
TEST(ProxyDroppedCommands, KindsPastTheBoundAreCountedTogether) {
  DroppedCommands drops(50);
  const Clock::time_point t0 = Clock::now();
  for (std::size_t kind = 0; kind < DroppedCommands::kMaxKinds; ++kind) {
    ASSERT_TRUE(drops.dropped("kind" + std::to_string(kind), t0));
  }
  EXPECT_EQ(drops.dropped("one more", t0), line("1 other command dropped"));
  EXPECT_EQ(drops.dropped("yet another", t0), std::nullopt);
  EXPECT_EQ(drops.pending(), Lines{line("1 more other command dropped")});
}

}  // namespace
