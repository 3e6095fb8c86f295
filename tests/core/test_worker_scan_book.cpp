// Which running discoveries a stop ends, and how long they count as stopping.
#include <gtest/gtest.h>

#include <vector>

#include "core/worker/scan_book.hpp"

namespace sensor::core::worker {
namespace {

using Tickets = std::vector<ScanBook::Ticket>;

TEST(ScanBook, AStopEndsTheOneShotScanItNamesOrElseThePeriodicOnes) {
  ScanBook book;
  const auto once7 = book.begin(true, 7);
  const auto again7 = book.begin(true, 7);
  const auto once8 = book.begin(true, 8);
  const auto unnamed = book.begin(true, std::nullopt);
  const auto periodic = book.begin(false, std::nullopt);
  const auto tagged = book.begin(false, 7);  // a periodic ask's id is no one-shot scan's

  EXPECT_EQ(book.stop(7), (Tickets{once7, again7}));
  EXPECT_EQ(book.stop(7), Tickets{}) << "stopping already";
  EXPECT_EQ(book.stop(9), Tickets{});
  EXPECT_EQ(book.stop(std::nullopt), (Tickets{periodic, tagged}));
  EXPECT_EQ(book.stopping(), (Tickets{once7, again7, periodic, tagged}));
  EXPECT_EQ(book.running(), 6u);
  (void)once8;
  (void)unnamed;
}

TEST(ScanBook, AStoppedScanCountsAsStoppingUntilItEnds) {
  ScanBook book;
  const auto scan = book.begin(false, std::nullopt);
  book.stop(std::nullopt);
  const auto later = book.begin(false, std::nullopt);  // asked after the stop: running, not stopping
  EXPECT_EQ(book.stopping(), Tickets{scan});
  EXPECT_TRUE(book.stopped(scan));
  EXPECT_FALSE(book.stopped(later));
  book.end(scan);
  EXPECT_EQ(book.stopping(), Tickets{});
  EXPECT_FALSE(book.stopped(scan)) << "ended: no longer in the book";
  book.end(scan);  // twice: nothing
  EXPECT_EQ(book.stop(std::nullopt), Tickets{later});
  book.end(later);
  EXPECT_EQ(book.running(), 0u);
}

}  // namespace
}  // namespace sensor::core::worker
