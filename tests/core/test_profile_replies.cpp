/*
 * Checks the answers the profile gives for parameter and device function requests: what it refuses
 * before asking the worker, the fallback text when a reply or result is missing, the warning for a
 * failed reply, and how debug path values become the settings that are sent.
 */
#include "core/profile/replies.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

using namespace sensor::core::profile;

TEST(ProfileReplies, TheProfileRefusesBeforeAskingTheWorker) {
  struct Case {
    ConnectionState state;
    bool inited;
    std::optional<std::string_view> parameters, device_function;
  };
  // Both kinds of request need Ready; parameters need no init, while device functions answer
  // kNotInitialised until init is done.
  const Case cases[] = {
      {ConnectionState::Disconnected, false, kNotConnected, kNotConnected},
      {ConnectionState::Connected, true, kNotConnected, kNotConnected},
      {ConnectionState::Ready, false, std::nullopt, kNotInitialised},
      {ConnectionState::Ready, true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SensorProfile profile;
    profile.set_state(c.state);
    profile.switches().set_inited(c.inited);
    EXPECT_EQ(parameter_refusal(profile), c.parameters);
    EXPECT_EQ(device_function_refusal(profile), c.device_function);
  }
}

TEST(ProfileReplies, AMissingReplyReadsAsATimeOutAndAMissingResultAsAnUnknownError) {
  // When passed true, a parameter answer ignores the result and falls back to a timeout, while a
  // device function answer still reads the result and falls back to OK.
  EXPECT_FALSE(parameter_answer(true).from_result);
  EXPECT_EQ(parameter_answer(true).fallback, "Error: Timeout");
  EXPECT_TRUE(parameter_answer(false).from_result);
  EXPECT_EQ(parameter_answer(false).fallback, "Error: Unknown error");
  EXPECT_TRUE(device_function_answer(true).from_result);
  EXPECT_EQ(device_function_answer(true).fallback, "OK");
  EXPECT_EQ(device_function_answer(false).fallback, "Error: Unknown error");
}

TEST(ProfileReplies, AFailedReplyIsWarnedOfWithTheWorkersReason) {
  struct Case {
    std::optional<std::string_view> error, result;
    std::string_view warning;
  };
  // A non-empty error wins; an empty error falls through to the result, and with neither as
  // non-empty text the warning says no reason was given.
  const Case cases[] = {
      {"GET_INFO timed out (ZentorTimeoutError)", "GET_INFO timed out",
       "init failed for AA:BB: GET_INFO timed out "
       "(ZentorTimeoutError)"},
      {std::nullopt, "No free BLE dongle", "init failed for AA:BB: No free BLE dongle"},
      {"", "Timeout", "init failed for AA:BB: Timeout"},
      {std::nullopt, std::nullopt, "init failed for AA:BB: the worker gave no reason"},  // a result that is no text
      {std::nullopt, "", "init failed for AA:BB: the worker gave no reason"},
  };
  for (const Case& c : cases) EXPECT_EQ(failed_reply_warning("init", "AA:BB", c.error, c.result), c.warning);
}

TEST(ProfileReplies, TheLogKeysAreTheProfilesOwnAndTheirDefaultNamesAreSafe) {
  using Value = ParameterSetting::Value;
  struct Case {
    std::string_view key, value, name;
    Value sent;
    std::string_view prefix;
    bool moves_log, ends_log;
  };
  // For DEBUG_LOG_PATH, "True" asks for a default name built from the cleaned sensor name, and
  // "False" ends the log. For DEBUG_BLE_DATA_PATH, the default also carries the MAC without
  // colons. Any other value or key is sent as given.
  const Case cases[] = {
      {"DEBUG_LOG_PATH", "True", "Sensor 1", Value::DefaultLogPath, "Sensor_1", true, false},
      {"DEBUG_LOG_PATH", "True", "../../etc", Value::DefaultLogPath, "_.._etc", true, false},
      {"DEBUG_LOG_PATH", "False", "S", Value::AsGiven, "", true, true},
      {"DEBUG_LOG_PATH", "/tmp/x.log", "S", Value::AsGiven, "", true, false},
      {"DEBUG_BLE_DATA_PATH", "True", "a/b", Value::DefaultDataPath, "a_b_AABBCC", false, false},
      {"DEBUG_BLE_DATA_PATH", "/tmp/data", "S", Value::AsGiven, "", false, false},
      {"SAMPLE_RATE", "True", "S", Value::AsGiven, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value));
    const ParameterSetting setting = parameter_setting(c.key, c.value, c.name, "AA:BB:CC");
    EXPECT_EQ(setting.value, c.sent);
    EXPECT_EQ(setting.default_prefix, c.prefix);
    EXPECT_EQ(setting.moves_log, c.moves_log);
    EXPECT_EQ(setting.ends_log, c.ends_log);
  }
  // Only the log path key is answered by the profile itself.
  EXPECT_TRUE(answered_by_profile("DEBUG_LOG_PATH"));
  EXPECT_FALSE(answered_by_profile("DEBUG_BLE_DATA_PATH"));
}

}  // namespace
