// How a correlated command of the proxy waits for its result: how long, until
// when, and the log line of each way it ends without one. The blocking form
// ("send_command_sync") and the awaitable one ("send_command_async") name
// themselves in those lines.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::proxy {

enum class WaitForm { Sync, Async };

inline constexpr double kDefaultWaitSeconds = 10.0;
// Longer waits are cut to this: every wait has a bound.
inline constexpr double kLongestWaitSeconds = 7.0 * 24 * 3600;

// The wait for a given time-out in seconds (none: the default). NaN and times
// not above 0 wait not at all.
double command_wait_seconds(std::optional<double> timeout);

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, double seconds);

// The ways a command ends without a result that are logged.
enum class Unanswered {
  TooMany,    // the table of waiting commands is full
  QueueFull,  // its put found the command queue full for its whole bound
  PutFailed,  // its put failed otherwise
  TimedOut,   // its deadline passed
};

// The log line of a command of `type` that ended so.
std::string unanswered_text(WaitForm form, Unanswered how, std::string_view type);

}  // namespace sensor::core::proxy
