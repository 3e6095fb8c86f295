// set_param's steps: the switch table's writes, how a change reaches the
// sensor, the restart's steps, the log paths and a failed step's texts.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/worker/parameter_steps.hpp"

namespace {

using namespace sensor::core::worker;

// Fills a fresh table with put, one pair at a time in list order, so each case can state exactly
// which entries exist before the write under test.
SwitchTable table_of(std::vector<std::pair<std::string_view, std::string_view>> entries) {
  SwitchTable table;
  for (const auto& [key, value] : entries) table.put(key, value);
  return table;
}

// Each case gives the prior entries, whether the sensor is of the new EMG generation, and the key
// and value asked for. switch_writes must return its writes in the listed order, with linked keys
// written before the target where a rule applies. For example, with ACC, GYRO and QUAT on, turning
// EULER on completes the four IMU keys, so NTF_IMU follows as ON. With only ACC on, turning GYRO
// on still leaves QUAT and EULER off, so NTF_IMU is written OFF.
TEST(SwitchWrites, EachRuleInOrder) {
  struct Case {
    const char* name;
    bool new_emg;
    std::vector<std::pair<std::string_view, std::string_view>> before;
    std::string_view target, value;
    std::vector<SwitchWrite> writes;
  } cases[] = {
      {"plain key", false, {}, "NTF_EEG", "ON", {{"NTF_EEG", "ON"}}},
      {"NTF_IMU sets its four first",
       false,
       {},
       "NTF_IMU",
       "ON",
       {{"NTF_ZENTOR_ACC", "ON"},
        {"NTF_ZENTOR_GYRO", "ON"},
        {"NTF_ZENTOR_QUAT", "ON"},
        {"NTF_ZENTOR_EULER", "ON"},
        {"NTF_IMU", "ON"}}},
      {"the last IMU key on turns the summary on",
       false,
       {{"NTF_ZENTOR_ACC", "ON"}, {"NTF_ZENTOR_GYRO", "ON"}, {"NTF_ZENTOR_QUAT", "ON"}},
       "NTF_ZENTOR_EULER",
       "ON",
       {{"NTF_ZENTOR_EULER", "ON"}, {"NTF_IMU", "ON"}}},
      {"one IMU key short keeps it off",
       false,
       {{"NTF_ZENTOR_ACC", "ON"}},
       "NTF_ZENTOR_GYRO",
       "ON",
       {{"NTF_ZENTOR_GYRO", "ON"}, {"NTF_IMU", "OFF"}}},
      {"old generation: gesture on turns EMG off",
       false,
       {{"NTF_EMG", "ON"}},
       "NTF_GEST",
       "ON",
       {{"NTF_EMG", "OFF"}, {"NTF_GEST", "ON"}}},
      {"new generation: gesture on turns EMG on",
       true,
       {{"NTF_EMG", "OFF"}},
       "NTF_GEST",
       "ON",
       {{"NTF_EMG", "ON"}, {"NTF_GEST", "ON"}}},
      {"new generation: EMG off turns gesture off",
       true,
       {},
       "NTF_EMG",
       "OFF",
       {{"NTF_GEST", "OFF"}, {"NTF_EMG", "OFF"}}},
  };
  // A fresh table per case keeps writes from leaking between cases, and the inner loop proves the
  // writes are stored in the table as well as returned.
  for (const auto& c : cases) {
    SwitchTable table = table_of(c.before);
    EXPECT_EQ(switch_writes(table, c.new_emg, c.target, c.value), c.writes) << c.name;
    for (const auto& write : c.writes) EXPECT_EQ(table.entry(write.key), write.value) << c.name;
  }
}

// An absent key reads as the empty string, and with none of the four IMU keys on, the summary
// reads OFF.
TEST(SwitchWrites, MissingEntriesReadEmpty) {
  const SwitchTable table;
  EXPECT_EQ(table.entry("NTF_EMG"), "");
  EXPECT_EQ(table.imu_summary(), "OFF");
}

// FunctionSwitch and Restart each set only their own flag and add a resubscribe only when tav is
// true; SubscribeNow sets subscribe_now alone even with tav true; Nothing sets no flag.
TEST(SwitchCarry, FollowUps) {
  struct Case {
    NotifyFollowUp follow_up;
    bool tav;
    bool function_switch, subscribe_now, restart, resubscribe;
  } cases[] = {
      {NotifyFollowUp::FunctionSwitch, true, true, false, false, true},
      {NotifyFollowUp::FunctionSwitch, false, true, false, false, false},
      {NotifyFollowUp::Restart, true, false, false, true, true},
      {NotifyFollowUp::Restart, false, false, false, true, false},
      {NotifyFollowUp::SubscribeNow, true, false, true, false, false},
      {NotifyFollowUp::Nothing, true, false, false, false, false},
  };
  for (const auto& c : cases) {
    const SwitchCarry carry = switch_carry(c.follow_up, c.tav);
    EXPECT_EQ(carry.function_switch, c.function_switch);
    EXPECT_EQ(carry.subscribe_now, c.subscribe_now);
    EXPECT_EQ(carry.restart, c.restart);
    EXPECT_EQ(carry.resubscribe, c.resubscribe);
  }
}

// The first flag wraps the steps in Stop and Start, the second puts Subscribe between them, and
// with both false there is no step at all.
TEST(RestartSteps, OnlyARunningStreamIsStoppedAndStarted) {
  using S = StreamStep;
  EXPECT_EQ(restart_steps(true, true), (std::vector{S::Stop, S::Subscribe, S::Start}));
  EXPECT_EQ(restart_steps(true, false), (std::vector{S::Stop, S::Start}));
  EXPECT_EQ(restart_steps(false, true), (std::vector{S::Subscribe}));
  EXPECT_TRUE(restart_steps(false, false).empty());
}

// Only the empty string and the exact word "False" turn logging off, only the exact word "True"
// picks the default path, and any other text is taken as the path itself.
TEST(PathChoice, OffDefaultOrGiven) {
  EXPECT_EQ(path_choice(""), PathChoice::Off);
  EXPECT_EQ(path_choice("False"), PathChoice::Off);
  EXPECT_EQ(path_choice("True"), PathChoice::Default);
  EXPECT_EQ(path_choice("true"), PathChoice::Given);  // case-sensitive, as every key and value
  EXPECT_EQ(path_choice("/tmp/x.log"), PathChoice::Given);
}

// Only the function switch, subscription and restart steps put the failed call's name into the
// answer; the others answer with the bare message. The log lines name the device, and some add the
// key and value, or the value as a path. LogPath instead carries the error text, e.g. "boom".
TEST(ParamFailure, AnswersAndLogLines) {
  const ParamRequest request{"AA:BB", "FILTER_HPF", "ON"};
  struct Case {
    ParamStep step;
    std::string answer, log;
  } cases[] = {
      {ParamStep::FunctionSwitch, "ERROR: set_function_switch fail: boom",
       "_do_set_param set_function_switch failed: AA:BB"},
      {ParamStep::Subscription, "ERROR: set_subscription fail: boom", "_do_set_param set_subscription failed: AA:BB"},
      {ParamStep::Filter, "ERROR: boom", "_do_set_param setFilter failed: AA:BB FILTER_HPF=ON"},
      {ParamStep::LogPath, "ERROR: boom", "_do_set_param DEBUG_LOG_PATH failed: boom"},
      {ParamStep::DataLog, "ERROR: boom", "_do_set_param setDebugCSV failed: AA:BB path=ON"},
      {ParamStep::Mode, "ERROR: boom", "_do_set_param KORDIL_SET_MODE failed: AA:BB"},
      {ParamStep::AppControl, "ERROR: boom", "_do_set_param KORDIL_APP_CONTROL failed: AA:BB ON"},
      {ParamStep::RestartStream, "ERROR: restart stream fail: boom", "_do_set_param restart stream failed: AA:BB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(param_failure_answer(c.step, "boom"), c.answer);
    EXPECT_EQ(param_failure_log(c.step, request, "boom"), c.log);
    // A failed step still answers success: only "Error..." fails.
    EXPECT_TRUE(parameter_succeeds(c.answer));
  }
}

}  // namespace
