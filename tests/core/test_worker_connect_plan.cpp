// A sensor's connect as the worker decides it: the refusals before any
// attempt, what each outcome of the device object's connect leaves behind,
// and the whole procedure's steps as the module is told to take them.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/worker/connect_plan.hpp"

namespace {

using namespace sensor::core::worker;

TEST(WorkerConnectPlan, ChecksRefuseInTheirOrderWithTheirAnswers) {
  struct Case {
    ConnectCheck check;
    std::string_view refusal;
  } expected[] = {
      {ConnectCheck::LoopsReady, "Event loops not initialized"},
      {ConnectCheck::SensorService, "Invalid device service uuid"},
      {ConnectCheck::DeviceScanned, "Device not found in scanned devices"},
      {ConnectCheck::DongleFree, "No free BLE dongle"},
  };
  ASSERT_EQ(kConnectChecks.size(), std::size(expected));
  for (std::size_t i = 0; i < kConnectChecks.size(); ++i) {
    EXPECT_EQ(kConnectChecks[i], expected[i].check) << i;
    EXPECT_EQ(connect_refusal(kConnectChecks[i]), expected[i].refusal) << i;
  }
}

// No failed attempt keeps a link or a dongle, and only a cut-off goes on without an answer.
TEST(WorkerConnectPlan, EachLinkOutcomeLeavesNothingBehind) {
  struct Case {
    LinkOutcome outcome;
    bool close_link, close_quietly, release_dongle, answer_failure;
    std::string_view result;
    bool pass_on;
  } cases[] = {
      {LinkOutcome::Up, false, false, false, false, "", false},
      {LinkOutcome::Failed, false, false, true, true, "", false},
      {LinkOutcome::NotConnected, true, false, true, true, "Connection failed", false},
      {LinkOutcome::CutOff, true, true, true, false, "", true},
  };
  for (const Case& c : cases) {
    const AfterLink next = after_link(c.outcome);
    const int outcome = static_cast<int>(c.outcome);
    EXPECT_EQ(next.close_link, c.close_link) << outcome;
    EXPECT_EQ(next.close_quietly, c.close_quietly) << outcome;
    EXPECT_EQ(next.release_dongle, c.release_dongle) << outcome;
    EXPECT_EQ(next.answer_failure, c.answer_failure) << outcome;
    EXPECT_EQ(next.result, c.result) << outcome;
    EXPECT_EQ(next.pass_on, c.pass_on) << outcome;
  }
}

using Kind = ConnectAction::Kind;

// What the module tells the procedure, for the steps that ask.
struct Told {
  std::size_t checks_held = kConnectChecks.size();  // the checks that hold before the first that does not
  bool made = true;
  LinkOutcome link = LinkOutcome::Up;
  bool entered = true;
};

std::string shown(const ConnectAction& action) {
  switch (action.kind) {
    case Kind::AnswerConnected: return "AnswerConnected";
    case Kind::OpenRecord: return "OpenRecord";
    case Kind::Check: return "Check " + std::to_string(static_cast<int>(action.check));
    case Kind::Refuse:
      return "Refuse " + std::to_string(static_cast<int>(action.check)) + " " + std::string(action.result);
    case Kind::MakeDevice: return "MakeDevice";
    case Kind::Link: return "Link";
    case Kind::CloseLink: return action.quietly ? "CloseLink quietly" : "CloseLink";
    case Kind::ReleaseDongle: return "ReleaseDongle";
    case Kind::PassOn: return "PassOn";
    case Kind::AnswerFailed: return "AnswerFailed " + std::string(action.result);
    case Kind::Enter: return "Enter";
    case Kind::RollBack: return "RollBack";
    case Kind::Done: return "Done";
  }
  return "?";
}

// The steps handed out until Done, the module telling what `told` says.
std::vector<std::string> steps(bool entered_before, const Told& told) {
  ConnectProcedure procedure(entered_before);
  std::vector<std::string> seen;
  std::size_t checks = 0;
  for (int guard = 0; guard < 32; ++guard) {
    const ConnectAction action = procedure.next();
    seen.push_back(shown(action));
    switch (action.kind) {
      case Kind::Check: procedure.checked(checks++ < told.checks_held); break;
      case Kind::MakeDevice: procedure.made(told.made); break;
      case Kind::Link: procedure.linked(told.link); break;
      case Kind::Enter: procedure.entered(told.entered); break;
      case Kind::Done: return seen;
      default: break;
    }
  }
  ADD_FAILURE() << "no end";
  return seen;
}

const std::vector<std::string> kChecks{"OpenRecord", "Check 0", "Check 1", "Check 2", "Check 3", "MakeDevice"};

std::vector<std::string> after_checks(std::vector<std::string> rest) {
  std::vector<std::string> all = kChecks;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST(WorkerConnectProcedure, AnEarlierConnectThatEnteredTheSensorIsAnsweredAlone) {
  EXPECT_EQ(steps(true, {}), (std::vector<std::string>{"AnswerConnected", "Done"}));
}

// A check that does not hold is answered with its refusal before anything is made; the later ones are not asked.
TEST(WorkerConnectProcedure, TheFirstCheckThatFailsRefusesTheConnect) {
  for (std::size_t held = 0; held < kConnectChecks.size(); ++held) {
    std::vector<std::string> expected{"OpenRecord"};
    for (std::size_t i = 0; i <= held; ++i) expected.push_back("Check " + std::to_string(i));
    // The refusal names its check: one for want of a dongle says more.
    expected.push_back("Refuse " + std::to_string(held) + " " + std::string(connect_refusal(kConnectChecks[held])));
    expected.push_back("Done");
    EXPECT_EQ(steps(false, {.checks_held = held}), expected) << held;
  }
}

// Every way the attempt can end: a failed one gives its dongle back, closes a link it may hold and is answered
// after "Disconnected", unless the failure goes on; a failure past the link rolls the sensor back first.
TEST(WorkerConnectProcedure, EachOutcomeTakesItsStepsInOrder) {
  struct Case {
    const char* name;
    Told told;
    std::vector<std::string> rest;
  } cases[] = {
      {"entered", {}, {"Link", "Enter", "Done"}},
      {"not made", {.made = false}, {"ReleaseDongle", "PassOn", "Done"}},
      {"link failed", {.link = LinkOutcome::Failed}, {"Link", "ReleaseDongle", "AnswerFailed ", "Done"}},
      {"not connected",
       {.link = LinkOutcome::NotConnected},
       {"Link", "CloseLink", "ReleaseDongle", "AnswerFailed Connection failed", "Done"}},
      {"cut off", {.link = LinkOutcome::CutOff}, {"Link", "CloseLink quietly", "ReleaseDongle", "PassOn", "Done"}},
      {"entering failed", {.entered = false}, {"Link", "Enter", "RollBack", "AnswerFailed ", "Done"}},
  };
  for (const Case& c : cases) EXPECT_EQ(steps(false, c.told), after_checks(c.rest)) << c.name;
}

TEST(WorkerConnectProcedure, StaysDoneAtTheEnd) {
  ConnectProcedure procedure(true);
  procedure.next();
  EXPECT_EQ(procedure.next().kind, Kind::Done);
  EXPECT_EQ(procedure.next().kind, Kind::Done);
}

}  // namespace
