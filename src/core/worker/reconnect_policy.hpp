// The automatic reconnect's decisions, apart from the worker's maps and loops:
// whether a request is taken, how long the attempt waits, and whether a link
// loss asks for one at all.
//
// A request is taken while the sensor has a reconnect record that no user
// disconnect has marked, no attempt is pending and fewer than the most
// attempts were taken since its last connect procedure. The wait before an
// attempt backs off per sensor (the first wait, doubled after each attempt, at
// most a ceiling) and starts again from the first once a link has held for a
// while, so that a flapping sensor cannot storm.
//
// A link that has stayed down for a while asks for a reconnect when a command
// failed shortly before: the rule by which a sensor's stream watchdog asks,
// applied by the worker once the link has been down that long, since the loss
// closes the watchdog with the sensor's data context.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace sensor::core::worker {

enum class RequestVerdict {
  Ignored,    // no record, or the user disconnected: nothing
  Pending,    // an attempt is pending or running: not counted
  Exhausted,  // the most attempts were taken: logged, nothing scheduled
  Taken,      // counted, and an attempt is scheduled
};

RequestVerdict judge_request(bool has_record, bool normal_disconnect, bool pending, long long attempts,
                             long long most_attempts);

// A sensor's reconnect record (`_reconnect_info[mac]`) as a request reads it; the map stays its view.
struct ReconnectRecord {
  long long attempts = 0;
  bool pending = false;            // an attempt is scheduled or running
  bool normal_disconnect = false;  // a user's disconnect marked it
};

// What a request does with the sensor's record (none: it has none).
struct RequestPlan {
  RequestVerdict verdict = RequestVerdict::Ignored;
  long long attempt = 0;  // Taken: the attempt's number, which becomes the record's "attempts"
};
RequestPlan plan_request(const std::optional<ReconnectRecord>& record, long long most_attempts);

// What a scheduled attempt does once it runs.
enum class AttemptStart {
  Dropped,    // no record, or a user's disconnect marked it: nothing
  Connected,  // a connect before it entered the sensor: the attempt only ends
  Connect,    // the sensor's last connect command again
};
AttemptStart attempt_start(bool has_record, bool normal_disconnect, bool connected);

class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::duration<double>;

  // The link came up at `now`.
  void link_up(Clock::time_point now);
  // The link went at `now`; one that held for `stable` or longer ends the backoff.
  void link_lost(Clock::time_point now, Seconds stable);
  // The wait before the next attempt: `first` doubled once per attempt since the
  // backoff began, at most `ceiling`. The attempt after it waits twice as long.
  Seconds next_wait(Seconds first, Seconds ceiling);
  int doublings() const noexcept { return doublings_; }

 private:
  std::optional<Clock::time_point> up_since_;
  int doublings_ = 0;
};

// Whether a link still down at `now_seconds` (wall clock) asks for a reconnect:
// the last failed command at `failure_seconds` (none: never) lies less than
// `window` back. A failure stamped after now (the clock stepped back) counts
// as recent.
bool loss_asks_reconnect(std::optional<double> failure_seconds, double now_seconds, double window);

enum class ReconnectEvent {
  Exhausted,            // a request past the most attempts
  Scheduled,            // a request taken; `detail`: the attempt's number
  NoMainLoop,           // taken, but the main loop is gone
  ScheduleFailed,       // taken, but its attempt could not be scheduled; `detail`: the failure
  Attempting,           // an attempt starts; `detail`: its number
  AttemptFailed,        // an attempt failed; `detail`: the failure
  AfterCommandFailure,  // a link still down shortly after a failed command asks for one
};
// The reconnect's log line for the sensor `mac`.
std::string reconnect_log(ReconnectEvent event, std::string_view mac, std::string_view detail = {});

}  // namespace sensor::core::worker
