/*
 * Pure decisions of the watchdog tick, each a strict comparison against a limit in the header,
 * plus the warning texts built from their results. LinkEpisode holds the only state carried from
 * tick to tick, in two relaxed atomics that other threads may read.
 */
#include "watchdog_rules.hpp"

#include "core/seconds_text.hpp"

namespace sensor::core::stream_watchdog {

StallVerdict judge_stall(double now, double last_progress, std::size_t raw_items) {
  StallVerdict verdict;
  verdict.elapsed = now - last_progress;
  // Example: last progress at 10.0 and now at 15.0 give an elapsed 5.0, which is not above
  // WATCHDOG_TIMEOUT, so there is no stall; at 15.1 there is one.
  verdict.stalled = verdict.elapsed > WATCHDOG_TIMEOUT;
  // A purge is proposed only together with a stall, and only above 1500 queued payloads; exactly
  // 1500 keeps them.
  verdict.purge = verdict.stalled && raw_items > RAW_BUF_CLEAR_THRESHOLD;
  return verdict;
}

std::optional<double> lasting_jump(double now, std::optional<double> jump_start) {
  if (!jump_start) return std::nullopt;
  const double elapsed = now - *jump_start;
  // Written as a negation, so a NaN elapsed also gives no restart.
  if (!(elapsed > ILLEGAL_JUMP_TIMEOUT)) return std::nullopt;
  return elapsed;
}

std::string stall_warning(double elapsed, std::size_t raw_items, std::size_t concat_bytes) {
  return "Data parsing appears stalled: no progress for " + seconds_text(elapsed) +
         "s, raw_buf=" + std::to_string(raw_items) + ", concat_buf=" + std::to_string(concat_bytes);
}

std::string purge_warning(std::size_t raw_items) {
  return "Raw buffer too large (" + std::to_string(raw_items) + "), clearing to protect memory";
}

std::string jump_warning(double jump_elapsed, std::string_view mac) {
  return "Illegal jump persisted for " + seconds_text(jump_elapsed) + "s, restarting stream for " + std::string(mac);
}

bool LinkEpisode::observe(bool link_up, double now, std::optional<double> last_command_failure) {
  if (link_up) {
    set_down_since(std::nullopt);
    set_requested(false);
    return false;
  }
  // The first down tick starts the episode; later ones keep that start, so down_for grows from
  // tick to tick.
  if (!down_since()) set_down_since(now);
  const double down_for = now - *down_since();
  const bool recent_failure = last_command_failure && now - *last_command_failure < RECENT_CMD_FAILURE_WINDOW;
  // All three must hold: down for more than 3 s, a command failure under 30 s old, and no request
  // yet in this episode. Example: down since 100, now 103.5 and a failure at 90 give 3.5 > 3 and
  // 13.5 < 30, so a request is made.
  if (!(down_for > RECONNECT_AFTER_DISCONNECT) || !recent_failure || requested()) return false;
  set_requested(true);
  return true;
}

std::optional<double> LinkEpisode::down_since() const {
  const double since = down_since_.load(std::memory_order_relaxed);
  // The sentinel maps back to nullopt, so callers never see it.
  if (since == kUnset) return std::nullopt;
  return since;
}

void LinkEpisode::set_down_since(std::optional<double> time) {
  down_since_.store(time ? *time : kUnset, std::memory_order_relaxed);
}

}  // namespace sensor::core::stream_watchdog
