// The rules of the worker's two outbound lanes, through a port that plays the
// queues' puts from a script: the way of a published record, the results
// mover's retries and drops, the records mover's batches, what the end of a
// turn sends at once and leaves to the mover, the flush's bounded sends and
// what each gives up, and the movers' end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/worker/outbound_lanes.hpp"

namespace {

using namespace sensor::core::worker;
using sensor::core::DropReport;
using Lanes = OutboundLanes<int>;
using Message = Lanes::Message;
using Events = std::vector<std::string>;

const char* shown(Put put) {
  switch (put) {
    case Put::Sent: return "Sent";
    case Put::Full: return "Full";
    case Put::Failed: return "Failed";
  }
  return "?";
}

const char* shown(AtOnce put) {
  switch (put) {
    case AtOnce::Sent: return "Sent";
    case AtOnce::Begun: return "Begun";
    case AtOnce::NoRoom: return "NoRoom";
    case AtOnce::Failed: return "Failed";
  }
  return "?";
}

// Each put takes the next outcome of its script (Sent once the script is done) and every call is noted.
struct ScriptedPort {
  using Failure = std::string;
  using Batch = std::vector<int>;

  std::deque<Put> results{};
  std::deque<Put> batches{};
  std::deque<AtOnce> at_once{};
  bool batch_made = true;
  std::deque<bool> finished{};  // whether each finish of a begun batch ends with none left (true once done)
  double patience = 100;
  bool stalled = false;              // a blocking put finds the queue full for good
  std::atomic<int> stalls{0};        // blocking puts that found it full
  std::function<void()> on_batch{};  // runs inside each batch put
  Events events{};
  std::atomic<int> releases{0};

  Put next(std::deque<Put>& script, Failure& failure) {
    if (script.empty()) return Put::Sent;
    const Put put = script.front();
    script.pop_front();
    failure = shown(put);
    return put;
  }
  Put put_result(int item, bool block, double, Failure& failure) {
    if (stalled && block) {
      stalls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Put::Full;
    }
    events.push_back("put " + std::to_string(item) + (block ? " block" : ""));
    return next(results, failure);
  }
  std::optional<Batch> batch_of(std::span<const Message> messages, Failure& failure) {
    if (!batch_made) {
      failure = "unmade";
      return std::nullopt;
    }
    Batch batch;
    for (const Message& message : messages) batch.push_back(message.item);
    return batch;
  }
  Put put_batch(Batch& batch, bool block, double, std::stop_token, Failure& failure) {
    events.push_back("batch " + std::to_string(batch.size()) + (block ? " block" : ""));
    if (on_batch) on_batch();
    return next(batches, failure);
  }
  AtOnce put_batch_at_once(std::span<const Message> messages, Failure& failure) {
    events.push_back("at once " + std::to_string(messages.size()));
    if (at_once.empty()) return AtOnce::Sent;
    const AtOnce put = at_once.front();
    at_once.pop_front();
    failure = shown(put);
    return put;
  }
  bool finish_begun(std::stop_token, Lanes::Clock::time_point) {
    events.push_back("finish begun");
    if (finished.empty()) return true;
    const bool done = finished.front();
    finished.pop_front();
    return done;
  }
  void release(int item) {
    events.push_back("release " + std::to_string(item));
    releases.fetch_add(1);
  }
  void report(Put put, const Failure& failure) {
    events.push_back(std::string("report ") + shown(put) + " " + failure);
  }
  void warn(const std::string& line) { events.push_back("warn " + line); }
  double important_put_timeout() const { return patience; }
  double full_retry_pause() const { return 0; }
  void pause(double, std::stop_token) { events.push_back("pause"); }
  int hold() { return 0; }
};

DropReport fresh_limit() { return DropReport(kReportInterval); }

// Yields until `done` holds, at most a minute (a loaded machine may start a thread late); whether it held.
template <typename Done>
bool yield_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A port whose first batch put waits inside the put until the test lets it go.
struct HeldFirstBatch {
  std::mutex gate;
  std::unique_lock<std::mutex> held{gate};
  ScriptedPort port;
  std::atomic<bool> sending{false};

  HeldFirstBatch() {
    port.on_batch = [this] {
      if (!sending.exchange(true)) std::lock_guard wait(gate);
    };
  }
  bool wait_until_sending() {
    return yield_until([this] { return sending.load(); });
  }
  void let_go() { held.unlock(); }
};

TEST(WorkerOutboundLanes, AResultIsTriedByItsKindAndGivenUpOnlyAsItsKindAllows) {
  struct Case {
    const char* name;
    bool droppable;
    std::deque<Put> script;
    double patience;
    Events expected;
    std::uint64_t lost;
  } cases[] = {
      {"droppable sent", true, {}, 100, {"put 7", "release 7"}, 0},
      {"droppable full", true, {Put::Full}, 100, {"put 7", "report Full Full", "release 7"}, 1},
      {"droppable failed", true, {Put::Failed}, 100, {"put 7", "report Failed Failed", "release 7"}, 1},
      {"important waits out a full queue quietly",
       false,
       {Put::Full, Put::Full},
       100,
       {"put 7 block", "put 7 block", "put 7 block", "release 7"},
       0},
      {"important past its patience: a line and a pause",
       false,
       {Put::Full},
       0,
       {"put 7 block", "report Full Full", "pause", "put 7 block", "release 7"},
       0},
      {"important failed",
       false,
       {Put::Full, Put::Failed},
       100,
       {"put 7 block", "put 7 block", "report Failed Failed", "release 7"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    ScriptedPort port{.results = c.script, .patience = c.patience};
    Message message{7, c.droppable};
    DropReport limit = fresh_limit();
    EXPECT_TRUE(lanes.send_result(message, std::stop_token(), port, limit));
    EXPECT_EQ(port.events, c.expected);
    EXPECT_EQ(lanes.lost(), c.lost);
  }
}

TEST(WorkerOutboundLanes, AStopLeavesAnImportantResultWithItsCaller) {
  Lanes lanes;
  ScriptedPort port;
  std::stop_source stop;
  stop.request_stop();
  Message message{7, false};
  DropReport limit = fresh_limit();
  EXPECT_FALSE(lanes.send_result(message, stop.get_token(), port, limit));
  EXPECT_TRUE(port.events.empty());
}

TEST(WorkerOutboundLanes, ABurstOfDropsGivesOneLine) {
  Lanes lanes;
  ScriptedPort port{.results = {Put::Full, Put::Failed, Put::Full}};
  DropReport limit = fresh_limit();
  for (int item = 0; item < 3; ++item) {
    Message message{item, true};
    lanes.send_result(message, std::stop_token(), port, limit);
  }
  EXPECT_EQ(std::count_if(port.events.begin(), port.events.end(),
                          [](const std::string& event) { return event.starts_with("report"); }),
            1);
  EXPECT_EQ(lanes.lost(), 3u);
}

// The records lane holding `count` records numbered from 0, taken out as the mover takes them.
std::vector<Message> published(Lanes& lanes, int count) {
  for (int item = 0; item < count; ++item) {
    lanes.admit_record(item, 100, false, false, [](auto) { ADD_FAILURE() << "a wait within the bound"; });
  }
  return lanes.take_all();
}

TEST(WorkerOutboundLanes, ABatchOfRecordsGoesWholeOrIsGivenUpWhole) {
  struct Case {
    const char* name;
    bool made;
    std::deque<Put> script;
    bool exiting;
    Events expected;
    std::uint64_t lost;
  } cases[] = {
      {"sent", true, {}, false, {"batch 2 block", "release 0", "release 1"}, 0},
      {"a full queue is waited out",
       true,
       {Put::Full, Put::Full},
       false,
       {"batch 2 block", "batch 2 block", "batch 2 block", "release 0", "release 1"},
       0},
      {"not made", false, {}, false, {"report Failed unmade", "release 0", "release 1"}, 2},
      {"failed", true, {Put::Failed}, false, {"batch 2 block", "report Failed Failed", "release 0", "release 1"}, 2},
      {"after the stop flag, only at once", true, {Put::Full}, true, {"batch 2", "release 0", "release 1"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    ScriptedPort port{.batches = c.script, .batch_made = c.made};
    std::vector<Message> messages = published(lanes, 2);
    if (c.exiting) lanes.request_exit();
    DropReport limit = fresh_limit();
    EXPECT_EQ(lanes.send_records(messages, std::stop_token(), port, limit), 2u);
    EXPECT_EQ(port.events, c.expected);
    EXPECT_EQ(lanes.lost(), c.lost);
  }
}

TEST(WorkerOutboundLanes, ARecordPastTheBoundWaitsOnlyWhereItsThreadMay) {
  enum class Way { Queued, Waited, Dropped };
  struct Case {
    const char* name;
    bool past_bound;
    bool exiting;
    bool waitless;
    bool decodes_on_arrival;
    Way expected;
  } cases[] = {
      {"within the bound", false, false, false, false, Way::Queued},
      {"within the bound after the stop flag", false, true, false, false, Way::Queued},
      {"past the bound", true, false, false, false, Way::Waited},
      {"past the bound on the main loop", true, false, true, false, Way::Queued},
      {"past the bound on a thread that decodes on arrival", true, false, false, true, Way::Queued},
      {"past the bound after the stop flag", true, true, false, false, Way::Dropped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    const std::size_t bound = 2;
    for (int item = 0; item < (c.past_bound ? 3 : 2); ++item) lanes.admit_record(item, 100, false, false, [](auto) {});
    if (c.waitless) lanes.set_waitless_thread(std::this_thread::get_id());
    if (c.exiting) lanes.request_exit();
    bool waited = false;
    const std::optional<int> out =
        lanes.admit_record(9, bound, c.decodes_on_arrival, false, [&](auto) { waited = true; });
    const Way way = out ? Way::Dropped : waited ? Way::Waited : Way::Queued;
    EXPECT_EQ(way, c.expected);
    EXPECT_EQ(out == 9, c.expected == Way::Dropped);
    EXPECT_EQ(lanes.lost(), c.expected == Way::Dropped ? 1u : 0u);
    EXPECT_EQ(lanes.queued_records(), (c.past_bound ? 3u : 2u) + (c.expected == Way::Dropped ? 0 : 1));
  }
}

TEST(WorkerOutboundLanes, RoomOnArrivalIsTheBoundAndTheStopFlag) {
  Lanes lanes;
  for (int item = 0; item < 2; ++item) lanes.admit_record(item, 100, false, false, [](auto) {});
  EXPECT_TRUE(lanes.room_on_arrival(2));
  EXPECT_FALSE(lanes.room_on_arrival(1));
  lanes.request_exit();
  EXPECT_FALSE(lanes.room_on_arrival(2));
}

// Five records queued for a turn's end, sent from the turn's thread in batches of two while the port takes each at
// once; what is left goes to the mover, which finishes a begun batch before anything else and keeps the lane's order.
TEST(WorkerOutboundLanes, TheEndOfATurnSendsWhatThePipeTakesAtOnceAndLeavesTheRestToTheMover) {
  struct Case {
    const char* name;
    std::deque<AtOnce> script;
    Events at_turn_end;
    Events by_the_mover;
    std::uint64_t lost;
  } cases[] = {
      {"all at once",
       {},
       {"at once 2", "release 0", "release 1", "at once 2", "release 2", "release 3", "at once 1", "release 4"},
       {},
       0},
      {"no room",
       {AtOnce::NoRoom},
       {"at once 2"},
       {"finish begun", "batch 2", "release 0", "release 1", "batch 2", "release 2", "release 3", "batch 1",
        "release 4"},
       0},
      {"the second begun",
       {AtOnce::Sent, AtOnce::Begun},
       {"at once 2", "release 0", "release 1", "at once 2", "release 2", "release 3"},
       {"finish begun", "batch 1", "release 4"},
       0},
      {"the first failed",
       {AtOnce::Failed},
       {"at once 2", "report Failed Failed", "release 0", "release 1", "at once 2", "release 2", "release 3",
        "at once 1", "release 4"},
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    for (int item = 0; item < 5; ++item) lanes.admit_record(item, 100, false, true, [](auto) {});
    ScriptedPort port{.at_once = c.script};
    lanes.send_at_turn_end(2, port);
    EXPECT_EQ(port.events, c.at_turn_end);
    EXPECT_EQ(lanes.lost(), c.lost);
    port.events.clear();
    lanes.mover_starting();
    lanes.request_exit();  // the mover ends once it has sent what was left, each batch only at once
    std::jthread mover([&](std::stop_token stop) { lanes.move_records(2, stop, port); });
    EXPECT_TRUE(lanes.wait_movers_ended(60));
    mover.join();
    EXPECT_EQ(port.events, c.by_the_mover);
    EXPECT_EQ(lanes.queued_records(), 0u);
  }
}

// While the mover sends, a turn's end sends nothing of its own: the records it queued wait behind the mover's, which
// takes them next, in order.
TEST(WorkerOutboundLanes, ATurnsEndLeavesItsRecordsToTheMoverAtWork) {
  Lanes lanes;
  HeldFirstBatch held;
  ScriptedPort& port = held.port;
  lanes.mover_starting();
  std::jthread mover([&](std::stop_token stop) { lanes.move_records(2, stop, port); });
  for (int item = 0; item < 2; ++item) lanes.admit_record(item, 100, false, false, [](auto) {});
  ASSERT_TRUE(held.wait_until_sending());
  for (int item = 2; item < 5; ++item) lanes.admit_record(item, 100, false, true, [](auto) {});
  lanes.send_at_turn_end(2, port);  // returns at once: the mover is the records' sender now
  held.let_go();
  EXPECT_TRUE(yield_until([&] { return port.releases.load() == 5; }));
  lanes.request_exit();
  EXPECT_TRUE(lanes.wait_movers_ended(60));
  mover.join();
  // The turn's end woke the mover, which looks for a begun batch once more before it ends.
  EXPECT_EQ(port.events, (Events{"finish begun", "batch 2 block", "release 0", "release 1", "batch 2 block",
                                 "release 2", "release 3", "batch 1 block", "release 4", "finish begun"}));
}

TEST(WorkerOutboundLanes, TheFlushSendsWhatFitsInTimeAndGivesUpTheRest) {
  using Clock = Lanes::Clock;
  const Events released = {"release 10", "release 11", "release 12"};
  struct Case {
    const char* name;
    std::deque<Put> script;
    bool in_time;
    std::deque<AtOnce> at_once;
    std::deque<bool> finished;
    Events expected;  // before the records' release
    std::uint64_t lost;
  } cases[] = {
      {"everything fits",
       {},
       true,
       {},
       {},
       {"put 2 block", "release 2", "put 1", "release 1", "finish begun", "at once 2", "at once 1"},
       0},
      {"out of time",
       {},
       false,
       {},
       {},
       {"release 1", "warn Shutdown out of time: 2 messages not sent", "release 2", "finish begun"},
       5},
      {"a full queue drops the oldest droppable",
       {Put::Full},
       true,
       {},
       {},
       {"put 2 block", "warn " + std::string(kFlushFullText), "release 1", "release 2", "finish begun", "at once 2",
        "at once 1"},
       2},
      {"a failure ends the results",
       {Put::Failed},
       true,
       {},
       {},
       {"put 2 block", "release 1", "release 2", "finish begun", "at once 2", "at once 1"},
       2},
      {"no records after the first batch that finds no room",
       {},
       true,
       {AtOnce::Sent, AtOnce::NoRoom},
       {},
       {"put 2 block", "release 2", "put 1", "release 1", "finish begun", "at once 2", "at once 1"},
       1},
      {"no records after a failed batch",
       {},
       true,
       {AtOnce::Failed},
       {},
       {"put 2 block", "release 2", "put 1", "release 1", "finish begun", "at once 2"},
       3},
      {"a batch the pipe took in part, finished in time",
       {},
       true,
       {AtOnce::Begun},
       {true, true},
       {"put 2 block", "release 2", "put 1", "release 1", "finish begun", "at once 2", "finish begun", "at once 1"},
       0},
      {"a batch the pipe took in part, not finished in time",
       {},
       true,
       {AtOnce::Begun},
       {true, false},
       {"put 2 block", "release 2", "put 1", "release 1", "finish begun", "at once 2", "finish begun"},
       3},
      {"an earlier batch's rest not finished in time",
       {},
       true,
       {},
       {false},
       {"put 2 block", "release 2", "put 1", "release 1", "finish begun"},
       3},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    lanes.offer_result(2, false, 100);
    lanes.offer_result(1, true, 100);
    for (int item = 10; item < 13; ++item) lanes.admit_record(item, 100, false, false, [](auto) {});
    ScriptedPort port{.results = c.script, .at_once = c.at_once, .finished = c.finished};
    const Clock::time_point deadline = c.in_time ? Clock::now() + std::chrono::hours(1) : Clock::now();
    lanes.flush(deadline, 2, port);
    c.expected.insert(c.expected.end(), released.begin(), released.end());
    EXPECT_EQ(port.events, c.expected);
    EXPECT_EQ(lanes.lost(), c.lost);
    EXPECT_EQ(lanes.queued_results() + lanes.queued_records(), 0u);
  }
}

// A mover that outlived its stop still has its batch on its way: the flush sends nothing beside it and gives up the
// records that are left.
TEST(WorkerOutboundLanes, AFlushBesideAMoverStillSendingGivesUpTheRecordsLeft) {
  Lanes lanes;
  HeldFirstBatch held;
  ScriptedPort& port = held.port;
  for (int item = 0; item < 2; ++item) lanes.admit_record(item, 100, false, false, [](auto) {});
  lanes.mover_starting();
  std::jthread mover([&](std::stop_token stop) { lanes.move_records(2, stop, port); });
  ASSERT_TRUE(held.wait_until_sending());
  for (int item = 2; item < 5; ++item) lanes.admit_record(item, 100, false, false, [](auto) {});
  lanes.flush(Lanes::Clock::now() + std::chrono::hours(1), 2, port);
  EXPECT_EQ(port.events, (Events{"finish begun", "batch 2 block", "release 2", "release 3", "release 4"}));
  EXPECT_EQ(lanes.lost(), 3u);
  held.let_go();
  lanes.request_exit();
  EXPECT_TRUE(lanes.wait_movers_ended(60));
  mover.join();
  EXPECT_EQ(lanes.lost(), 3u);  // the mover's batch went
}

TEST(WorkerOutboundLanes, AMoverEndsWithItsLaneDrainedOrGivesBackWhatAStopLeft) {
  Lanes lanes;
  lanes.offer_result(1, true, 100);
  lanes.offer_result(2, false, 100);
  ScriptedPort port{.stalled = true};
  lanes.mover_starting();
  EXPECT_FALSE(lanes.wait_movers_ended(0));
  std::jthread mover([&](std::stop_token stop) { lanes.move_results(stop, port); });
  lanes.request_exit();  // a drained lane would end the mover
  // The stop comes once the mover is held at the stall, not before it has begun: on a busy machine it may begin late.
  EXPECT_TRUE(yield_until([&] { return port.stalls.load() > 0; }));
  EXPECT_FALSE(lanes.wait_movers_ended(0.05));
  mover.request_stop();
  EXPECT_TRUE(lanes.wait_movers_ended(60));
  mover.join();
  EXPECT_EQ(port.events, (Events{"put 1", "release 1"}));
  const std::vector<Message> left = lanes.take_all();  // the important result, back at the head of its lane
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].item, 2);

  lanes.offer_result(3, true, 100);
  ScriptedPort drains;
  lanes.mover_starting();
  std::jthread second([&](std::stop_token stop) { lanes.move_results(stop, drains); });
  EXPECT_TRUE(lanes.wait_movers_ended(60));
  second.join();
  EXPECT_EQ(drains.events, (Events{"put 3", "release 3"}));
}

}  // namespace
