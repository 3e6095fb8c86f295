#include "core/worker/command.hpp"

namespace sensor::core::worker {

// The case of each device command of the list: it runs on its sensor's loop, named in log lines by its type.
#define SENSOR_WORKER_NOT_DEVICE(kind, type)
#define SENSOR_WORKER_DEVICE_CASE(kind, type, method) \
  case CommandKind::kind: return DeviceCommand{CommandKind::kind, type};

Command parse_command(const CommandView& view) {
  const CommandKind kind = view.type ? command_kind(*view.type) : CommandKind::Unknown;
  // No default: a kind that the dispatcher runs itself and that has no case here does not build.
  switch (kind) {
    SENSOR_WORKER_COMMANDS(SENSOR_WORKER_NOT_DEVICE, SENSOR_WORKER_DEVICE_CASE)
    case CommandKind::Unknown: return Ignored{};
    case CommandKind::StopScan: return StopScan{};
    case CommandKind::Terminate: return Terminate{};
    case CommandKind::SetLogPath: return SetLogPath{};
    case CommandKind::ScanOnce:
    case CommandKind::StartScan: return Scan{kind == CommandKind::ScanOnce, scan_period_ms(view.period)};
    case CommandKind::PauseReplay:
    case CommandKind::StopReplay: return ReplayControl{kind == CommandKind::StopReplay};
    case CommandKind::Connect: return Connect{};
    case CommandKind::ReplayBin: return ReplayBin{};
  }
  return Ignored{};  // a value that is no kind
}

#undef SENSOR_WORKER_NOT_DEVICE
#undef SENSOR_WORKER_DEVICE_CASE

std::string invalid_period_text(const Scan& scan) {
  return std::string(scan.once ? "scan_once" : "start_scan") + " failed: invalid period";
}

}  // namespace sensor::core::worker
