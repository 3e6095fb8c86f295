// How a correlated command of the proxy waits for its result: how long, until
// when, whether its put is still due, how its wait ends, and the log line of
// each way it ends without one. The blocking form ("send_command_sync") and
// the awaitable one ("send_command_async") name themselves in those lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/proxy/waiter_table.hpp"

namespace sensor::core::proxy {

enum class WaitForm { Sync, Async };

// The command queue's slots: past them a command without a wait is dropped, and a correlated one's put waits.
inline constexpr std::size_t kCommandQueueSize = 50;
inline constexpr double kPutSeconds = 1.0;  // a correlated command's put, on the command thread
// Every waiting command has a caller in flight; this bounds a flood of them.
inline constexpr std::size_t kMaxWaiting = 4096;
// How long a caller whose deadline passed waits for the outcome that another taker decided first.
inline constexpr std::chrono::seconds kHandover{1};

inline constexpr double kDefaultWaitSeconds = 10.0;
// Longer waits are cut to this: every wait has a bound.
inline constexpr double kLongestWaitSeconds = 7.0 * 24 * 3600;

// The wait for a given time-out in seconds (none: the default). NaN and times
// not above 0 wait not at all.
double command_wait_seconds(std::optional<double> timeout);

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, double seconds);
// What is left until `deadline` at `now`; never below zero.
std::chrono::nanoseconds time_left(std::chrono::steady_clock::time_point deadline,
                                   std::chrono::steady_clock::time_point now);

// What the proxy's "_pending" tells of a waiting command: "sync" or "async".
std::string_view pending_text(WaitForm form);

// The ways a command ends without a result that are logged.
enum class Unanswered {
  TooMany,    // the table of waiting commands is full
  QueueFull,  // its put found the command queue full for its whole bound
  PutFailed,  // its put failed otherwise
  TimedOut,   // its deadline passed
};

// The log line of a command of `type` that ended so.
std::string unanswered_text(WaitForm form, Unanswered how, std::string_view type);

// Whether the command thread still puts a command of run `generation`: not once
// a later run began, nor once the proxy stopped (its table closed).
bool put_still_due(std::uint64_t generation, std::uint64_t current_generation, bool table_closed);

// The log line of a put that failed, and whether the failure's traceback goes
// with it (a queue that stayed full is no fault of the code).
struct PutFailure {
  std::string line;
  bool with_traceback;
};
PutFailure put_failure(WaitForm form, bool queue_full, std::string_view type);

// A command entered in the table of waiting commands: whether it was added,
// the waiters taken out to make room (their commands end now, with nothing),
// and the line to log when the table was full. A closed table adds nothing
// and says nothing: the proxy does not run.
template <typename Waiter>
struct Registration {
  bool added = false;
  std::vector<Waiter> overdue;
  std::optional<std::string> line;
};

template <typename Waiter>
Registration<Waiter> register_command(WaiterTable<Waiter>& table, std::string id, Waiter waiter, WaitForm form,
                                      std::string_view type, std::chrono::steady_clock::time_point deadline,
                                      std::chrono::steady_clock::time_point now) {
  using Added = typename WaiterTable<Waiter>::Added;
  auto [added, overdue] = table.add_making_room(std::move(id), std::move(waiter), deadline, now);
  Registration<Waiter> registration{added == Added::Yes, std::move(overdue), std::nullopt};
  if (added == Added::Full) registration.line = unanswered_text(form, Unanswered::TooMany, type);
  return registration;
}

// How a blocking caller's wait ended.
enum class WaitEnd {
  Delivered,  // its outcome came in time
  TimedOut,   // its deadline passed with the command still waiting: it ends with nothing and its line
  Handover,   // another taker decided first and is handing its outcome over: wait kHandover for it
};

// After the wait up to the deadline; the command `id` is out of the table then.
template <typename Waiter>
WaitEnd wait_end(bool delivered, WaiterTable<Waiter>& table, std::string_view id) {
  if (delivered) return WaitEnd::Delivered;
  return table.take(id) ? WaitEnd::TimedOut : WaitEnd::Handover;
}

}  // namespace sensor::core::proxy
