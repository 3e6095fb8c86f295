/*
 * Pure decision functions for a sensor's device commands; none keeps state, and each turns what
 * the module reads from its maps into a value the module acts on. Init and battery rules clamp and
 * test numbers, the parameter rules sort a key first into a block or read kind and then test its
 * value. The EMG and gesture coupling and the notify follow-up are asked after a switch is
 * written. value_accepted for app control relies on app_control_flags, so the two accept the same
 * three words.
 */
#include "device_rules.hpp"

#include <algorithm>

namespace sensor::core::worker {

namespace {

constexpr std::string_view kOn = "ON";
constexpr std::string_view kOff = "OFF";

// The keys that route to the Notify block of set_param; "NTF_PPG_RAW" is among them but writes the
// "NTF_PPG" entry through notify_target.
constexpr std::array<std::string_view, 15> kNotifyKeys{
    "NTF_GEST", "NTF_EMG",          "NTF_EEG",         "NTF_ECG",        "NTF_IMU",
    "NTF_BRTH", "NTF_IMPEDANCE",    "NTF_MAG_ANGLE",   "NTF_PPG",        "NTF_PPG_RAW",
    "NTF_SPO2", "NTF_ZENTOR_EULER", "NTF_ZENTOR_QUAT", "NTF_ZENTOR_ACC", "NTF_ZENTOR_GYRO"};
constexpr std::array<std::string_view, 4> kFilterKeys{"FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool on_or_off(std::string_view value) { return value == kOn || value == kOff; }

}  // namespace

// Both ends are inclusive: 1 and 4096 pass, while 0 and 4097 fail.
bool package_count_valid(std::int64_t count) { return count >= kFewestPackageSamples && count <= kMostPackageSamples; }

std::int64_t power_refresh_ms(std::int64_t requested) {
  // A zero or negative request turns polling off: -5 and 0 both give 0.
  if (requested <= 0) return 0;
  // Only the lower bound applies here: 50 becomes 100, while 500 and 90000 stay as they are.
  return std::max(requested, kShortestPowerRefreshMs);
}

std::optional<double> next_poll_seconds(std::int64_t interval_ms, bool connected) {
  if (interval_ms <= 0 || !connected) return std::nullopt;
  // For example, 1500 ms gives 1.5 seconds.
  return static_cast<double>(interval_ms) / 1000.0;
}

AfterInit after_init(bool ok, bool connected, std::int64_t interval_ms) {
  if (!ok) return {};
  // A battery read needs a connected device object, and a poller needs an interval above zero: ok,
  // not connected, 0 ms gives {true, false, false, true}.
  return {true, connected, interval_ms > 0, true};
}

// The test is case-sensitive: "Error: Not supported" fails, while "ERROR: ..." succeeds.
bool parameter_succeeds(std::string_view text) { return !text.starts_with("Error"); }

std::optional<std::string_view> parameter_refusal(bool has_context, bool initialised) {
  // The context is tested first, so a sensor that has neither a context nor an init is answered
  // "Please connect first".
  if (!has_context) return kPleaseConnect;
  if (!initialised) return kNotInitialized;
  return std::nullopt;
}

std::string_view device_setting_answer(bool accepted) { return accepted ? "OK" : "Error: Unknown error"; }

// The listing keys and "NTF_IMU" are decided before the table lookup, so "NTF_IMU" always answers
// the summary; a key found in the notification table wins over the two log path keys.
ReadKind read_kind(std::string_view key, bool in_notify_table) {
  if (key == "FILTER") return ReadKind::FilterListing;
  if (key == "NTF") return ReadKind::NotifyListing;
  if (key == kImuKey) return ReadKind::Imu;
  if (in_notify_table) return ReadKind::NotifyEntry;
  if (key == "DEBUG_LOG_PATH") return ReadKind::LogPath;
  if (key == "DEBUG_BLE_DATA_PATH") return ReadKind::DataLogPath;
  return ReadKind::Unsupported;
}

SetBlock set_block(std::string_view key) {
  if (one_of(kNotifyKeys, key)) return SetBlock::Notify;
  if (one_of(kFilterKeys, key)) return SetBlock::Filter;
  if (key == "DEBUG_LOG_PATH") return SetBlock::LogPath;
  if (key == "DEBUG_BLE_DATA_PATH") return SetBlock::DataLogPath;
  if (key == "KORDIL_SET_MODE") return SetBlock::Mode;
  if (key == "KORDIL_APP_CONTROL") return SetBlock::AppControl;
  return SetBlock::Unsupported;
}

bool value_accepted(SetBlock block, std::string_view value) {
  switch (block) {
    case SetBlock::Notify:
    case SetBlock::Filter: return on_or_off(value);
    case SetBlock::LogPath:
    case SetBlock::DataLogPath: return true;
    case SetBlock::Mode: return value == "APP_REMOTE";
    case SetBlock::AppControl: return app_control_flags(value).has_value();
    case SetBlock::Unsupported: return false;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

std::string_view notify_target(std::string_view key) { return key == "NTF_PPG_RAW" ? "NTF_PPG" : key; }

std::optional<SwitchChange> emg_gesture_change(bool new_emg, std::string_view target, std::string_view value,
                                               std::string_view emg, std::string_view gesture) {
  // Old generation: switching gesture ON while EMG is ON gives EMG OFF, and the reverse; switching
  // either OFF changes nothing more.
  if (!new_emg) {
    if (target == kGestureKey && value == kOn && emg == kOn) return SwitchChange{kEmgKey, kOff};
    if (target == kEmgKey && value == kOn && gesture == kOn) return SwitchChange{kGestureKey, kOff};
    return std::nullopt;
  }
  // New generation: EMG OFF also takes gesture OFF, and gesture ON with EMG not ON (OFF or
  // missing) takes EMG ON as well.
  if (target == kEmgKey && value == kOff) return SwitchChange{kGestureKey, kOff};
  if (target == kGestureKey && value == kOn && emg != kOn) return SwitchChange{kEmgKey, kOn};
  return std::nullopt;
}

std::string_view imu_summary(const std::array<std::string_view, 4>& entries) {
  // An empty entry for a missing key is not "ON", so the summary is then "OFF".
  return std::all_of(entries.begin(), entries.end(), [](std::string_view entry) { return entry == kOn; }) ? kOn : kOff;
}

NotifyFollowUp notify_follow_up(bool new_emg, std::string_view target, bool streaming, bool tav) {
  // The function switch takes precedence even while streaming, so those two keys are never
  // restarted.
  if (new_emg && (target == kEmgKey || target == kGestureKey)) return NotifyFollowUp::FunctionSwitch;
  if (streaming) return NotifyFollowUp::Restart;
  if (tav) return NotifyFollowUp::SubscribeNow;
  return NotifyFollowUp::Nothing;
}

std::optional<std::array<bool, 3>> app_control_flags(std::string_view value) {
  // Exactly one flag is true, in the order open, close, stop.
  if (value == "OPEN") return std::array{true, false, false};
  if (value == "CLOSE") return std::array{false, true, false};
  if (value == "STOP") return std::array{false, false, true};
  return std::nullopt;
}

std::string listing(std::vector<std::pair<std::string, std::string>> entries) {
  // Sorting is by key alone: {("b","1"),("a","2")} gives "a|2|b|1", and no entries give an empty
  // text.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : entries) {
    if (!out.empty()) out += '|';
    out += key;
    out += '|';
    out += value;
  }
  return out;
}

}  // namespace sensor::core::worker
