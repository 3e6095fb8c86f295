// What the stream watchdog concludes from one look at a data context: a
// stalled decoding (and whether to purge its backlog), an unresolved
// package-index jump that calls for a stream restart, and a link that stays
// down after a failed device command. Every limit is passed strictly: a value
// equal to its limit triggers nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::stream_watchdog {

inline constexpr double WATCHDOG_INTERVAL = 1.0;              // seconds between ticks
inline constexpr double WATCHDOG_TIMEOUT = 5.0;               // no progress for longer: a stall
inline constexpr std::size_t RAW_BUF_CLEAR_THRESHOLD = 1500;  // more queued payloads in a stall: purge
inline constexpr double ILLEGAL_JUMP_TIMEOUT = 5.0;           // an older unresolved jump: restart
inline constexpr double RECONNECT_AFTER_DISCONNECT = 3.0;     // link down for longer: reconnect
inline constexpr double RECENT_CMD_FAILURE_WINDOW = 30.0;     // a command failure younger than this counts

// A tick looks further only while the stream is on and payloads are queued.
constexpr bool gate_open(bool transferring, std::size_t raw_items) { return transferring && raw_items > 0; }

struct StallVerdict {
  bool stalled = false;
  bool purge = false;
  double elapsed = 0.0;
};
StallVerdict judge_stall(double now, double last_progress, std::size_t raw_items);

// How long an unresolved jump has lasted, when that is long enough for a restart.
std::optional<double> lasting_jump(double now, std::optional<double> jump_start);

std::string stall_warning(double elapsed, std::size_t raw_items, std::size_t concat_bytes);
std::string purge_warning(std::size_t raw_items);
std::string jump_warning(double jump_elapsed, std::string_view mac);

// One link-down episode: from the first tick that sees the link down to the
// first that sees it up again; at most one reconnect request within it. Used
// by the watchdog thread; readable from any thread.
class LinkEpisode {
 public:
  // One tick's look at the link. True when a reconnect is to be requested now;
  // the request then counts for the episode whatever its outcome.
  bool observe(bool link_up, double now, std::optional<double> last_command_failure);

  std::optional<double> down_since() const;
  bool requested() const { return requested_.load(std::memory_order_relaxed); }
  void set_down_since(std::optional<double> time);
  void set_requested(bool requested) { requested_.store(requested, std::memory_order_relaxed); }

 private:
  std::atomic<double> down_since_{kUnset};
  std::atomic<bool> requested_{false};
  static constexpr double kUnset = -std::numeric_limits<double>::infinity();  // no wall-clock time
};

}  // namespace sensor::core::stream_watchdog
