/*
 * Checks the plan built for each profile operation: the logged name, which gains an "async" prefix
 * and a capital letter when asynchronous, its entry line, the guard it holds, how a refusal is
 * answered, its failure line and the seconds its bridge call may take. Also checks the timeout and
 * cancellation lines, and that GuardHold lets go of its guard however its scope ends.
 */
#include "core/profile/operation_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace sensor::core::profile;

TEST(ProfileOperationPlan, EachOperationNamesItselfItsGuardAndItsRefusal) {
  struct Case {
    OperationPlan plan;
    const char* name;
    const char* entry_line;
    std::optional<Guard> guard;
    Refusal refusal;
    const char* failure_line;
    double bridge_seconds;
  };
  // Plain operations take their seconds as given, and kCommandSeconds is 10. Stream operations
  // hold Starting and refuse with false, set_param holds SettingParam and refuses as busy, and
  // init is given 20.
  const Case cases[] = {
      {plain_operation("connect", false, "AA:BB", 25.0), "connect", "connect called: AA:BB", std::nullopt,
       Refusal::None, "", 25.0},
      {plain_operation("connect", true, "AA:BB", 5.0), "asyncConnect", "asyncConnect called: AA:BB", std::nullopt,
       Refusal::None, "", 5.0},
      {plain_operation("getBatteryLevel", true, "M", kCommandSeconds), "asyncGetBatteryLevel",
       "asyncGetBatteryLevel called: M", std::nullopt, Refusal::None, "", 10.0},
      {stream_operation("startDataNotification", true, "M"), "asyncStartDataNotification",
       "asyncStartDataNotification called: M", Guard::Starting, Refusal::False, "asyncStartDataNotification failed",
       10.0},
      {stream_operation("stopDataNotification", false, "M"), "stopDataNotification", "stopDataNotification called: M",
       Guard::Starting, Refusal::False, "stopDataNotification failed", 10.0},
      {init_operation(false, "M", "5", "60000"), "init",
       "init called: M packageSampleCount=5 powerRefreshInterval=60000", std::nullopt, Refusal::None, "", 20.0},
      {set_param_operation(true, "M", "K", "V"), "asyncSetParam", "asyncSetParam called: M key=K value=V",
       Guard::SettingParam, Refusal::Busy, "asyncSetParam(K) failed", 10.0},
      {get_param_operation(false, "M", "K"), "getParam", "getParam called: M key=K", std::nullopt, Refusal::None, "",
       10.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.plan.name, c.name);
    EXPECT_EQ(c.plan.entry_line, c.entry_line);
    EXPECT_EQ(c.plan.guard, c.guard);
    EXPECT_EQ(c.plan.refusal, c.refusal);
    EXPECT_EQ(c.plan.failure_line, c.failure_line);
    EXPECT_EQ(c.plan.bridge_seconds, c.bridge_seconds);
  }
}

TEST(ProfileOperationPlan, LinesSayWhatEndedWithTheLimitAsGiven) {
  // The limit prints as given, with no trailing zeros: 21.0 reads "21" and 2.5 reads "2.5".
  EXPECT_EQ(no_result_line(plain_operation("disconnect", false, "M", 21.0), "M"),
            "disconnect gave no result within 21 s (timed out, failed or cancelled): M");
  EXPECT_EQ(no_result_line(plain_operation("connect", true, "M", 2.5), "M"),
            "asyncConnect gave no result within 2.5 s (timed out, failed or cancelled): M");
  EXPECT_EQ(cancelled_line(set_param_operation(true, "M", "K", "V"), "M"), "asyncSetParam cancelled by its caller: M");
}

TEST(ProfileOperationPlan, AGuardIsHeldByOneCallAndLetGoHoweverItEnds) {
  Switches switches;
  {
    GuardHold first(switches, Guard::SettingParam);
    ASSERT_TRUE(first.enter());
    GuardHold second(switches, Guard::SettingParam);
    EXPECT_FALSE(second.enter());  // refused; leaving does not let go of the first's hold
  }
  // Both holds are gone, and only the one that entered had anything to let go of.
  EXPECT_FALSE(switches.held(Guard::SettingParam));
  {
    // With no guard, entering always succeeds and takes nothing.
    GuardHold none(switches, std::nullopt);
    EXPECT_TRUE(none.enter());
    EXPECT_FALSE(switches.held(Guard::Starting));
  }
  // The hold's destructor still lets go while the throw unwinds.
  try {
    GuardHold failing(switches, Guard::Starting);
    ASSERT_TRUE(failing.enter());
    throw 1;
  } catch (int) {
  }
  EXPECT_FALSE(switches.held(Guard::Starting));
}

}  // namespace
