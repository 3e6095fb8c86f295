// The cleanup lock's state: a release hands the lock to the first waiter in
// line, a withdrawn waiter is skipped, and a handed-over lock stays held.
#include <gtest/gtest.h>

#include "core/worker/handover_lock.hpp"

namespace {

using sensor::core::worker::HandoverLock;

TEST(HandoverLock, FreeLockIsTakenAtOnce) {
  HandoverLock<int> lock;
  EXPECT_TRUE(lock.acquire_or_queue(1));
  EXPECT_TRUE(lock.held());
  const auto released = lock.release();
  EXPECT_TRUE(released.was_held);
  EXPECT_FALSE(released.next);
  EXPECT_FALSE(lock.held());
}

TEST(HandoverLock, ReleaseHandsTheLockToWaitersInTheirOrder) {
  HandoverLock<int> lock;
  ASSERT_TRUE(lock.acquire_or_queue(1));
  EXPECT_FALSE(lock.acquire_or_queue(2));
  EXPECT_FALSE(lock.acquire_or_queue(3));
  EXPECT_EQ(lock.release().next, 2);
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(lock.acquire_or_queue(4));  // no one takes it in between
  EXPECT_EQ(lock.release().next, 3);
  EXPECT_EQ(lock.release().next, 4);
  EXPECT_FALSE(lock.release().next);
  EXPECT_FALSE(lock.held());
}

TEST(HandoverLock, AWithdrawnWaiterIsSkipped) {
  HandoverLock<int> lock;
  ASSERT_TRUE(lock.acquire_or_queue(1));
  lock.acquire_or_queue(2);
  lock.acquire_or_queue(3);
  EXPECT_TRUE(lock.withdraw(2));
  EXPECT_FALSE(lock.withdraw(2));
  EXPECT_EQ(lock.waiting(), 1u);
  EXPECT_EQ(lock.release().next, 3);
  EXPECT_FALSE(lock.withdraw(3));  // handed over already: it must release in turn
}

TEST(HandoverLock, ReleasingAFreeLockIsReported) {
  HandoverLock<int> lock;
  EXPECT_FALSE(lock.release().was_held);
}

}  // namespace
