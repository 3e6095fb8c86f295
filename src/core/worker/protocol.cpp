#include "core/worker/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace sensor::core::worker {

namespace {

struct Named {
  std::string_view type;
  CommandKind kind;
  std::string_view handler;
};

constexpr Named kCommands[] = {
    {"scan_once", CommandKind::ScanOnce, "_do_scan_once"},
    {"start_scan", CommandKind::StartScan, "_do_start_scan"},
    {"stop_scan", CommandKind::StopScan, ""},
    {"terminate", CommandKind::Terminate, ""},
    {"set_log_path", CommandKind::SetLogPath, ""},
    {"connect", CommandKind::Connect, "_do_connect"},
    {"replay_bin", CommandKind::ReplayBin, "_do_replay_bin"},
    {"pause_replay_bin", CommandKind::PauseReplay, ""},
    {"stop_replay_bin", CommandKind::StopReplay, ""},
    {"disconnect", CommandKind::Disconnect, "_do_disconnect"},
    {"init", CommandKind::Init, "_do_init"},
    {"start_notification", CommandKind::StartNotification, "_do_start_notification"},
    {"stop_notification", CommandKind::StopNotification, "_do_stop_notification"},
    {"get_battery", CommandKind::GetBattery, "_do_get_battery"},
    {"get_param", CommandKind::GetParam, "_do_get_param"},
    {"set_kordil_app_control", CommandKind::SetKordilAppControl, "_do_set_kordil_app_control"},
    {"set_kordil_mode", CommandKind::SetKordilMode, "_do_set_kordil_mode"},
    {"set_param", CommandKind::SetParam, "_do_set_param"},
};

const Named* named(CommandKind kind) {
  for (const Named& entry : kCommands) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

}  // namespace

CommandKind command_kind(std::string_view type) {
  for (const Named& entry : kCommands) {
    if (entry.type == type) return entry.kind;
  }
  return CommandKind::Unknown;
}

bool is_device_command(CommandKind kind) { return kind >= CommandKind::Disconnect && kind <= CommandKind::SetParam; }

std::string_view handler_name(CommandKind kind) {
  const Named* entry = named(kind);
  return entry == nullptr ? std::string_view() : entry->handler;
}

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
