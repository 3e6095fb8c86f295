#include "core/worker/command.hpp"

namespace sensor::core::worker {

Command parse_command(const CommandView& view) {
  const CommandKind kind = view.type ? command_kind(*view.type) : CommandKind::Unknown;
  switch (kind) {
    case CommandKind::Unknown:
    case CommandKind::StopScan: return Ignored{};
    case CommandKind::Terminate: return Terminate{};
    case CommandKind::SetLogPath: return SetLogPath{};
    case CommandKind::ScanOnce:
    case CommandKind::StartScan: return Scan{kind == CommandKind::ScanOnce, scan_period_ms(view.period)};
    case CommandKind::PauseReplay:
    case CommandKind::StopReplay: return ReplayControl{kind == CommandKind::StopReplay};
    case CommandKind::Connect: return Connect{};
    case CommandKind::ReplayBin: return ReplayBin{};
    default: return DeviceCommand{kind, std::string(*view.type)};
  }
}

std::string invalid_period_text(const Scan& scan) {
  return std::string(scan.once ? "scan_once" : "start_scan") + " failed: invalid period";
}

}  // namespace sensor::core::worker
