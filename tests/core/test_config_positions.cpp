// Where each committed configuration takes effect among the raw queue's items.

#include "core/data_context/config_positions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sensor::core::data_context::ConfigPositions;

constexpr std::size_t kBurst = 512;

// A change and the changes merged into it, oldest first.
struct Change {
  std::vector<int> ids;
};

struct Positions {
  ConfigPositions<Change> positions;
  std::vector<int> applied;

  void commit(int id, std::size_t waiting) {
    positions.commit(Change{{id}}, waiting, [](Change& newer, Change&& older) {
      newer.ids.insert(newer.ids.begin(), older.ids.begin(), older.ids.end());
    });
  }
  // One burst: the changes due first, then at most what the next one leaves room for.
  std::size_t burst(std::size_t queued) {
    positions.take_due([&](Change&& change) { applied.insert(applied.end(), change.ids.begin(), change.ids.end()); });
    const std::size_t taken = std::min(queued, positions.room(kBurst));
    positions.taken(taken);
    return taken;
  }
};

TEST(ConfigPositions, WithNothingCommittedABurstTakesItsFill) {
  Positions p;
  EXPECT_FALSE(p.positions.pending());
  EXPECT_EQ(p.burst(2000), kBurst);
}

// Items queued before a commit are taken before it applies, in bursts cut at its point, wherever that falls.
struct SplitCase {
  std::size_t waiting;  // queued at the commit
  std::size_t after;    // queued after it
  std::vector<std::size_t> bursts;
};

class SplitAtTheCommit : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitAtTheCommit, TheItemsBeforeGoFirst) {
  const SplitCase& c = GetParam();
  Positions p;
  p.commit(1, c.waiting);
  std::size_t queued = c.waiting + c.after;
  std::vector<std::size_t> bursts;
  std::size_t before_applied = 0;
  while (queued > 0) {
    const std::size_t taken_before = c.waiting + c.after - queued;
    const std::size_t taken = p.burst(queued);
    if (p.applied.empty()) before_applied = taken_before + taken;
    bursts.push_back(taken);
    queued -= taken;
  }
  p.burst(0);
  EXPECT_EQ(bursts, c.bursts);
  EXPECT_EQ(p.applied, std::vector<int>{1});
  EXPECT_EQ(before_applied, c.waiting) << "items taken while the old configuration held";
  EXPECT_FALSE(p.positions.pending());
}

INSTANTIATE_TEST_SUITE_P(Cases, SplitAtTheCommit,
                         testing::Values(SplitCase{0, 3, {3}}, SplitCase{3, 0, {3}}, SplitCase{137, 300, {137, 300}},
                                         SplitCase{600, 10, {512, 88, 10}}, SplitCase{512, 512, {512, 512}}));

TEST(ConfigPositions, CommitsWithItemsBetweenApplyOneByOne) {
  Positions p;
  p.commit(1, 2);
  p.commit(2, 5);
  EXPECT_EQ(p.burst(7), 2u);
  EXPECT_TRUE(p.applied.empty());
  EXPECT_EQ(p.burst(5), 3u);
  EXPECT_EQ(p.applied, std::vector<int>{1});
  EXPECT_EQ(p.burst(2), 2u);
  EXPECT_EQ(p.applied, (std::vector<int>{1, 2}));
}

// Commits with no item between are one change: their number stays within the queued items, plus one.
TEST(ConfigPositions, CommitsAtOnePointMerge) {
  Positions p;
  for (int id = 1; id <= 1000; ++id) p.commit(id, 4);
  int entries = 0;
  p.positions.for_each([&](Change&) { ++entries; });
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(p.burst(4), 4u);
  EXPECT_EQ(p.burst(0), 0u);
  ASSERT_EQ(p.applied.size(), 1000u);
  EXPECT_EQ(p.applied.front(), 1);
  EXPECT_EQ(p.applied.back(), 1000);
}

// A clear's take of the whole queue counts: what it took was before the commit too.
TEST(ConfigPositions, ItemsTakenByOthersCount) {
  Positions p;
  p.commit(1, 50);
  p.positions.taken(50);
  EXPECT_TRUE(p.positions.due());
  EXPECT_EQ(p.burst(10), 10u);
  EXPECT_EQ(p.applied, std::vector<int>{1});
}

// A queue taken past the count (through its own methods) never has a commit come before an older one.
TEST(ConfigPositions, APointNeverComesBeforeAnOlderOne) {
  Positions p;
  p.commit(1, 10);
  p.commit(2, 3);
  EXPECT_EQ(p.burst(13), 10u);
  EXPECT_EQ(p.burst(3), 3u);
  EXPECT_EQ(p.applied, (std::vector<int>{1, 2})) << "merged at the older point, in order";
}

TEST(ConfigPositions, DroppedChangesAreEachHandedOnce) {
  Positions p;
  p.commit(1, 1);
  p.commit(2, 2);
  std::vector<int> dropped;
  p.positions.drop_all([&](Change&& change) { dropped.insert(dropped.end(), change.ids.begin(), change.ids.end()); });
  EXPECT_EQ(dropped, (std::vector<int>{1, 2}));
  EXPECT_FALSE(p.positions.pending());
}

}  // namespace
