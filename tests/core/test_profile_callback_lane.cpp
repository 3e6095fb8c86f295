/*
 * Checks the profile callback lanes: the thread names, capacity and backlog-full message each lane
 * is built with. It also checks the JobTicket rules that decide whether a queued callback runs. A
 * ticket tagged with a stream epoch stops being due once Switches marks that stream stopped, while
 * an untagged ticket stays due. A ticket holding a DeliveryCount adds to seen once, whether it
 * ran, was dropped or was moved. If the count was closed first, that ticket is tallied as neither
 * delivered nor dropped. The last test ties each callback slot to its property, field and
 * registration line.
 */
#include "core/profile/callback_lane.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace sensor::core::profile;
using sensor::core::DeliveryCount;

TEST(ProfileCallbackLane, LanesAreNamedAfterTheSensorOrTheController) {
  const LaneOptions callbacks = callback_lane("AA:BB");
  EXPECT_EQ(lane_thread_names(callbacks), (std::vector<std::string>{"Ombrel-AA:BB-cb-0", "Ombrel-AA:BB-cb-1",
                                                                    "Ombrel-AA:BB-cb-2", "Ombrel-AA:BB-cb-3"}));
  // The per-sensor callback lane is built with a capacity of 4000.
  EXPECT_EQ(callbacks.capacity, 4000u);
  const LaneOptions records = record_lane("AA:BB");
  EXPECT_EQ(lane_thread_names(records), std::vector<std::string>{"Ombrel-AA:BB-data"});
  EXPECT_EQ(backlog_line(records, 12), "data callback backlog full, dropped 12 records");
  EXPECT_EQ(backlog_line(callbacks, 1), "callback backlog full, dropped 1 records");
  const LaneOptions found = device_found_lane();
  EXPECT_EQ(lane_thread_names(found), (std::vector<std::string>{"Pravenor callback-0", "Pravenor callback-1"}));
  // Backlog lines name what is dropped: records for the sensor lanes, device lists for the
  // device-found lane.
  EXPECT_EQ(backlog_line(found, 3), "device-found callback backlog full, dropped 3 device lists");
}

TEST(ProfileCallbackLane, AJobOfAStoppedStreamDropsItselfAndEveryJobSettlesOnce) {
  Switches switches;
  // arm_stream hands out the epoch tickets are tagged with, and stream_stopped makes that epoch
  // stale.
  const std::uint64_t epoch = switches.arm_stream().epoch;
  auto count = std::make_shared<DeliveryCount>();
  {
    JobTicket current(epoch, count);
    JobTicket untagged(std::nullopt, nullptr);
    EXPECT_TRUE(current.due(switches));
    EXPECT_TRUE(untagged.due(switches));
    switches.stream_stopped();
    EXPECT_FALSE(current.due(switches));
    EXPECT_TRUE(untagged.due(switches));  // power and error callbacks belong to no stream
    // Settling twice still counts the ticket once in seen().
    current.settle();
    current.settle();
    EXPECT_EQ(count->seen(), 1u);

    JobTicket moved(epoch, count);
    JobTicket taker = std::move(moved);
    JobTicket assigned;
    assigned = std::move(taker);
  }  // dropped unrun, moved around: counted once all the same
  EXPECT_EQ(count->seen(), 2u);
}

TEST(ProfileCallbackLane, AJobRunsWhileDueUntilItsStreamsStopClosedTheCountAndSettlesAsItRanOrNot) {
  struct Case {
    const char* name;
    bool counted;  // the job belongs to a stream's count
    bool stopped;  // the stream was stopped before the job's turn
    bool closed;   // the stop closed the stream's count before the job's turn
    bool runs;
    DeliveryCount::Tally tally;  // the count's, once the job settled
  };
  // A job runs only while its stream runs and its count is open. A run job is tallied delivered
  // and a stopped one dropped. A count closed beforehand tallies neither.
  const Case cases[] = {
      {"its stream runs", true, false, false, true, {1, 0}},
      {"its stream stopped", true, true, false, false, {0, 1}},
      {"its stream's count closed", true, false, true, false, {0, 0}},
      {"stopped and closed", true, true, true, false, {0, 0}},
      {"a record of no count", false, false, false, true, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Switches switches;
    const std::uint64_t epoch = switches.arm_stream().epoch;
    auto count = std::make_shared<DeliveryCount>();
    {
      JobTicket ticket(epoch, c.counted ? count : nullptr);
      if (c.closed) count->close();
      if (c.stopped) switches.stream_stopped();
      EXPECT_EQ(ticket.admit(switches), c.runs);
    }
    // seen counts every ticket that holds the count, whether or not it ran.
    EXPECT_EQ(count->seen(), c.counted ? 1u : 0u);
    const DeliveryCount::Tally tally = count->close();
    EXPECT_EQ(tally.delivered, c.tally.delivered);
    EXPECT_EQ(tally.dropped, c.tally.dropped);
  }
}

TEST(ProfileCallbackLane, EachCallbackHasItsPropertyAttributeAndLine) {
  EXPECT_STREQ(slot_of(Callback::State).property, "onStateChanged");
  EXPECT_STREQ(slot_of(Callback::Data).field, "_on_data_callback");
  // Every slot's registered_line must be its property followed by " registered".
  for (const CallbackSlot& slot : kCallbackSlots) {
    EXPECT_EQ(std::string(slot.registered_line), std::string(slot.property) + " registered");
  }
}

}  // namespace
