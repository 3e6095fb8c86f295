/*
 * Supplies the plain pieces of a correlated command's wait: the wait length from a time-out,
 * deadlines and the time left on the steady clock, and the log lines of each way a wait ends
 * unanswered. The lines name the blocking or the awaitable form, and the put checks use the run's
 * generation.
 */
#include "core/proxy/command_wait.hpp"

#include <algorithm>

namespace sensor::core::proxy {

namespace {

std::string_view form_name(WaitForm form) {
  return form == WaitForm::Sync ? "send_command_sync" : "send_command_async";
}

std::string_view unanswered_name(Unanswered how) {
  switch (how) {
    // Each piece carries its own spaces, so it reads "send_command_sync timeout: " followed by the
    // type.
    case Unanswered::TooMany: return " too many commands waiting: ";
    case Unanswered::QueueFull: return " queue full: ";
    case Unanswered::PutFailed: return " put failed: ";
    case Unanswered::TimedOut: return " timeout: ";
  }
  return " ";
}

}  // namespace

double command_wait_seconds(std::optional<double> timeout) {
  if (!timeout) return kDefaultWaitSeconds;
  // This catches NaN, zero and negative time-outs alike, since every comparison with NaN is false.
  if (!(*timeout > 0.0)) return 0.0;
  // A time-out above the cap waits only a week.
  return std::min(*timeout, kLongestWaitSeconds);
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, double seconds) {
  using Clock = std::chrono::steady_clock;
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::chrono::nanoseconds time_left(std::chrono::steady_clock::time_point deadline,
                                   std::chrono::steady_clock::time_point now) {
  // Once the deadline has passed, the time left is zero, never negative.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::max(std::chrono::steady_clock::duration::zero(), deadline - now));
}

std::string_view pending_text(WaitForm form) { return form == WaitForm::Sync ? "sync" : "async"; }

std::string unanswered_text(WaitForm form, Unanswered how, std::string_view type) {
  std::string text(form_name(form));
  text += unanswered_name(how);
  text += type;
  return text;
}

bool put_still_due(std::uint64_t generation, std::uint64_t current_generation, bool table_closed) {
  return generation == current_generation && !table_closed;
}

PutFailure put_failure(WaitForm form, bool queue_full, std::string_view type) {
  // Only a failure other than a full queue logs its traceback.
  return {unanswered_text(form, queue_full ? Unanswered::QueueFull : Unanswered::PutFailed, type), !queue_full};
}

}  // namespace sensor::core::proxy
