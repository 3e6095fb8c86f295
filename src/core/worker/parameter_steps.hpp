// set_param's steps once its key and value are accepted, apart from the
// sensor's maps and calls: what a notification switch writes into the switch
// table, how the change reaches the sensor, which path a log key names, and
// the texts of a step that failed.
//
// A failed step answers "ERROR: ..." (a success, as callers expect) and the
// steps after it still run; a restart stops and starts only a stream that was
// running when the command came.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker/device_rules.hpp"

namespace sensor::core::worker {

// The entries that the switch rules read: EMG, gesture and the four IMU keys.
inline constexpr std::array<std::string_view, 6> kSwitchesRead{kEmgKey,     kGestureKey, kImuKeys[0],
                                                               kImuKeys[1], kImuKeys[2], kImuKeys[3]};

// The text entries of a switch table; a missing or non-text entry reads as "".
class SwitchTable {
 public:
  void put(std::string_view key, std::string_view value) { entries_[std::string(key)] = std::string(value); }
  std::string_view entry(std::string_view key) const;
  // "ON" when every IMU entry is "ON".
  std::string_view imu_summary() const;

 private:
  std::map<std::string, std::string, std::less<>> entries_;
};

struct SwitchWrite {
  std::string key;
  std::string value;
  bool operator==(const SwitchWrite&) const = default;
};

// The writes, in order, that setting `target` (a notify_target) to `value`
// makes, applied to `table` as well: every IMU entry for "NTF_IMU", the EMG or
// gesture entry that the generation's rule changes, the target itself, and
// "NTF_IMU" again when the target is one of its four.
std::vector<SwitchWrite> switch_writes(SwitchTable& table, bool new_emg, std::string_view target,
                                       std::string_view value);

// How a changed switch reaches an initialised sensor.
struct SwitchCarry {
  bool function_switch = false;  // the function switch now, then a pause
  bool subscribe_now = false;    // the subscription now
  bool restart = false;          // the stream restarted at the end
  bool resubscribe = false;      // the subscription again at the end (a TAV sensor)
};
SwitchCarry switch_carry(NotifyFollowUp follow_up, bool tav);

// The end of a set_param that asked for a restart or a new subscription: stop
// and start only a stream that was running, the subscription between them.
enum class StreamStep { Stop, Subscribe, Start };
std::vector<StreamStep> restart_steps(bool was_streaming, bool resubscribe);

// The path a log key's value names: "False" or "" switch the log off, "True"
// asks for the default path, anything else is the path.
enum class PathChoice { Off, Default, Given };
PathChoice path_choice(std::string_view value);

// A step of set_param that can fail once the key was accepted.
enum class ParamStep { FunctionSwitch, Subscription, Filter, LogPath, DataLog, Mode, AppControl, RestartStream };

struct ParamRequest {
  std::string_view mac, key, value;
};

// The answer of a set_param whose `step` failed with `failure`.
std::string param_failure_answer(ParamStep step, std::string_view failure);
// Its log line.
std::string param_failure_log(ParamStep step, const ParamRequest& request, std::string_view failure);

}  // namespace sensor::core::worker
