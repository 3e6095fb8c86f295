#include "core/worker/connect_plan.hpp"

namespace sensor::core::worker {

std::string_view connect_refusal(ConnectCheck check) {
  switch (check) {
    case ConnectCheck::LoopsReady: return "Event loops not initialized";
    case ConnectCheck::SensorService: return "Invalid device service uuid";
    case ConnectCheck::DeviceScanned: return "Device not found in scanned devices";
    case ConnectCheck::DongleFree: return "No free BLE dongle";
  }
  return {};
}

AfterLink after_link(LinkOutcome outcome) {
  switch (outcome) {
    case LinkOutcome::Up: return {};
    case LinkOutcome::Failed: return {.release_dongle = true, .answer_failure = true};
    case LinkOutcome::NotConnected:
      return {.close_link = true, .release_dongle = true, .answer_failure = true, .result = "Connection failed"};
    case LinkOutcome::CutOff:
      return {.close_link = true, .close_quietly = true, .release_dongle = true, .pass_on = true};
  }
  return {};
}

}  // namespace sensor::core::worker
