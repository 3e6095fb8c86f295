// The worker's rules for a sensor's device commands, apart from its maps and
// loops: the checks of init's fields and the battery poll's cadence, the
// answers of the mode and app-control commands, and the parameter keys of
// get_param and set_param with what each accepts and what a notification
// switch sends to the sensor.
//
// Switch tables hold "ON" and "OFF"; keys and values compare as whole,
// case-sensitive texts. A parameter answer fails exactly when its text begins
// with "Error": texts that begin "ERROR: " come from a step after the key was
// accepted and still count as success, as callers expect.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sensor::core::worker {

// ------------------------------------------------------------------ init and battery

inline constexpr std::int64_t kDefaultPackageSampleCount = 16;
inline constexpr std::int64_t kFewestPackageSamples = 1;
inline constexpr std::int64_t kMostPackageSamples = 4096;
inline constexpr std::string_view kInvalidPackageCount = "Error: invalid package_sample_count";

bool package_count_valid(std::int64_t count);

// The shortest battery poll: a faster one would crowd the sensor's command channel.
inline constexpr std::int64_t kShortestPowerRefreshMs = 100;
// The longest an application may ask for: a day; a longer one would poll never in practice.
inline constexpr std::int64_t kLongestPowerRefreshMs = 24LL * 3600 * 1000;

// The interval that init stores: 0 (no polling) for 0 or less, else at least the shortest.
std::int64_t power_refresh_ms(std::int64_t requested);

// The wait before the next poll in seconds, or none when polling ends: no
// interval left, or the sensor is no longer connected.
std::optional<double> next_poll_seconds(std::int64_t interval_ms, bool connected);

// What an init does once its context answered: a failed one keeps no interval,
// reads no battery, starts no poller and answers without DeviceInfo.
struct AfterInit {
  bool keep_interval = false;  // the interval stored for the sensor's poller
  bool read_battery = false;   // "power_changed" with a fresh level, while the device object is connected
  bool start_poller = false;   // a poller, in place of any earlier one, for an interval above zero
  bool device_info = false;    // the answer carries the context's DeviceInfo; else None
};
AfterInit after_init(bool ok, bool connected, std::int64_t interval_ms);

// ------------------------------------------------------------------ answers

// A parameter answer's success.
bool parameter_succeeds(std::string_view text);

// The text of a mode or app-control answer: the sensor accepted the setting or not.
std::string_view device_setting_answer(bool accepted);

inline constexpr std::string_view kNotSupported = "Error: Not supported";
inline constexpr std::string_view kPleaseConnect = "Error: Please connect first";
inline constexpr std::string_view kNotInitialized = "Error: Not initialized";

// Why get_param or set_param is refused before it reads anything: the sensor
// has no data context, or it is not initialised; none once it is ready.
std::optional<std::string_view> parameter_refusal(bool has_context, bool initialised);

// ------------------------------------------------------------------ parameters

inline constexpr std::array<std::string_view, 4> kImuKeys{"NTF_ZENTOR_ACC", "NTF_ZENTOR_GYRO", "NTF_ZENTOR_QUAT",
                                                          "NTF_ZENTOR_EULER"};
inline constexpr std::string_view kImuKey = "NTF_IMU";
inline constexpr std::string_view kEmgKey = "NTF_EMG";
inline constexpr std::string_view kGestureKey = "NTF_GEST";

// What get_param answers for a key.
enum class ReadKind {
  FilterListing,  // "FILTER"
  NotifyListing,  // "NTF"
  Imu,            // "NTF_IMU": ON when all four IMU keys are ON
  NotifyEntry,    // another key of the notification table: its entry
  LogPath,        // "DEBUG_LOG_PATH"
  DataLogPath,    // "DEBUG_BLE_DATA_PATH"
  Unsupported,
};

ReadKind read_kind(std::string_view key, bool in_notify_table);

// Which block of set_param a key belongs to; the key lists are disjoint.
enum class SetBlock { Notify, Filter, LogPath, DataLogPath, Mode, AppControl, Unsupported };

SetBlock set_block(std::string_view key);

// Whether `block` takes `value`; a value it does not take changes nothing.
bool value_accepted(SetBlock block, std::string_view value);

// The table entry a notification key writes: "NTF_PPG_RAW" writes "NTF_PPG".
std::string_view notify_target(std::string_view key);

// A further change to the switch table that setting `target` to `value` makes:
// on the old EMG generation switching EMG or gesture on switches the other
// off; on the new one gesture follows EMG. `emg` and `gesture` are the
// entries before the write.
struct SwitchChange {
  std::string_view key;
  std::string_view value;
};
std::optional<SwitchChange> emg_gesture_change(bool new_emg, std::string_view target, std::string_view value,
                                               std::string_view emg, std::string_view gesture);

// "ON" when every IMU entry is "ON" (a missing one is not).
std::string_view imu_summary(const std::array<std::string_view, 4>& entries);

// What a changed notification switch sends to the sensor.
enum class NotifyFollowUp {
  FunctionSwitch,  // the new generation's EMG or gesture: the function switch, then a pause
  Restart,         // streaming: stop, (re-subscribe,) start
  SubscribeNow,    // a TAV sensor not streaming: the subscription at once
  Nothing,
};
NotifyFollowUp notify_follow_up(bool new_emg, std::string_view target, bool streaming, bool tav);

// The pause after a function switch, before the sensor takes another command.
inline constexpr double kFunctionSwitchPause = 0.5;

// Open, close and stop of an app-control value ("OPEN", "CLOSE", "STOP").
std::optional<std::array<bool, 3>> app_control_flags(std::string_view value);

// The mode number that "KORDIL_SET_MODE" sends for "APP_REMOTE".
inline constexpr int kAppRemoteMode = 1;

// A table as get_param lists it: keys in ascending order, "key|value" joined by "|".
std::string listing(std::vector<std::pair<std::string, std::string>> entries);

}  // namespace sensor::core::worker
