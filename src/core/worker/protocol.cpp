#include "core/worker/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sensor::core::worker {

namespace {

struct Named {
  std::string_view type;
  CommandKind kind;
};

constexpr Named kCommands[] = {
    {"scan_once", CommandKind::ScanOnce},
    {"start_scan", CommandKind::StartScan},
    {"stop_scan", CommandKind::StopScan},
    {"terminate", CommandKind::Terminate},
    {"set_log_path", CommandKind::SetLogPath},
    {"connect", CommandKind::Connect},
    {"replay_bin", CommandKind::ReplayBin},
    {"pause_replay_bin", CommandKind::PauseReplay},
    {"stop_replay_bin", CommandKind::StopReplay},
    {"disconnect", CommandKind::Disconnect},
    {"init", CommandKind::Init},
    {"start_notification", CommandKind::StartNotification},
    {"stop_notification", CommandKind::StopNotification},
    {"get_battery", CommandKind::GetBattery},
    {"get_param", CommandKind::GetParam},
    {"set_kordil_app_control", CommandKind::SetKordilAppControl},
    {"set_kordil_mode", CommandKind::SetKordilMode},
    {"set_param", CommandKind::SetParam},
};

}  // namespace

CommandKind command_kind(std::string_view type) {
  for (const Named& entry : kCommands) {
    if (entry.type == type) return entry.kind;
  }
  return CommandKind::Unknown;
}

bool is_device_command(CommandKind kind) { return kind >= CommandKind::Disconnect && kind <= CommandKind::SetParam; }

Route message_route(std::string_view type) {
  if (type == kDroppableKinds[0]) return {Lane::Records, true};
  const bool droppable = std::find(kDroppableKinds.begin() + 1, kDroppableKinds.end(), type) != kDroppableKinds.end();
  return {Lane::Results, droppable};
}

std::optional<std::int64_t> scan_period_ms(const PeriodField& field) {
  switch (field.form) {
    case PeriodField::Form::Absent: return kDefaultScanPeriodMs;
    case PeriodField::Form::Integer: return std::clamp<std::int64_t>(field.integer, 0, kLongestScanPeriodMs);
    case PeriodField::Form::Real: {
      if (!std::isfinite(field.real)) return std::nullopt;
      const double held = std::clamp(std::trunc(field.real), 0.0, static_cast<double>(kLongestScanPeriodMs));
      return static_cast<std::int64_t>(held);
    }
    case PeriodField::Form::Other: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace sensor::core::worker
