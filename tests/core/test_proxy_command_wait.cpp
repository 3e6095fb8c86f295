// A correlated command's wait: its bound, its deadline, its entry in the table,
// its put, the lines that say how it ended without a result, and the slot
// where a blocking caller takes it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/proxy/command_wait.hpp"
#include "core/proxy/outcome_slot.hpp"

namespace {

using namespace sensor::core::proxy;

// command_wait_seconds turns an optional timeout into seconds. None gives 10; negative values, NaN
// and minus infinity give 0; anything above kLongestWaitSeconds, infinity included, is cut down to
// it.
TEST(ProxyCommandWait, TheTimeOutBecomesABoundedWait) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<std::optional<double>, double> cases[] = {
      {std::nullopt, 10.0},
      {2.5, 2.5},
      {0.0, 0.0},
      {-1.0, 0.0},
      {nan, 0.0},
      {-inf, 0.0},
      {inf, kLongestWaitSeconds},
      {1e12, kLongestWaitSeconds},
  };
  for (const auto& [given, wait] : cases) {
    EXPECT_EQ(command_wait_seconds(given), wait) << (given ? std::to_string(*given) : "none");
  }
}

// deadline_after adds the seconds to the given time point, so 1.5 gives 1500 ms later. The last
// check makes sure kLongestWaitSeconds converts to a steady_clock duration without wrapping below
// now.
TEST(ProxyCommandWait, TheDeadlineCountsFromNow) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(deadline_after(now, 1.5), now + std::chrono::milliseconds(1500));
  EXPECT_EQ(deadline_after(now, 0.0), now);
  EXPECT_GT(deadline_after(now, kLongestWaitSeconds), now);  // no overflow at the bound
}

// unanswered_text builds "send_command_<form> <reason>: <command>"; an empty command still leaves
// the colon and the trailing space.
TEST(ProxyCommandWait, EachUnansweredEndNamesItsFormAndType) {
  const std::tuple<WaitForm, Unanswered, const char*> cases[] = {
      {WaitForm::Sync, Unanswered::TooMany, "send_command_sync too many commands waiting: connect"},
      {WaitForm::Async, Unanswered::QueueFull, "send_command_async queue full: connect"},
      {WaitForm::Sync, Unanswered::PutFailed, "send_command_sync put failed: connect"},
      {WaitForm::Async, Unanswered::TimedOut, "send_command_async timeout: connect"},
  };
  for (const auto& [form, how, text] : cases) EXPECT_EQ(unanswered_text(form, how, "connect"), text);
  EXPECT_EQ(unanswered_text(WaitForm::Sync, Unanswered::TimedOut, ""), "send_command_sync timeout: ");
}

// time_left is the deadline minus now, clamped to zero once the deadline has passed.
TEST(ProxyCommandWait, WhatIsLeftOfTheWaitNeverGoesBelowZero) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(time_left(now + std::chrono::milliseconds(250), now), std::chrono::milliseconds(250));
  EXPECT_EQ(time_left(now, now), std::chrono::nanoseconds(0));
  EXPECT_EQ(time_left(now - std::chrono::seconds(5), now), std::chrono::nanoseconds(0));
}

// put_still_due holds only when its first two arguments match and its third is false.
TEST(ProxyCommandWait, APutIsDueOnlyForTheRunThatSentItWhileItRuns) {
  EXPECT_TRUE(put_still_due(3, 3, false));
  EXPECT_FALSE(put_still_due(3, 4, false));  // the worker died and a new run began
  EXPECT_FALSE(put_still_due(3, 3, true));   // stopped, or the worker died
}

// put_failure picks both the line and whether to log a traceback: a full queue (second argument
// true) gets none, and any other put failure gets one. pending_text gives the form in lowercase.
TEST(ProxyCommandWait, AFullQueueIsLoggedWithoutATraceback) {
  const PutFailure full = put_failure(WaitForm::Sync, true, "connect");
  EXPECT_EQ(full.line, "send_command_sync queue full: connect");
  EXPECT_FALSE(full.with_traceback);
  const PutFailure failed = put_failure(WaitForm::Async, false, "connect");
  EXPECT_EQ(failed.line, "send_command_async put failed: connect");
  EXPECT_TRUE(failed.with_traceback);
  EXPECT_EQ(pending_text(WaitForm::Sync), "sync");
  EXPECT_EQ(pending_text(WaitForm::Async), "async");
}

// The table holds 2 entries. When it is full, register_command removes the entries whose deadline
// is before now, returns their values in overdue and then adds the new one. With no overdue entry
// it refuses and returns the "too many commands waiting" line. A closed table refuses with no line
// at all.
TEST(ProxyCommandWait, AFullTableMakesRoomFromOverdueCommandsOrSaysSo) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  WaiterTable<int> table(2);
  // Its deadline is one second before now, so this is the entry evicted when "c" needs room.
  EXPECT_TRUE(register_command(table, "a", 1, WaitForm::Sync, "connect", now - std::chrono::seconds(1), now).added);
  EXPECT_TRUE(register_command(table, "b", 2, WaitForm::Sync, "connect", now + std::chrono::hours(1), now).added);

  Registration<int> made_room =
      register_command(table, "c", 3, WaitForm::Async, "connect", now + std::chrono::hours(1), now);
  EXPECT_TRUE(made_room.added);
  EXPECT_EQ(made_room.overdue, std::vector<int>{1});
  EXPECT_EQ(made_room.line, std::nullopt);

  // "b" and "c" both have deadlines an hour ahead, so there is nothing to evict and "d" is
  // refused.
  Registration<int> full = register_command(table, "d", 4, WaitForm::Async, "scan", now + std::chrono::hours(1), now);
  EXPECT_FALSE(full.added);
  EXPECT_TRUE(full.overdue.empty());
  EXPECT_EQ(full.line, "send_command_async too many commands waiting: scan");

  table.close();
  Registration<int> closed = register_command(table, "e", 5, WaitForm::Sync, "connect", now, now);
  EXPECT_FALSE(closed.added);
  EXPECT_EQ(closed.line, std::nullopt);
}

// wait_end decides how a wait without its result ends. If the entry is still in the table, it is
// taken out and the end is TimedOut. If a result took it first, the end is Handover. With the
// first argument true, the same command ends as Delivered.
TEST(ProxyCommandWait, AWaitPastItsDeadlineEndsByWhoTookTheCommandFirst) {
  WaiterTable<int> table(4);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
  ASSERT_EQ(table.add("late", 1, deadline), WaiterTable<int>::Added::Yes);
  ASSERT_EQ(table.add("answered", 2, deadline), WaiterTable<int>::Added::Yes);
  EXPECT_EQ(wait_end(false, table, "late"), WaitEnd::TimedOut);
  EXPECT_EQ(table.take("late"), std::nullopt);  // out of the table: a result now finds nothing
  ASSERT_TRUE(table.take("answered"));          // a result came just as the deadline passed
  EXPECT_EQ(wait_end(false, table, "answered"), WaitEnd::Handover);
  EXPECT_EQ(wait_end(true, table, "answered"), WaitEnd::Delivered);
}

// OutcomeSlot keeps only the first deliver. A later deliver returns false and the slot keeps no
// copy of that value, so the test's own pointer is left as its only owner. take hands the value
// out once, while wait_for keeps reporting a delivery.
TEST(ProxyOutcomeSlot, TheFirstDeliveryDecidesAndIsTakenOnce) {
  OutcomeSlot<std::shared_ptr<int>> slot;
  EXPECT_FALSE(slot.wait_for(std::chrono::nanoseconds(0)));
  EXPECT_EQ(slot.take(), std::nullopt);
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  EXPECT_TRUE(slot.deliver(first));
  EXPECT_FALSE(slot.deliver(second));
  EXPECT_EQ(second.use_count(), 1);  // the late one is let go of
  EXPECT_TRUE(slot.wait_for(std::chrono::nanoseconds(0)));
  const auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, first);
  EXPECT_EQ(slot.take(), std::nullopt);
  EXPECT_TRUE(slot.wait_for(std::chrono::nanoseconds(0)));  // still delivered
}

// A deliver from another thread wakes wait_for before its 30 s bound. A null value still counts as
// a delivery, so take returns an engaged optional holding nullptr.
TEST(ProxyOutcomeSlot, AWaiterWakesOnDeliveryFromAnotherThread) {
  OutcomeSlot<std::shared_ptr<int>> slot;
  std::thread deliverer([&] { slot.deliver(nullptr); });
  EXPECT_TRUE(slot.wait_for(std::chrono::seconds(30)));
  deliverer.join();
  const auto taken = slot.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, nullptr);  // "no result" is an outcome too
}

}  // namespace
