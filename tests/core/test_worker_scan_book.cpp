// Which running discoveries a stop ends, and how long they count as stopping.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/worker/scan_book.hpp"

namespace sensor::core::worker {
namespace {

using Book = ScanBook<std::string>;  // each scan's task by a name
using Tasks = std::vector<std::string>;

// Starts a scan through the book with a task factory that ignores its ticket and returns the given
// name, so each expectation can list scans by name; the ticket returned is what stopped() and
// end() take.
Book::Ticket begin(Book& book, bool once, std::optional<std::int64_t> scan_id, const std::string& task) {
  return book.begin(once, scan_id, [&](Book::Ticket) { return task; });
}

TEST(ScanBook, AStopEndsTheOneShotScanItNamesOrElseThePeriodicOnes) {
  Book book;
  begin(book, true, 7, "once7");
  begin(book, true, 7, "again7");
  begin(book, true, 8, "once8");
  begin(book, true, std::nullopt, "unnamed");
  begin(book, false, std::nullopt, "periodic");
  begin(book, false, 7, "tagged");  // a periodic ask's id is no one-shot scan's

  // A numbered stop returns the tasks of the one-shot scans begun with that id, in the order they
  // were begun; "tagged" shares id 7 but is periodic, so it is not among them.
  EXPECT_EQ(book.stop(7), (Tasks{"once7", "again7"}));
  EXPECT_EQ(book.stop(7), Tasks{}) << "stopping already";
  // An id no scan was begun with stops nothing.
  EXPECT_EQ(book.stop(9), Tasks{});
  // A stop without an id takes every periodic scan whatever its id, and leaves "unnamed", a
  // one-shot scan without an id, running.
  EXPECT_EQ(book.stop(std::nullopt), (Tasks{"periodic", "tagged"}));
  // stopping() lists the scans of both stops together, still in the order they were begun.
  EXPECT_EQ(book.stopping(), (Tasks{"once7", "again7", "periodic", "tagged"}));
  EXPECT_EQ(book.stop(8), Tasks{"once8"}) << "running all along";
}

TEST(ScanBook, AStoppedScanCountsAsStoppingUntilItEnds) {
  Book book;
  const auto scan = begin(book, false, std::nullopt, "scan");
  book.stop(std::nullopt);
  // Stops mark only the scans already in the book, so "later" is unaffected by the earlier stop.
  const auto later = begin(book, false, std::nullopt, "later");  // asked after the stop: running, not stopping
  EXPECT_EQ(book.stopping(), Tasks{"scan"});
  EXPECT_TRUE(book.stopped(scan));
  EXPECT_FALSE(book.stopped(later));
  // Ending a scan removes it from the book, so it leaves stopping() and stopped() turns false.
  book.end(scan);
  EXPECT_EQ(book.stopping(), Tasks{});
  EXPECT_FALSE(book.stopped(scan)) << "ended: no longer in the book";
  book.end(scan);  // twice: nothing
  // "later" was never marked, so this stop still finds it.
  EXPECT_EQ(book.stop(std::nullopt), Tasks{"later"});
  book.end(later);
  EXPECT_EQ(book.stopping(), Tasks{}) << "every scan ended";
}

TEST(ScanBook, AScanWhoseTaskCannotBeMadeLeavesNothing) {
  Book book;
  // The factory throws inside begin(); the exception reaches the caller, and the stop below shows
  // that no scan was left in the book.
  EXPECT_THROW(book.begin(false, std::nullopt, [](Book::Ticket) -> std::string { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(book.stop(std::nullopt), Tasks{});
}

}  // namespace
}  // namespace sensor::core::worker
