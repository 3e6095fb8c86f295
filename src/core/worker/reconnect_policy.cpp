/*
 * Decides each step of the automatic reconnect from plain values, with no maps or threads:
 * judge_request and plan_request rule on a request from a sensor's record, attempt_start rules on
 * an attempt as it runs, ReconnectBackoff paces the attempts and loss_asks_reconnect rules on a
 * lost link. reconnect_log gives each event its line.
 */
#include "reconnect_policy.hpp"

#include <algorithm>
#include <cmath>

namespace sensor::core::worker {

namespace {
constexpr int kMostDoublings = 64;  // a first wait of 0 never reaches the ceiling
}  // namespace

RequestVerdict judge_request(bool has_record, bool normal_disconnect, bool pending, long long attempts,
                             long long most_attempts) {
  // The checks run in this order, so a record marked by a user's disconnect is Ignored even while
  // an attempt is pending.
  if (!has_record || normal_disconnect) return RequestVerdict::Ignored;
  if (pending) return RequestVerdict::Pending;
  // With most_attempts 3, attempts 2 is Taken (as attempt 3) and attempts 3 is Exhausted; a limit
  // of 0 or less makes every request on an unmarked, idle record Exhausted.
  if (attempts >= most_attempts) return RequestVerdict::Exhausted;
  return RequestVerdict::Taken;
}

RequestPlan plan_request(const std::optional<ReconnectRecord>& record, long long most_attempts) {
  const ReconnectRecord held = record.value_or(ReconnectRecord{});
  const RequestVerdict verdict =
      judge_request(record.has_value(), held.normal_disconnect, held.pending, held.attempts, most_attempts);
  // Only a Taken plan carries a number; every other verdict carries 0.
  return {verdict, verdict == RequestVerdict::Taken ? held.attempts + 1 : 0};
}

AttemptStart attempt_start(bool has_record, bool normal_disconnect, bool connected) {
  if (!has_record || normal_disconnect) return AttemptStart::Dropped;
  return connected ? AttemptStart::Connected : AttemptStart::Connect;
}

void ReconnectBackoff::link_up(Clock::time_point now) { up_since_ = now; }

void ReconnectBackoff::link_lost(Clock::time_point now, Seconds stable) {
  // A loss with no link_up before it, or after a link shorter than `stable`, keeps the doublings,
  // so the next wait goes on growing.
  if (up_since_ && now - *up_since_ >= stable) doublings_ = 0;
  up_since_.reset();
}

ReconnectBackoff::Seconds ReconnectBackoff::next_wait(Seconds first, Seconds ceiling) {
  const double first_s = std::max(0.0, first.count());
  const double ceiling_s = std::max(first_s, ceiling.count());
  // With first 1 s and ceiling 8 s the waits run 1, 2, 4, 8, 8 s: at 8 s the check below fails and
  // doublings_ stays 3. A negative first counts as 0, and a ceiling below first is raised to it.
  const double wait = std::min(ceiling_s, std::ldexp(first_s, doublings_));
  // Past the ceiling the count stops growing: the wait stays there.
  if (std::ldexp(first_s, doublings_) < ceiling_s && doublings_ < kMostDoublings) ++doublings_;
  return Seconds(wait);
}

bool loss_asks_reconnect(std::optional<double> failure_seconds, double now_seconds, double window) {
  if (!failure_seconds || !std::isfinite(*failure_seconds) || !std::isfinite(now_seconds)) return false;
  // A failure at 100 s, now 103 s and a window of 5 give 3 < 5: true. A missing or non-finite time
  // gives false.
  return now_seconds - *failure_seconds < window;
}

std::string reconnect_log(ReconnectEvent event, std::string_view mac, std::string_view detail) {
  const std::string name(mac), text(detail);
  switch (event) {
    case ReconnectEvent::Exhausted: return "Max reconnect attempts reached for " + name;
    case ReconnectEvent::Scheduled: return "Scheduling reconnect attempt " + text + " for " + name;
    case ReconnectEvent::NoMainLoop: return "Main event loop not available, cannot reconnect " + name;
    case ReconnectEvent::ScheduleFailed: return "Failed to schedule reconnect for " + name + ": " + text;
    case ReconnectEvent::Attempting: return "Reconnecting " + name + ", attempt " + text;
    case ReconnectEvent::AttemptFailed: return "Reconnect attempt failed for " + name + ": " + text;
    case ReconnectEvent::AfterCommandFailure:
      return "Device disconnected after command failure, scheduling reconnect for " + name;
  }
  // Reached only for a value outside the listed events: an empty line.
  return {};
}

}  // namespace sensor::core::worker
