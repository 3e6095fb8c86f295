/*
 * Turns an accepted set_param change into its effects. switch_writes applies each switch write to
 * a SwitchTable and records it, keeping the IMU summary in step with its four keys; switch_carry
 * and restart_steps say how the change reaches the sensor; path_choice reads a log value; the
 * failure functions build a failed step's answer and log line.
 */
#include "core/worker/parameter_steps.hpp"

#include <algorithm>

namespace sensor::core::worker {

// The view points into the map's string and lasts until that key is put again; a missing key gives
// an empty view.
std::string_view SwitchTable::entry(std::string_view key) const {
  const auto found = entries_.find(key);
  return found == entries_.end() ? std::string_view() : std::string_view(found->second);
}

std::string_view SwitchTable::imu_summary() const {
  // Qualified so that the call reaches the namespace function that folds the four entries, not
  // this member.
  return worker::imu_summary({entry(kImuKeys[0]), entry(kImuKeys[1]), entry(kImuKeys[2]), entry(kImuKeys[3])});
}

std::vector<SwitchWrite> switch_writes(SwitchTable& table, bool new_emg, std::string_view target,
                                       std::string_view value) {
  std::vector<SwitchWrite> writes;
  const auto write = [&](std::string_view key, std::string_view text) {
    writes.push_back({std::string(key), std::string(text)});
    table.put(key, text);
  };
  if (target == kImuKey) {
    for (const std::string_view key : kImuKeys) write(key, value);
  }
  // Copied, since the entry views point into strings that the writes below may overwrite.
  const std::string emg(table.entry(kEmgKey)), gesture(table.entry(kGestureKey));
  if (const auto change = emg_gesture_change(new_emg, target, value, emg, gesture)) write(change->key, change->value);
  // The target goes after the EMG or gesture change, and the summary after the target, so the
  // summary sees its new value.
  write(target, value);
  if (std::find(kImuKeys.begin(), kImuKeys.end(), target) != kImuKeys.end()) write(kImuKey, table.imu_summary());
  return writes;
}

SwitchCarry switch_carry(NotifyFollowUp follow_up, bool tav) {
  switch (follow_up) {
    case NotifyFollowUp::FunctionSwitch: return {.function_switch = true, .resubscribe = tav};
    case NotifyFollowUp::Restart: return {.restart = true, .resubscribe = tav};
    case NotifyFollowUp::SubscribeNow: return {.subscribe_now = true};
    case NotifyFollowUp::Nothing: return {};
  }
  return {};
}

// Stop and Start bracket the subscription only for a running stream: (true, true) gives Stop,
// Subscribe, Start; (false, true) gives Subscribe alone.
std::vector<StreamStep> restart_steps(bool was_streaming, bool resubscribe) {
  std::vector<StreamStep> steps;
  if (was_streaming) steps.push_back(StreamStep::Stop);
  if (resubscribe) steps.push_back(StreamStep::Subscribe);
  if (was_streaming) steps.push_back(StreamStep::Start);
  return steps;
}

PathChoice path_choice(std::string_view value) {
  // Exact match: lower-case "true" or "false" is a given path.
  if (value == "False" || value.empty()) return PathChoice::Off;
  if (value == "True") return PathChoice::Default;
  return PathChoice::Given;
}

std::string param_failure_answer(ParamStep step, std::string_view failure) {
  switch (step) {
    case ParamStep::FunctionSwitch: return "ERROR: set_function_switch fail: " + std::string(failure);
    case ParamStep::Subscription: return "ERROR: set_subscription fail: " + std::string(failure);
    case ParamStep::RestartStream: return "ERROR: restart stream fail: " + std::string(failure);
    default: return "ERROR: " + std::string(failure);
  }
}

// Only the LogPath line carries the failure text; Filter, DataLog and AppControl add the request's
// key or value to the mac.
std::string param_failure_log(ParamStep step, const ParamRequest& request, std::string_view failure) {
  const std::string mac(request.mac);
  switch (step) {
    case ParamStep::FunctionSwitch: return "_do_set_param set_function_switch failed: " + mac;
    case ParamStep::Subscription: return "_do_set_param set_subscription failed: " + mac;
    case ParamStep::Filter:
      return "_do_set_param setFilter failed: " + mac + " " + std::string(request.key) + "=" +
             std::string(request.value);
    case ParamStep::LogPath: return "_do_set_param DEBUG_LOG_PATH failed: " + std::string(failure);
    case ParamStep::DataLog: return "_do_set_param setDebugCSV failed: " + mac + " path=" + std::string(request.value);
    case ParamStep::Mode: return "_do_set_param KORDIL_SET_MODE failed: " + mac;
    case ParamStep::AppControl:
      return "_do_set_param KORDIL_APP_CONTROL failed: " + mac + " " + std::string(request.value);
    case ParamStep::RestartStream: return "_do_set_param restart stream failed: " + mac;
  }
  return {};
}

}  // namespace sensor::core::worker
