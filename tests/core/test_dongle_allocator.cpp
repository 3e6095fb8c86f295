// The dongle allocator: claim order, release, duplicates, and claims from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ble_backend/dongle_allocator.hpp"

using sensor::core::ble_backend::DongleAllocator;

// Claims go to the lowest free position in the constructor's list, not to the dongle freed last.
// After B is freed and claimed again, C and then A are released, and the next claim gets A because
// position 0 is free again.
TEST(DongleAllocator, LowestFreePositionWins) {
  DongleAllocator allocator({"A", "B", "C"});
  EXPECT_EQ(allocator.allocate(), "A");
  EXPECT_EQ(allocator.allocate(), "B");
  EXPECT_EQ(allocator.allocate(), "C");
  EXPECT_EQ(allocator.allocate(), std::nullopt);
  allocator.release("B");
  EXPECT_EQ(allocator.allocate(), "B");
  allocator.release("C");
  allocator.release("A");
  EXPECT_EQ(allocator.allocate(), "A");
}

// Releasing a dongle that is not held, or a text the list never had, leaves the free set as it
// was. The one claim still gets A, and the double release after it leaves nothing busy.
TEST(DongleAllocator, UnknownAndRepeatedReleasesChangeNothing) {
  DongleAllocator allocator({"A", "B"});
  allocator.release("A");
  allocator.release("Z");
  EXPECT_EQ(allocator.allocate(), "A");
  allocator.release("A");
  allocator.release("A");
  EXPECT_TRUE(allocator.busy().empty());
}

// Equal texts count as one dongle, so the second claim skips the repeated A and gets B. specs()
// still keeps all three entries as given.
TEST(DongleAllocator, EqualTextsAreOneDongle) {
  DongleAllocator allocator({"A", "A", "B"});
  EXPECT_EQ(allocator.allocate(), "A");
  EXPECT_EQ(allocator.allocate(), "B");
  EXPECT_EQ(allocator.allocate(), std::nullopt);
  EXPECT_EQ(allocator.specs().size(), 3u);
}

TEST(DongleAllocator, EmptyListHasNothingToGive) {
  DongleAllocator allocator({});
  EXPECT_EQ(allocator.allocate(), std::nullopt);
}

TEST(DongleAllocator, ConcurrentClaimsNeverHandOutOneDongleTwice) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  DongleAllocator allocator({"A", "B", "C"});
  std::atomic<int> holders[3] = {};
  std::atomic<bool> doubled{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const auto moniker = allocator.allocate();
        if (!moniker) continue;
        // Subtracting 'A' from the first character maps A, B and C to counters 0 to 2.
        auto& count = holders[(*moniker)[0] - 'A'];
        // fetch_add returns the count before this thread's increment, so a nonzero value means
        // another thread held the same dongle at that moment.
        if (count.fetch_add(1) != 0) doubled = true;
        count.fetch_sub(1);
        allocator.release(*moniker);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(doubled);
  // Each claim is released in the same round, so once every thread has joined, nothing may remain
  // busy.
  EXPECT_TRUE(allocator.busy().empty());
}
