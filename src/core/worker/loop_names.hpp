// The names of the worker's loop threads, as thread listings and the exit
// table show them: the shared loop, and per sensor its command loop, its data
// loop and the data loop of its replay.
#pragma once

#include <string>
#include <string_view>

namespace sensor::core::worker {

inline constexpr std::string_view kSharedLoopThread = "zentor_event";

enum class SensorLoop { Command, Data, Replay };

// The thread name of the sensor `mac`'s loop of `role`.
std::string loop_thread_name(SensorLoop role, std::string_view mac);

}  // namespace sensor::core::worker
