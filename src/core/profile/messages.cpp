/*
 * Reads the worker's messages for one sensor. A message type or a state name is looked up in a
 * small fixed table by exact match. A record's stream tag is checked against the profile's
 * switches to decide whether it is delivered and how it is counted. The rest builds the intake's
 * log lines and checks battery levels.
 */
#include "core/profile/messages.hpp"

#include <array>
#include <utility>

namespace sensor::core::profile {

namespace {

constexpr std::array<std::pair<std::string_view, ConnectionState>, 5> kStateNames{{
    {"Disconnected", ConnectionState::Disconnected},
    {"Connecting", ConnectionState::Connecting},
    {"Connected", ConnectionState::Connected},
    {"Ready", ConnectionState::Ready},
    {"Disconnecting", ConnectionState::Disconnecting},
}};

constexpr std::array<std::pair<std::string_view, MessageKind>, 5> kMessageKinds{{
    {"state_changed", MessageKind::StateChanged},
    {"power_changed", MessageKind::PowerChanged},
    {"drovik", MessageKind::Record},
    {"error", MessageKind::Error},
    {"chip_type", MessageKind::ChipType},
}};

}  // namespace

// A linear scan over the table, so a type spelled any other way, including in another case, gives
// Other.
MessageKind message_kind(std::string_view type) {
  for (const auto& [known, kind] : kMessageKinds) {
    if (known == type) return kind;
  }
  return MessageKind::Other;
}

std::optional<ConnectionState> state_named(std::string_view name) {
  for (const auto& [known, state] : kStateNames) {
    if (known == name) return state;
  }
  return std::nullopt;
}

RecordRoute route_record(const SensorProfile& profile, const StreamTag& tag) {
  const Switches& switches = profile.switches();
  // While the profile is not streaming, nothing is delivered. Only a tagged record counts as
  // dropped, since an untagged one names no stream.
  if (!switches.streaming()) return {.dropped = tag.present};
  const std::uint64_t epoch = switches.epoch();
  // An untagged record is delivered in the current epoch, but no stop or replay waits for it.
  if (!tag.present) return {true, epoch, false};
  // A tag that does not name the current epoch belongs to a stream that has ended, so it is
  // dropped.
  if (!names_stream(tag, epoch)) return {.dropped = true};
  // The replayed flag comes from whether the current epoch is a replay's, which lets the intake
  // wait for room instead of dropping.
  return {true, epoch, true, switches.is_replay(epoch)};
}

std::string state_report_line(std::string_view mac, std::string_view state) {
  return "onStateChanged triggered: " + std::string(mac) + " state=" + std::string(state);
}

std::string power_report_line(std::string_view mac, std::int64_t level) {
  return "onPowerChanged triggered: " + std::string(mac) + " power=" + std::to_string(level);
}

std::string error_report_line(std::string_view mac, std::string_view message) {
  return "onErrorCallback triggered: " + std::string(mac) + " message=" + std::string(message);
}

std::string dropped_message_line(std::string_view type, std::string_view mac, std::string_view why) {
  return "Dropped a \"" + std::string(type) + "\" message for " + std::string(mac) + ": " + std::string(why);
}

// Both ends are accepted: 0 and 100 pass, while -1 and 101 are rejected.
bool is_battery_level(std::int64_t level) { return level >= 0 && level <= kFullBattery; }

std::string state_callback_failure_line(std::string_view error) {
  return "Error occurred while processing state change: " + std::string(error);
}

std::string state_callback_failure_error(std::string_view device_name, std::string_view error) {
  return "Set device state " + std::string(device_name) + " fail: " + std::string(error);
}

}  // namespace sensor::core::profile
