// The worker's answers about a replay as the controller reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/controller/replay_answer.hpp"

namespace sensor::core::controller {
namespace {

// One row of the table: whether the worker answered, its success flag, the seconds waited, the
// expected end, whether a profile is returned, and the expected log line.
struct ReplayCase {
  bool answered, success;
  double waited;
  ReplayEnd end;
  bool returns_profile;
  const char* line;
};

// The timeout is 30 s. No answer after 0.5 s is NoAnswer. No answer at 30 s or later is
// StillRunning whatever the success flag says, and it still returns the profile. When the worker
// did answer, only its success flag decides, even after 40 s. The detail "bad file" and the
// preformatted timeout "30.0" are filled into the lines.
TEST(ReplayAnswer, EachAnswerEndsTheReplayItsWay) {
  const ReplayCase cases[] = {
      {false, false, 0.5, ReplayEnd::NoAnswer, false, "replayBinFile failed: the BLE worker gave no answer"},
      {false, false, 30.0, ReplayEnd::StillRunning, true,
       "replayBinFile: no result within timeout=30.0s, replay may still be running"},
      {false, true, 31.0, ReplayEnd::StillRunning, true,
       "replayBinFile: no result within timeout=30.0s, replay may still be running"},
      {true, false, 1.0, ReplayEnd::Failed, false, "replayBinFile failed: bad file"},
      {true, true, 40.0, ReplayEnd::Finished, true, "replayBinFile finished: bad file"},
  };
  for (const ReplayCase& c : cases) {
    const ReplayEnd end = judge_replay(c.answered, c.success, c.waited, 30.0);
    EXPECT_EQ(end, c.end) << c.line;
    EXPECT_EQ(replay_returns_profile(end), c.returns_profile) << c.line;
    EXPECT_EQ(replay_end_line(end, "bad file", "30.0"), c.line);
  }
}

// Only a count above zero yields a value. An absent, zero or negative count means there is nothing
// to wait for, and 12 comes back unsigned.
TEST(ReplayAnswer, OnlyAPositiveCountIsWaitedForOrCounted) {
  EXPECT_EQ(reported_records(std::nullopt), std::nullopt);
  EXPECT_EQ(reported_records(0), std::nullopt);
  EXPECT_EQ(reported_records(-3), std::nullopt);
  EXPECT_EQ(reported_records(12), 12u);
}

// The shortfall line gives how many of the expected records arrived and what ended the wait. Quiet
// quotes the silent span and TimedOut the whole timeout, both passed as preformatted text.
TEST(ReplayAnswer, RecordsThatNeverReachTheCallbackAreSaidWithWhatEndedTheirWait) {
  EXPECT_EQ(drain_shortfall_line(3, 12, "AA:BB", RecordsWaitEnd::Quiet, "2.0"),
            "replayBinFile: 3 of 12 records of AA:BB arrived, then none for 2.0s; the rest reach no callback");
  EXPECT_EQ(drain_shortfall_line(3, 12, "AA:BB", RecordsWaitEnd::TimedOut, "60.0"),
            "replayBinFile: 3 of 12 records of AA:BB arrived within timeout=60.0s; the rest reach no callback");
  EXPECT_EQ(replay_dropped_line(4638, "AA:BB"),
            "replayBinFile: 4638 records of AA:BB were dropped: the replay's end gave up on them once nothing moved");
}

// Without a config record, the error names the file. A config record with no device_mac or an
// empty one gives the missing-MAC error. A non-empty MAC means no error.
TEST(ReplayAnswer, ARecordingWithoutAGivenSensorNeedsTheMacOfItsConfiguration) {
  EXPECT_EQ(recording_owner_error(false, std::nullopt, "/r.bin"), "replayBinFile: no config record in /r.bin");
  EXPECT_EQ(recording_owner_error(true, std::nullopt, "/r.bin"), "replayBinFile: config record missing device_mac");
  EXPECT_EQ(recording_owner_error(true, "", "/r.bin"), "replayBinFile: config record missing device_mac");
  EXPECT_EQ(recording_owner_error(true, "AA:BB", "/r.bin"), std::nullopt);
}

// Both flags true is Registered, only the first true is OtherRegistered, and both false is
// RegistryFull. Only the two standings other than Registered warn, and each warning names the MAC.
TEST(ReplayAnswer, AGivenSensorIsWarnedOfUnlessItIsTheOneRegistered) {
  EXPECT_EQ(given_standing(true, true), GivenStanding::Registered);
  EXPECT_EQ(given_standing(true, false), GivenStanding::OtherRegistered);
  EXPECT_EQ(given_standing(false, false), GivenStanding::RegistryFull);
  EXPECT_EQ(given_standing_warning(GivenStanding::Registered, "M"), std::nullopt);
  EXPECT_EQ(given_standing_warning(GivenStanding::RegistryFull, "M"),
            "replayBinFile: too many sensors to register M; the replay's records reach no profile");
  EXPECT_EQ(given_standing_warning(GivenStanding::OtherRegistered, "M"),
            "replayBinFile: another profile is registered under M; the replay's records go to that one");
}

// The pair (true, true) gives Result, (true, false) UnknownError and (false, true) Timeout. Each
// error answer has its own fixed text, and Result carries no error text.
TEST(ReplayAnswer, APauseResumeOrStopAnswersWithTheResultOrAnError) {
  EXPECT_EQ(control_answer(true, true), ControlAnswer::Result);
  EXPECT_EQ(control_answer(true, false), ControlAnswer::UnknownError);
  EXPECT_EQ(control_answer(false, true), ControlAnswer::Timeout);
  const std::pair<ControlAnswer, const char*> texts[] = {
      {ControlAnswer::NoSensor, "Error: no sensor"},
      {ControlAnswer::HostNotStarted, "Error: BLE host not started"},
      {ControlAnswer::Timeout, "Error: Timeout"},
      {ControlAnswer::UnknownError, "Error: Unknown error"},
      {ControlAnswer::Result, ""},
  };
  for (const auto& [answer, text] : texts) EXPECT_EQ(control_error_text(answer), text);
}

}  // namespace
}  // namespace sensor::core::controller
