// The data context's stream lifecycle: the switch, the restart guard and the
// user's epoch as tables, the hold and the wake-ups of its waiters, and the
// races between threads on each transition.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/data_context/stream_lifecycle.hpp"
#include "racing_threads.hpp"

namespace {

using sensor::core::data_context::StreamHold;
using sensor::core::data_context::StreamLifecycle;

// Far beyond any run: a wait that reaches it lost its wake-up.
constexpr auto kLostWake = std::chrono::seconds(60);

// on is declared before lifecycle, so it is initialised before lifecycle is built from it; the
// switch tests check that switching writes this same flag.
struct Stream {
  std::atomic<bool> on{false};
  StreamLifecycle lifecycle{on};
};

struct SwitchCase {
  bool on;
  bool start;
  bool switched;
};

class StreamSwitch : public ::testing::TestWithParam<SwitchCase> {};

// A switch returns true only when the flag was in the other state; in either case the flag ends in
// the requested state.
TEST_P(StreamSwitch, ChangesTheFlagOnlyFromTheOtherState) {
  const SwitchCase& c = GetParam();
  Stream stream;
  stream.on = c.on;
  const bool switched = c.start ? stream.lifecycle.switch_on() : stream.lifecycle.switch_off();
  EXPECT_EQ(switched, c.switched);
  EXPECT_EQ(stream.on.load(), c.start);
  EXPECT_EQ(stream.lifecycle.on(), c.start);
}

INSTANTIATE_TEST_SUITE_P(BothStates, StreamSwitch,
                         ::testing::Values(SwitchCase{false, true, true}, SwitchCase{true, true, false},
                                           SwitchCase{true, false, true}, SwitchCase{false, false, false}));

struct EpochCase {
  bool on;
  bool start;
  bool ends_epoch;
};

class UserSwitch : public ::testing::TestWithParam<EpochCase> {};

// Only a switch that changes the stream makes a planned restart give up.
TEST_P(UserSwitch, EndsTheEpochWhenItChangesTheStream) {
  const EpochCase& c = GetParam();
  Stream stream;
  // The epoch is taken while the stream is on, and the flag is then set to c.on directly, so
  // note_user_switch sees that state. Starting from off or stopping from on moves the epoch, and
  // restart_applies(planned) holds only when the epoch stayed the same and the stream ends on.
  stream.on = true;
  const std::uint64_t planned = stream.lifecycle.epoch();
  stream.on = c.on;
  stream.lifecycle.note_user_switch(c.start);
  EXPECT_EQ(stream.lifecycle.epoch() != planned, c.ends_epoch);
  if (c.start) stream.lifecycle.switch_on();
  if (!c.start) stream.lifecycle.switch_off();
  EXPECT_EQ(stream.lifecycle.restart_applies(planned), !c.ends_epoch && c.start);
}

INSTANTIATE_TEST_SUITE_P(BothStates, UserSwitch,
                         ::testing::Values(EpochCase{false, true, true}, EpochCase{true, true, false},
                                           EpochCase{true, false, true}, EpochCase{false, false, false}));

// begin_restart succeeds only while no restart is running, until end_restart clears it.
TEST(StreamRestart, OneRunsAtATime) {
  Stream stream;
  EXPECT_TRUE(stream.lifecycle.begin_restart());
  EXPECT_TRUE(stream.lifecycle.restarting());
  EXPECT_FALSE(stream.lifecycle.begin_restart());
  stream.lifecycle.end_restart();
  EXPECT_FALSE(stream.lifecycle.restarting());
  EXPECT_TRUE(stream.lifecycle.begin_restart());
}

// A restart planned while the stream was off applies once switch_on turns it on, because switch_on
// alone does not move the epoch.
TEST(StreamRestart, AppliesOnlyToAStreamThatIsOn) {
  Stream stream;
  const std::uint64_t planned = stream.lifecycle.epoch();
  EXPECT_FALSE(stream.lifecycle.restart_applies(planned));
  stream.lifecycle.switch_on();
  EXPECT_TRUE(stream.lifecycle.restart_applies(planned));
}

TEST(StreamHold, IsTakenOnceUntilReleased) {
  StreamHold hold;
  EXPECT_TRUE(hold.try_take());
  EXPECT_FALSE(hold.try_take());
  hold.release();
  EXPECT_FALSE(hold.held());
  EXPECT_TRUE(hold.try_take());
}

// A waiter removed before release is never run, and release empties the list, so a later release
// wakes nobody.
TEST(StreamHold, ReleaseWakesEveryRegisteredWaiterOnce) {
  StreamHold hold;
  ASSERT_TRUE(hold.try_take());
  int first = 0, second = 0, removed = 0;
  ASSERT_TRUE(hold.add_waiter([&] { ++first; }));
  const auto gone = hold.add_waiter([&] { ++removed; });
  ASSERT_TRUE(hold.add_waiter([&] { ++second; }));
  hold.remove_waiter(*gone);
  hold.release();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(hold.waiting(), 0u);
  ASSERT_TRUE(hold.try_take());
  hold.release();  // wake-ups are not kept for later releases
  EXPECT_EQ(first, 1);
}

// Past kMaxWaiters, add_waiter refuses; the release runs every accepted waiter and empties the
// list, so room opens again.
TEST(StreamHold, WaitersBeyondTheLimitAreRefused) {
  StreamHold hold;
  int woken = 0;
  for (std::size_t i = 0; i < StreamHold::kMaxWaiters; ++i) ASSERT_TRUE(hold.add_waiter([&] { ++woken; }));
  EXPECT_FALSE(hold.add_waiter([&] { ++woken; }));
  hold.release();
  EXPECT_EQ(woken, static_cast<int>(StreamHold::kMaxWaiters));
  EXPECT_TRUE(hold.add_waiter([] {}));
}

// What a waiter on a loop does: register, wait while the hold is held, try again.
// A wake-up lost between a failed try and the wait fails the bounded wait. The
// wake-up owns what it signals: a release may run it after the waiter has left.
bool take_waiting(StreamHold& hold) {
  struct Signal {
    std::mutex mutex;
    std::condition_variable woken;
    bool fired = false;
  };
  // Waking does not hand over the hold, since another thread may take it first; each wake-up
  // therefore leads to a fresh try_take.
  while (!hold.try_take()) {
    const auto signal = std::make_shared<Signal>();
    const auto id = hold.add_waiter([signal] {
      std::lock_guard lock(signal->mutex);
      signal->fired = true;
      signal->woken.notify_one();
    });
    // An empty id means the list is full; the waiter gives up and does not spin.
    if (!id) return false;
    bool in_time = true;
    // Registering before checking held() closes the gap: a release after registration fires the
    // signal, and a release before it leaves held() false, so the loop tries again without
    // waiting.
    if (hold.held()) {
      std::unique_lock lock(signal->mutex);
      // The fired predicate catches a notify that ran before wait_for began, and it ignores
      // spurious wake-ups.
      in_time = signal->woken.wait_for(lock, kLostWake, [&] { return signal->fired; });
    }
    // The registration is removed whether or not a release already ran it, so a waiter that was
    // not woken leaves nothing behind.
    hold.remove_waiter(*id);
    if (!in_time) return false;
  }
  return true;
}

TEST(StreamHold, AReleaseOnAnotherThreadWakesTheWaiter) {
  StreamHold hold;
  ASSERT_TRUE(hold.try_take());
  std::promise<void> woken;
  ASSERT_TRUE(hold.add_waiter([&] { woken.set_value(); }));
  std::thread releaser([&] { hold.release(); });
  EXPECT_EQ(woken.get_future().wait_for(kLostWake), std::future_status::ready);
  releaser.join();
}

TEST(StreamHoldRace, WaitersTakeItInTurnWithoutALostWake) {
  constexpr int kThreads = 6;
  StreamHold hold;
  std::atomic<int> inside{0}, overlaps{0};
  bool took[kThreads]{};
  // Six threads race over 300 rounds; overlaps counts any thread that found another inside, and
  // the check after each round expects every thread to have taken the hold, the hold to be free
  // and no waiter to remain.
  sensor::testing::race_rounds(
      kThreads, 300, [] {},
      [&](int thread) {
        took[thread] = take_waiting(hold);
        if (!took[thread]) return;
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
        hold.release();
      },
      [&] {
        EXPECT_EQ(std::count(std::begin(took), std::end(took), true), kThreads);
        EXPECT_FALSE(hold.held());
        EXPECT_EQ(hold.waiting(), 0u);
      });
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(StreamLifecycleRace, ExactlyOneOfRacingCallersWinsEachTransition) {
  constexpr int kThreads = 8;
  using Transition = bool (*)(StreamLifecycle&);
  const Transition transitions[] = {
      [](StreamLifecycle& stream) { return stream.switch_on(); },
      [](StreamLifecycle& stream) { return stream.switch_off(); },
      [](StreamLifecycle& stream) { return stream.begin_restart(); },
      [](StreamLifecycle& stream) { return stream.hold().try_take(); },
  };
  std::optional<Stream> stream;
  bool won[kThreads]{};
  for (const Transition transition : transitions) {
    sensor::testing::race_rounds(
        kThreads, 500,
        [&] {
          stream.emplace();
          // switch_off wins only from on, so its rounds start with the flag set, and exactly one
          // of the eight threads may then return true.
          if (transition == transitions[1]) stream->on = true;
        },
        [&](int thread) { won[thread] = transition(stream->lifecycle); },
        [&] { EXPECT_EQ(std::count(std::begin(won), std::end(won), true), 1); });
  }
}

}  // namespace
