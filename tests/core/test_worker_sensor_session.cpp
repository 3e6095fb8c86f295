// A sensor's session: its states, what a disconnect and a cleanup act on, the
// timed-out connect's answer, and the log lines of a connect and a reconnect.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/worker/reconnect_policy.hpp"
#include "core/worker/sensor_session.hpp"

namespace {

using namespace sensor::core::worker;

TEST(SensorSession, StatesAndWhichHoldALink) {
  // state_text gives each state's enumerator name as text.
  EXPECT_EQ(state_text(SensorState::Connected), "Connected");
  EXPECT_EQ(state_text(SensorState::Ready), "Ready");
  EXPECT_EQ(state_text(SensorState::Disconnecting), "Disconnecting");
  EXPECT_EQ(state_text(SensorState::Disconnected), "Disconnected");
  // holds_link is true only for Connected and Ready; a sensor with no state at all holds no link.
  struct Case {
    std::optional<SensorState> state;
    bool holds;
  } cases[] = {{SensorState::Connected, true},
               {SensorState::Ready, true},
               {SensorState::Disconnecting, false},
               {SensorState::Disconnected, false},
               {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(holds_link(c.state), c.holds) << (c.state ? state_text(*c.state) : "(none)");
}

TEST(SensorSession, ALateLinkLossCleanupLeavesANewerConnectionAlone) {
  // Each case calls cleanup_scope(user, entered, its_own), where its_own says whether the
  // cleanup's object is the one currently entered. In these cases linked is true only when the
  // object is both entered and its own.
  struct Case {
    const char* name;
    bool user, entered, its_own;
    bool runs, linked;
  } cases[] = {
      {"link loss of the entered object", false, true, true, true, true},
      {"link loss of an older object", false, true, false, false, false},
      {"link loss after the sensor left", false, false, true, false, false},
      {"user disconnect of the entered object", true, true, true, true, true},
      {"user disconnect without an entered object still cleans up", true, false, true, true, false},
  };
  for (const auto& c : cases) {
    const CleanupScope scope = cleanup_scope(c.user, c.entered, c.its_own);
    EXPECT_EQ(scope.runs, c.runs) << c.name;
    EXPECT_EQ(scope.linked, c.linked) << c.name;
  }
}

TEST(SensorSession, ATimedOutConnectReportsDisconnectedUnlessTheSensorIsEntered) {
  // A timed-out connect reports Disconnected only when the sensor was never entered; an entered
  // sensor keeps the state it has.
  EXPECT_TRUE(timeout_reports_disconnected(false));
  EXPECT_FALSE(timeout_reports_disconnected(true));
  // The error text a timed-out connect carries.
  EXPECT_EQ(kConnectTimeout, "Connect timeout");
}

TEST(SensorSession, LogLines) {
  // Each line puts its second argument where the expected text shows it. A third argument is the
  // attempt number for Scheduled and Attempting, and the error text for ScheduleFailed and
  // AttemptFailed.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {connect_log(ConnectEvent::Returned, "M"), "zentor.connect returned: M"},
      {connect_log(ConnectEvent::LinkFailed, "M"), "zentor.connect failed: M"},
      {connect_log(ConnectEvent::Entered, "M"), "connect success, publishing result: M"},
      {connect_log(ConnectEvent::Failed, "M"), "_do_connect failed: M"},
      {connect_log(ConnectEvent::TimedOut, "M"), "_do_connect timeout: M"},
      {reconnect_log(ReconnectEvent::Exhausted, "M"), "Max reconnect attempts reached for M"},
      {reconnect_log(ReconnectEvent::Scheduled, "M", "3"), "Scheduling reconnect attempt 3 for M"},
      {reconnect_log(ReconnectEvent::NoMainLoop, "M"), "Main event loop not available, cannot reconnect M"},
      {reconnect_log(ReconnectEvent::ScheduleFailed, "M", "boom"), "Failed to schedule reconnect for M: boom"},
      {reconnect_log(ReconnectEvent::Attempting, "M", "2"), "Reconnecting M, attempt 2"},
      {reconnect_log(ReconnectEvent::AttemptFailed, "M", "boom"), "Reconnect attempt failed for M: boom"},
      {reconnect_log(ReconnectEvent::AfterCommandFailure, "M"),
       "Device disconnected after command failure, scheduling reconnect for M"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
