// What the worker's reply to a profile's command means for the caller, and
// what the profile answers itself without asking the worker. A reply is a
// map; an empty one means that none came (no proxy, or its limit ran out).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/profile/sensor_profile.hpp"

namespace sensor::core::profile {

inline constexpr std::string_view kNotConnected = "Error: Please connect first";
inline constexpr std::string_view kNotInitialised = "Error: Not initialized";
inline constexpr std::string_view kUnknownError = "Error: Unknown error";
inline constexpr std::string_view kTimeout = "Error: Timeout";
inline constexpr std::string_view kDeviceFunctionDone = "OK";

// A text answer: the reply's "result" when `from_result` and the reply holds
// one, else `fallback`.
struct TextAnswer {
  bool from_result = true;
  std::string_view fallback;
};

// The warning of an operation that the worker answered as failed: what failed, for which sensor, and why: the
// reply's "error", else its "result" when that is a text, else that it gave no reason.
std::string failed_reply_warning(std::string_view operation, std::string_view mac,
                                 std::optional<std::string_view> error, std::optional<std::string_view> result);

// Why a connect got no reply without reaching a worker: the profile has no proxy, or the proxy runs no worker
// (none is started before the first scan); none when it reached one, whose missing reply the proxy logs.
std::optional<std::string_view> unsent_reason(bool has_proxy, bool worker_runs);

// The longest key and value, in characters, that setParam and getParam take: every key and the longest path the
// system opens fit. Longer ones are refused at the call: the command crosses to the worker as one frame, and one past
// what the command lane's pipe holds would keep every command behind it waiting.
inline constexpr std::size_t kLongestParameterKey = 64;
inline constexpr std::size_t kLongestParameterValue = 4096;

// setParam and getParam: only a Ready sensor is asked.
std::optional<std::string_view> parameter_refusal(const SensorProfile& profile);
TextAnswer parameter_answer(bool empty_reply);

// App control and mode: a Ready and initialised sensor.
std::optional<std::string_view> device_function_refusal(const SensorProfile& profile);
TextAnswer device_function_answer(bool success);

// The keys that the profile handles itself before (or instead of) the
// worker: the main log file, which both processes keep in one folder, and
// the per-sensor CSV data log, whose default name comes from what the sensor
// advertises and so is made safe first.
inline constexpr std::string_view kLogPathKey = "DEBUG_LOG_PATH";
inline constexpr std::string_view kDataPathKey = "DEBUG_BLE_DATA_PATH";

struct ParameterSetting {
  enum class Value { AsGiven, DefaultLogPath, DefaultDataPath };
  Value value = Value::AsGiven;  // what goes to the worker
  std::string default_prefix;    // the default path's prefix
  bool moves_log = false;        // the main log follows the value, in both processes
  bool ends_log = false;         // ... and the value "False" ends the file log
};

ParameterSetting parameter_setting(std::string_view key, std::string_view value_text, std::string_view device_name,
                                   std::string_view mac);

// getParam of the main log's path is answered from the application's own log.
bool answered_by_profile(std::string_view key);

}  // namespace sensor::core::profile
