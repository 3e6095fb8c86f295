// The proxy's start, restart and stop on their turns: what each does from each
// phase, the phase asked again on the turn, a turn that does not come, and a
// stop that ends stopped whatever its release does.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/proxy/turns.hpp"

namespace {

using namespace sensor::core::proxy;

// The turn is free: taken at once, never waited for.
const auto kNoWait = [](auto&&) {
  ADD_FAILURE() << "waited for a free turn";
  return false;
};

// Starts record the phase they began from, and leave the worker running.
struct Proxy {
  Lifecycle life;
  std::vector<Phase> began;
  int released = 0;

  auto begin() {
    return [this](Phase before) {
      began.push_back(before);
      life.begin_start();
      life.started();
    };
  }
  std::optional<std::string> start() {
    const auto refused = start_in_turn(life, kNoWait, begin());
    return refused ? std::optional<std::string>(*refused) : std::nullopt;
  }
  bool restart(bool exit_begun = false) { return restart_in_turn(life, exit_begun, kNoWait, begin()); }
  void stop() {
    stop_in_turn(life, kNoWait, [this] { ++released; });
  }
};

TEST(ProxyTurns, AStartBeginsOnceAndAfterADeathAgain) {
  Proxy proxy;
  EXPECT_EQ(proxy.start(), std::nullopt);
  EXPECT_EQ(proxy.start(), std::nullopt);  // running: nothing
  EXPECT_EQ(proxy.began, std::vector<Phase>{Phase::Created});
  ASSERT_TRUE(proxy.life.died());
  EXPECT_EQ(proxy.start(), std::nullopt);
  EXPECT_EQ(proxy.began, (std::vector<Phase>{Phase::Created, Phase::Dead}));
  EXPECT_EQ(proxy.life.generation(), 2u);
}

TEST(ProxyTurns, ARestartBeginsOnlyAfterADeathWhileTheHostRuns) {
  Proxy proxy;
  EXPECT_FALSE(proxy.restart());  // never started
  proxy.start();
  EXPECT_TRUE(proxy.restart());  // running: nothing to do
  ASSERT_TRUE(proxy.life.died());
  EXPECT_FALSE(proxy.restart(true));  // at the host's exit
  EXPECT_TRUE(proxy.restart());
  EXPECT_EQ(proxy.began, (std::vector<Phase>{Phase::Created, Phase::Dead}));
  proxy.stop();
  EXPECT_FALSE(proxy.restart());
  EXPECT_EQ(proxy.began.size(), 2u);
}

TEST(ProxyTurns, AStopReleasesOnceAndAStoppedProxyRefusesToStart) {
  Proxy proxy;
  proxy.stop();  // nothing ran: nothing to release, and a start may follow
  EXPECT_EQ(proxy.released, 0);
  proxy.start();
  proxy.stop();
  proxy.stop();
  EXPECT_EQ(proxy.released, 1);
  EXPECT_EQ(proxy.life.phase(), Phase::Stopped);
  EXPECT_EQ(proxy.start(), "Dorvalt was stopped: a stopped proxy does not start again");
  EXPECT_EQ(proxy.began.size(), 1u);
}

TEST(ProxyTurns, AStopEndsStoppedWhenItsReleaseFails) {
  Lifecycle life;
  life.begin_start();
  life.started();
  EXPECT_THROW(stop_in_turn(life, kNoWait, [] { throw std::runtime_error("release failed"); }), std::runtime_error);
  EXPECT_EQ(life.phase(), Phase::Stopped);
  EXPECT_TRUE(life.turn().try_lock());  // the turn was given back
  life.turn().unlock();
}

// The turn is held by another start or stop; `wait` is what happens until the
// caller's blocking take (handed to it) would run.
template <typename Meanwhile>
std::optional<std::string> start_behind_another(Lifecycle& life, std::vector<Phase>& began, Meanwhile meanwhile,
                                                bool comes) {
  std::unique_lock other(life.turn());
  const auto wait = [&](auto&& take) {
    meanwhile(life);
    other.unlock();
    return comes && take();
  };
  const auto refused = start_in_turn(life, wait, [&](Phase before) { began.push_back(before); });
  return refused ? std::optional<std::string>(*refused) : std::nullopt;
}

TEST(ProxyTurns, AStartAsksThePhaseAgainOnItsTurn) {
  struct Case {
    const char* name;
    void (*meanwhile)(Lifecycle&);
    bool comes;
    std::optional<std::string> refused;
    std::vector<Phase> began;
  };
  const Case cases[] = {
      {"nothing changed", [](Lifecycle&) {}, true, std::nullopt, {Phase::Created}},
      {"the other stopped it",
       [](Lifecycle& life) {
         life.begin_start();
         life.started();
         life.begin_stop();
         life.stopped();
       },
       true,
       "Dorvalt was stopped: a stopped proxy does not start again",
       {}},
      {"the other started it",
       [](Lifecycle& life) {
         life.begin_start();
         life.started();
       },
       true,
       std::nullopt,
       {}},
      {"the turn never came", [](Lifecycle&) {}, false, Lifecycle::kTurnTimeoutText, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lifecycle life;
    std::vector<Phase> began;
    EXPECT_EQ(start_behind_another(life, began, c.meanwhile, c.comes), c.refused);
    EXPECT_EQ(began, c.began);
  }
}

TEST(ProxyTurns, AStopBehindAStuckStartStillStopsWithoutTheTurn) {
  Lifecycle life;
  life.begin_start();
  life.started();
  ASSERT_TRUE(life.died());
  std::unique_lock stuck(life.turn());
  int released = 0;
  stop_in_turn(life, [](auto&&) { return false; }, [&] { ++released; });
  EXPECT_EQ(released, 1);
  EXPECT_EQ(life.phase(), Phase::Stopped);
}

}  // namespace
