// The worker's decisions about sensors: what a scan makes of an advertisement,
// the chip a connect drives, which dongle a sensor holds, when a reconnect is
// taken and how long it waits, and the order of a sensor's teardown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/worker/dongle_book.hpp"
#include "core/worker/reconnect_policy.hpp"
#include "core/worker/sensor_book.hpp"
#include "core/worker/sensor_scan.hpp"
#include "core/worker/teardown_plan.hpp"

namespace {

using namespace sensor::core::worker;
using Data = std::optional<std::vector<std::uint8_t>>;

// Turns each present vector into Bytes over its data and size and leaves an absent one absent,
// then asks sensor_mac for the address. The vectors outlive the call.
std::optional<std::string> mac_of(const Data& service, const Data& rfstar) {
  const auto view = [](const Data& data) -> std::optional<Bytes> {
    if (!data) return std::nullopt;
    return Bytes(data->data(), data->size());
  };
  return sensor_mac(view(service), view(rfstar));
}

TEST(SensorScan, MacTable) {
  // Service data gives its bytes in order and rfstar data gives them reversed, both as upper hex
  // pairs joined by colons. For example 5F 4E 3D 2C 1B 0A from rfstar reads back as
  // 0A:1B:2C:3D:4E:5F. When both are present the service data is used. Present but empty data
  // gives an empty text, while absent data on both sides gives no address.
  struct Case {
    Data service, rfstar;
    std::optional<std::string> mac;
  } cases[] = {
      {{{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}}, std::nullopt, "0A:1B:2C:3D:4E:5F"},
      {std::nullopt, {{0x5F, 0x4E, 0x3D, 0x2C, 0x1B, 0x0A}}, "0A:1B:2C:3D:4E:5F"},
      {{{0x01, 0x02}}, {{0x03, 0x04}}, "01:02"},         // ours wins, in its order
      {{{}}, {{0x03, 0x04}}, ""},                        // empty data still counts: no sensor identity
      {{{0xAB, 0x00, 0xFF}}, std::nullopt, "AB:00:FF"},  // no length check
      {std::nullopt, {{}}, ""},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mac_of(c.service, c.rfstar), c.mac);
}

TEST(SensorScan, RecognitionNeedsANameAndOurService) {
  // A device counts as a sensor only when both arguments are true.
  EXPECT_TRUE(is_sensor(true, true));
  EXPECT_FALSE(is_sensor(false, true));
  EXPECT_FALSE(is_sensor(true, false));
}

TEST(SensorScan, ServiceDataTextIsLowerHexWithoutSeparators) {
  // Each byte becomes two lowercase digits, so 0x0A, 0xBC, 0x00, 0xFF give the eight characters
  // below, and no bytes give an empty text.
  const std::vector<std::uint8_t> bytes{0x0A, 0xBC, 0x00, 0xFF};
  EXPECT_EQ(lower_hex(Bytes(bytes.data(), bytes.size())), "0abc00ff");
  EXPECT_EQ(lower_hex(Bytes()), "");
}

TEST(SensorScan, ChipTable) {
  // The first argument selects Tav and the second Rfstar. When both are true Tav wins, and when
  // neither is true there is no profile. Each profile names its own command and data
  // characteristic UUIDs, and only Rfstar sets the rfstar flag.
  const auto tav = chip_profile(true, false);
  ASSERT_TRUE(tav);
  EXPECT_EQ(tav->chip, Chip::Tav);
  EXPECT_EQ(tav->cmd_uuid, "f000ffe1-0451-4000-b000-000000000000");
  EXPECT_EQ(tav->data_uuid, "f000ffe2-0451-4000-b000-000000000000");
  EXPECT_FALSE(tav->rfstar);
  const auto both = chip_profile(true, true);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->chip, Chip::Tav);
  const auto rfstar = chip_profile(false, true);
  ASSERT_TRUE(rfstar);
  EXPECT_EQ(rfstar->chip, Chip::Rfstar);
  EXPECT_EQ(rfstar->cmd_uuid, "00000002-0000-1000-8000-00805f9b34fb");
  EXPECT_EQ(rfstar->data_uuid, "00000003-0000-1000-8000-00805f9b34fb");
  EXPECT_TRUE(rfstar->rfstar);
  EXPECT_FALSE(chip_profile(false, false));
}

TEST(DongleBook, ASecondRecordHandsTheFirstDongleBack) {
  // record() returns the dongle the sensor held before, so the caller can give it back. Two
  // sensors may record the same dongle text, and size() counts sensors. take() removes the entry
  // and returns its dongle, so a second take, or a take for an unknown sensor, returns nothing.
  DongleBook book;
  EXPECT_FALSE(book.record("A", "usb:0"));
  EXPECT_EQ(book.record("A", "usb:1"), "usb:0");
  EXPECT_EQ(book.held("A"), "usb:1");
  EXPECT_FALSE(book.record("B", "usb:0"));
  EXPECT_EQ(book.size(), 2u);
  EXPECT_EQ(book.take("A"), "usb:1");
  EXPECT_FALSE(book.take("A"));  // a second give-back has nothing to give
  EXPECT_FALSE(book.take("never"));
  EXPECT_EQ(book.size(), 1u);
}

using Seconds = ReconnectBackoff::Seconds;

TEST(SensorBook, EachSensorKeepsItsOwnBackoffAcrossItsConnections) {
  // Waits double per sensor: A gets 1 then 2 while B starts again at 1. A link lost after 5 s,
  // under the 30 s stable span, keeps A doubling to 4. A link held for exactly 30 s counts as
  // stable and resets A to the first wait.
  SensorBook book;
  const auto start = SensorBook::Clock::now();
  const Seconds first(1), ceiling(8), stable(30);
  EXPECT_EQ(book.next_reconnect_wait("A", first, ceiling), Seconds(1));
  EXPECT_EQ(book.next_reconnect_wait("A", first, ceiling), Seconds(2));
  EXPECT_EQ(book.next_reconnect_wait("B", first, ceiling), Seconds(1));  // another sensor starts afresh
  book.link_up("A", start);
  book.link_lost("A", start + std::chrono::seconds(5), stable);  // a short spell: the backoff goes on
  EXPECT_EQ(book.next_reconnect_wait("A", first, ceiling), Seconds(4));
  book.link_up("A", start);
  book.link_lost("A", start + std::chrono::seconds(30), stable);  // a stable link ends it
  EXPECT_EQ(book.next_reconnect_wait("A", first, ceiling), Seconds(1));
}

TEST(SensorBook, ASensorKeepsItsLastStateAndNoneBeforeItsFirst) {
  // state() is empty until a state is first set, and after that it gives the last state set.
  SensorBook book;
  EXPECT_EQ(book.state("A"), std::nullopt);
  book.set_state("A", SensorState::Connected);
  book.set_state("A", SensorState::Disconnected);
  EXPECT_EQ(book.state("A"), SensorState::Disconnected);
  EXPECT_EQ(book.state("B"), std::nullopt);
}

TEST(SensorBook, ABatteryPollIntervalIsNoneUntilAnInitKeepsOne) {
  // 0 stands for "no interval" until set_power_interval keeps one for that sensor.
  SensorBook book;
  EXPECT_EQ(book.power_interval("A"), 0);
  book.set_power_interval("A", 60000);
  EXPECT_EQ(book.power_interval("A"), 60000);
  EXPECT_EQ(book.power_interval("B"), 0);
}

TEST(SensorBook, ASensorsStreamTallyOutlivesItsConnection) {
  // The first request for a sensor creates its tally with zero counts. Later requests return that
  // same object, so counts noted on one connection carry over to the next, while another sensor
  // gets a tally of its own.
  SensorBook book;
  const auto tally = book.stream_tally("A");
  tally->begin(7);
  tally->note_sent();
  EXPECT_EQ(book.stream_tally("A"), tally);  // a later connection counts on
  EXPECT_EQ(book.stream_tally("A")->sent().records, 1u);
  EXPECT_NE(book.stream_tally("B"), tally);
  EXPECT_EQ(book.stream_tally("B")->sent().records, 0u);
}

TEST(ReconnectPolicy, RequestTable) {
  // judge_request(record, normal, pending, attempts, 5) gives Ignored without a record or for a
  // normal disconnect, even when one is pending. Otherwise it gives Pending while a reconnect is
  // pending, Exhausted once attempts reach 5, and Taken below that. For example 4 attempts give
  // Taken and 5 give Exhausted.
  struct Case {
    bool record, normal, pending;
    long long attempts;
    RequestVerdict verdict;
  } cases[] = {
      {false, false, false, 0, RequestVerdict::Ignored},  {true, true, false, 0, RequestVerdict::Ignored},
      {true, true, true, 9, RequestVerdict::Ignored},     {true, false, true, 0, RequestVerdict::Pending},
      {true, false, true, 7, RequestVerdict::Pending},    {true, false, false, 4, RequestVerdict::Taken},
      {true, false, false, 5, RequestVerdict::Exhausted}, {true, false, false, 6, RequestVerdict::Exhausted},
      {true, false, false, 0, RequestVerdict::Taken},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_request(c.record, c.normal, c.pending, c.attempts, 5), c.verdict) << c.attempts;
  }
}

TEST(ReconnectPolicy, ATakenRequestCountsItsAttempt) {
  // The record fields are {attempts, pending, normal}, a different order from judge_request's
  // arguments. A Taken plan carries attempts + 1, so 4 becomes attempt 5, and every other verdict
  // carries attempt 0.
  struct Case {
    std::optional<ReconnectRecord> record;
    RequestVerdict verdict;
    long long attempt;
  } cases[] = {
      {std::nullopt, RequestVerdict::Ignored, 0},
      {ReconnectRecord{0, false, false}, RequestVerdict::Taken, 1},
      {ReconnectRecord{4, false, false}, RequestVerdict::Taken, 5},
      {ReconnectRecord{5, false, false}, RequestVerdict::Exhausted, 0},
      {ReconnectRecord{2, true, false}, RequestVerdict::Pending, 0},
      {ReconnectRecord{2, false, true}, RequestVerdict::Ignored, 0},
  };
  for (const Case& c : cases) {
    const RequestPlan plan = plan_request(c.record, 5);
    EXPECT_EQ(plan.verdict, c.verdict);
    EXPECT_EQ(plan.attempt, c.attempt);
  }
}

TEST(ReconnectPolicy, AnAttemptRunsOnlyForAnUnmarkedRecordOfASensorStillDown) {
  // attempt_start is Dropped without a record or when the record is marked. Otherwise the third
  // argument decides: Connected when it is true, and Connect when it is false.
  EXPECT_EQ(attempt_start(false, false, false), AttemptStart::Dropped);
  EXPECT_EQ(attempt_start(true, true, false), AttemptStart::Dropped);
  EXPECT_EQ(attempt_start(true, true, true), AttemptStart::Dropped);
  EXPECT_EQ(attempt_start(true, false, true), AttemptStart::Connected);
  EXPECT_EQ(attempt_start(true, false, false), AttemptStart::Connect);
}

TEST(ReconnectPolicy, BackoffDoublesToItsCeilingAndResetsAfterAStableLink) {
  // Each wait doubles the last one from the first wait: 1, 2, 4, 8, 16, then 32 is capped to the
  // 30 s ceiling.
  ReconnectBackoff backoff;
  std::vector<double> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(backoff.next_wait(Seconds(1.0), Seconds(30.0)).count());
  EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));

  const auto t0 = ReconnectBackoff::Clock::now();
  // A link held 59 s, under the 60 s stable span, keeps the wait at its cap. Held exactly 60 s, it
  // resets the backoff to 1 and then 2.
  backoff.link_up(t0);
  backoff.link_lost(t0 + std::chrono::seconds(59), Seconds(60.0));  // a flap: the backoff goes on
  EXPECT_EQ(backoff.next_wait(Seconds(1.0), Seconds(30.0)).count(), 30.0);
  backoff.link_up(t0);
  backoff.link_lost(t0 + std::chrono::seconds(60), Seconds(60.0));
  EXPECT_EQ(backoff.next_wait(Seconds(1.0), Seconds(30.0)).count(), 1.0);
  EXPECT_EQ(backoff.next_wait(Seconds(1.0), Seconds(30.0)).count(), 2.0);
  backoff.link_lost(t0 + std::chrono::hours(1), Seconds(60.0));  // no link came up: nothing to reset
  EXPECT_EQ(backoff.next_wait(Seconds(1.0), Seconds(30.0)).count(), 4.0);
}

TEST(ReconnectPolicy, ABackoffWithoutAFirstWaitStaysBounded) {
  // Doubling a zero first wait stays zero. doublings() stays at most 64 across 1000 calls, so the
  // count stops growing.
  ReconnectBackoff backoff;
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(backoff.next_wait(Seconds(0.0), Seconds(30.0)).count(), 0.0);
  EXPECT_LE(backoff.doublings(), 64);
  ReconnectBackoff above;  // a ceiling under the first wait: the first wait
  // When the ceiling is below the first wait, the first wait is returned as it is.
  EXPECT_EQ(above.next_wait(Seconds(5.0), Seconds(1.0)).count(), 5.0);
}

TEST(ReconnectPolicy, ALinkDownAsksOnlyCloseToAFailedCommand) {
  // With a 30 s window a link loss asks for a reconnect only when the last command failure is less
  // than 30 s old. 100 − 70.5 = 29.5 asks, but exactly 30 does not. A failure time after now also
  // asks, while no failure and a NaN failure time never ask.
  struct Case {
    std::optional<double> failure;
    double now;
    bool asks;
  } cases[] = {
      {std::nullopt, 100.0, false}, {100.0, 100.0, true},
      {70.5, 100.0, true},          {70.0, 100.0, false},  // 30 s back: too old
      {200.0, 100.0, true},                                // the clock stepped back
  };
  for (const Case& c : cases) EXPECT_EQ(loss_asks_reconnect(c.failure, c.now, 30.0), c.asks) << c.now;
  EXPECT_FALSE(loss_asks_reconnect(std::numeric_limits<double>::quiet_NaN(), 100.0, 30.0));
}

// Copies the plan into a vector so that position lookups and front()/back() work on it.
std::vector<TeardownStep> steps(Teardown kind) {
  const auto plan = teardown_steps(kind);
  return {plan.begin(), plan.end()};
}

// Returns the step's index in the plan, or -1 when the plan lacks it.
std::ptrdiff_t at(const std::vector<TeardownStep>& plan, TeardownStep step) {
  const auto found = std::find(plan.begin(), plan.end(), step);
  return found == plan.end() ? -1 : found - plan.begin();
}

TEST(TeardownPlan, TheStreamStopsWhileItsDataTaskStillDrains) {
  // The stream is stopped before the data task is cancelled, and the task before the link is
  // closed. The raw data is drained before the context closes, the sensor is forgotten before its
  // dongle is released, and the reconnect record is forgotten last.
  const auto user = steps(Teardown::UserDisconnect);
  EXPECT_EQ(at(user, TeardownStep::MarkUserDisconnect), 0);  // a pending reconnect goes first
  EXPECT_LT(at(user, TeardownStep::StopStream), at(user, TeardownStep::CancelDataTask));
  EXPECT_LT(at(user, TeardownStep::CancelDataTask), at(user, TeardownStep::CloseLink));
  EXPECT_LT(at(user, TeardownStep::DrainRaw), at(user, TeardownStep::CloseContext));
  EXPECT_LT(at(user, TeardownStep::ForgetSensor), at(user, TeardownStep::ReleaseDongle));
  EXPECT_EQ(user.back(), TeardownStep::ForgetReconnect);
}

TEST(TeardownPlan, ALinkLossLeavesTheLinkStreamAndRecord) {
  // Four steps are absent here: the user-disconnect mark, the stream stop, the link close and
  // forgetting the reconnect record. The draining still comes before the context closes.
  const auto loss = steps(Teardown::LinkLoss);
  for (TeardownStep step : {TeardownStep::MarkUserDisconnect, TeardownStep::StopStream, TeardownStep::CloseLink,
                            TeardownStep::ForgetReconnect}) {
    EXPECT_EQ(at(loss, step), -1);
  }
  EXPECT_LT(at(loss, TeardownStep::DrainRaw), at(loss, TeardownStep::CloseContext));
}

TEST(TeardownPlan, ARollbackUndoesAllButTheRecordInOrder) {
  // A rollback starts by cancelling the battery poll and ends by releasing the dongle. The sensor
  // is forgotten before the link closes, and the reconnect record is kept.
  const auto rollback = steps(Teardown::ConnectRollback);
  EXPECT_EQ(rollback.front(), TeardownStep::CancelBattery);
  EXPECT_LT(at(rollback, TeardownStep::CancelDataTask), at(rollback, TeardownStep::CloseContext));
  EXPECT_LT(at(rollback, TeardownStep::ForgetSensor), at(rollback, TeardownStep::CloseLink));
  EXPECT_EQ(rollback.back(), TeardownStep::ReleaseDongle);
  EXPECT_EQ(at(rollback, TeardownStep::ForgetReconnect), -1);
}

TEST(TeardownPlan, OnlyTheStreamAndTheLinkNeedALink) {
  // For every step of all three plans, needs_link is true exactly for StopStream and CloseLink.
  for (const Teardown kind : {Teardown::UserDisconnect, Teardown::LinkLoss, Teardown::ConnectRollback}) {
    for (const TeardownStep step : teardown_steps(kind)) {
      EXPECT_EQ(needs_link(step), step == TeardownStep::StopStream || step == TeardownStep::CloseLink);
    }
  }
}

}  // namespace
