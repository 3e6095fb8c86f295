/*
 * Turns what a profile's command got back from the worker, or never sent, into what the caller
 * hears. It covers the warning of a failed reply, why a command is refused or went unsent, and the
 * text answer that stands in for a missing result. It also decides how the two log-path keys are
 * changed before a setParam goes out. None of these functions keeps state: each decides from its
 * arguments or from the profile's switches.
 */
#include "core/profile/replies.hpp"

#include "core/profile/log_prefix.hpp"

namespace sensor::core::profile {

std::string failed_reply_warning(std::string_view operation, std::string_view mac,
                                 std::optional<std::string_view> error, std::optional<std::string_view> result) {
  std::string_view why = "the worker gave no reason";
  // An empty text counts as no text, so an "error" of "" with a "result" of "busy" gives "busy".
  if (error && !error->empty()) {
    why = *error;
  } else if (result && !result->empty()) {
    why = *result;
  }
  // For example, ("connect", "m1", none, none) gives "connect failed for m1: the worker gave no
  // reason".
  return std::string(operation) + " failed for " + std::string(mac) + ": " + std::string(why);
}

std::optional<std::string_view> unsent_reason(bool has_proxy, bool worker_runs) {
  if (!has_proxy) return "the profile was made without the SDK's worker: take it from requireSensor or a scan";
  if (!worker_runs) return "no worker runs: a scan starts it, and a connect needs a scan that found the sensor";
  return std::nullopt;
}

std::optional<std::string_view> parameter_refusal(const SensorProfile& profile) {
  if (!profile.can_set_parameters()) return kNotConnected;
  return std::nullopt;
}

TextAnswer parameter_answer(bool empty_reply) {
  // No reply at all reads as a time-out; a reply answers from its own "result", with the unknown
  // error only when that is missing.
  if (empty_reply) return {false, kTimeout};
  return {true, kUnknownError};
}

std::optional<std::string_view> device_function_refusal(const SensorProfile& profile) {
  if (!profile.can_init()) return kNotConnected;
  // The connection is checked first, so a sensor that is neither Ready nor initialised reports
  // that it is not connected.
  if (!profile.switches().inited()) return kNotInitialised;
  return std::nullopt;
}

TextAnswer device_function_answer(bool success) { return {true, success ? kDeviceFunctionDone : kUnknownError}; }

ParameterSetting parameter_setting(std::string_view key, std::string_view value_text, std::string_view device_name,
                                   std::string_view mac) {
  ParameterSetting setting;
  if (key == kLogPathKey) {
    setting.moves_log = true;
    // Any value moves the main log, but only the exact texts "False" and "True" are special;
    // "false" or a path go as given.
    setting.ends_log = value_text == "False";
    if (value_text == "True") {
      setting.value = ParameterSetting::Value::DefaultLogPath;
      setting.default_prefix = safe_file_part(device_name);
    }
  } else if (key == kDataPathKey && value_text == "True") {
    setting.value = ParameterSetting::Value::DefaultDataPath;
    setting.default_prefix = data_log_prefix(device_name, mac);
  }
  return setting;
}

bool answered_by_profile(std::string_view key) { return key == kLogPathKey; }

}  // namespace sensor::core::profile
