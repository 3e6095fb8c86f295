#include "core/held_wakes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using sensor::core::HeldWakes;
using sensor::core::Wakeable;

struct Consumer final : Wakeable {
  Consumer(std::string name, std::vector<std::string>& woken) : name(std::move(name)), woken(woken) {}
  void wake() noexcept override { woken.push_back(name); }
  std::string name;
  std::vector<std::string>& woken;
};

TEST(HeldWakes, OutsideABurstNothingIsHeldAndTheProducerWakesAtOnce) {
  std::vector<std::string> woken;
  HeldWakes held;
  EXPECT_FALSE(held.is_open());
  EXPECT_FALSE(held.hold(std::make_shared<Consumer>("a", woken)));
  held.close();  // a close without a burst does nothing
  EXPECT_TRUE(woken.empty());
}

// Two consumers and a producer's list.
struct TwoConsumers : testing::Test {
  std::vector<std::string> woken;
  const std::shared_ptr<Consumer> a = std::make_shared<Consumer>("a", woken);
  const std::shared_ptr<Consumer> b = std::make_shared<Consumer>("b", woken);
  HeldWakes held;
};

TEST_F(TwoConsumers, TheOutermostEndWakesEachConsumerOnceInTheOrderFirstHeld) {
  held.open();
  EXPECT_TRUE(held.hold(a));
  held.open();  // a burst within the burst
  EXPECT_TRUE(held.hold(b));
  EXPECT_TRUE(held.hold(a));
  held.close();
  EXPECT_TRUE(woken.empty());
  EXPECT_TRUE(held.is_open());
  held.close();
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(held.hold(a));  // the next wake is the producer's own
  held.open();
  held.close();  // nothing held is nothing woken
  EXPECT_EQ(woken.size(), 2u);
}

// Before the producer runs code that may wait for a consumer, it wakes what it held; the burst goes on.
TEST_F(TwoConsumers, WhatWasHeldCanBeWokenWithinTheBurst) {
  held.open();
  held.hold(a);
  held.wake_held();
  EXPECT_EQ(woken, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(held.hold(a));  // held again: it may be waiting again
  EXPECT_TRUE(held.hold(b));
  held.close();
  EXPECT_EQ(woken, (std::vector<std::string>{"a", "a", "b"}));
}

// The list may hold the last reference to a consumer: it lives until its wake.
TEST(HeldWakes, AConsumerWhoseOwnerLetGoIsStillWoken) {
  std::vector<std::string> woken;
  HeldWakes held;
  held.open();
  EXPECT_TRUE(held.hold(std::make_shared<Consumer>("gone", woken)));
  held.close();
  EXPECT_EQ(woken, (std::vector<std::string>{"gone"}));
}

}  // namespace
