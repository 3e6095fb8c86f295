/*
 * Names a sensor's loop thread by appending its role's suffix to the mac, so its Data loop ends in
 * "_data_event".
 */
#include "core/worker/loop_names.hpp"

namespace sensor::core::worker {

std::string loop_thread_name(SensorLoop role, std::string_view mac) {
  std::string name(mac);
  switch (role) {
    case SensorLoop::Command: return name + "_event";
    case SensorLoop::Data: return name + "_data_event";
    case SensorLoop::Replay: return name + "_replay_data";
  }
  return name;
}

}  // namespace sensor::core::worker
