// The worker's messages for one sensor as the profile's intake reads them:
// their kinds, the states they name, which records reach the data callback,
// and the log lines the intake writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/profile/sensor_profile.hpp"

namespace sensor::core::profile {

enum class MessageKind { StateChanged, PowerChanged, Record, Error, ChipType, Other };

MessageKind message_kind(std::string_view type);

// The state a "state_changed" message names; none for a text that names no
// state ("Invalid" included: no message sets it).
std::optional<ConnectionState> state_named(std::string_view name);

// What becomes of a record message.
struct RecordRoute {
  bool deliver = false;
  std::uint64_t epoch = 0;         // the stream it is delivered in
  bool counts_for_stream = false;  // a stream's record: a stop, or the replay's call, waits for it
  bool replayed = false;           // a replay's: it waits for room in a full backlog, which a radio's cannot
  bool dropped = false;            // a tagged record not delivered (its stream ended): counted as dropped
};

// A record of a stream carries the tag that its start, or its replay, sent:
// the epoch it armed. One of another stream (a stopped one's last records, an
// earlier replay's) is not this stream's: no wait counts it, and it is
// dropped. An untagged record (of a worker told no tag) is delivered as the
// stream's own. Nothing is delivered while the profile does not stream.
RecordRoute route_record(const SensorProfile& profile, const StreamTag& tag);

std::string state_report_line(std::string_view mac, std::string_view state);
std::string power_report_line(std::string_view mac, std::int64_t level);
std::string error_report_line(std::string_view mac, std::string_view message);
// A worker message whose value the profile cannot take (a record that is no
// record, a battery level out of range, an unknown state) is dropped with this
// warning: its type, the sensor, and what was wrong with it.
std::string dropped_message_line(std::string_view type, std::string_view mac, std::string_view why);

// A battery level as the sensor reports it: a percentage.
inline constexpr std::int64_t kFullBattery = 100;
bool is_battery_level(std::int64_t level);
std::string state_callback_failure_line(std::string_view error);
// What the state's setter raises when the state callback failed.
std::string state_callback_failure_error(std::string_view device_name, std::string_view error);

// The texts of the callbacks' failures, each logged with the failure's text.
inline constexpr std::string_view kDataCallbackFailure = "Error occurred while processing sensor data";
inline constexpr std::string_view kErrorCallbackFailure = "Error occurred while processing error message";
inline constexpr std::string_view kDestroyFailure = "Error occurred while destroying Ombrel";

}  // namespace sensor::core::profile
