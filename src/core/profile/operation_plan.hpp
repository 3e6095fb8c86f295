// How a profile's device operation runs, shared by its two public forms (a
// blocking method and an awaitable twin): its public name, its log lines, the
// guard it holds, what it answers at once while another call holds that
// guard, and how long the SDK loop's bridge waits for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/profile/switches.hpp"

namespace sensor::core::profile {

inline constexpr double kCommandSeconds = 10.0;
inline constexpr double kInitSeconds = 20.0;
// The connect's limit on the host stack; elsewhere the SDK's own command limit.
inline constexpr double kHostStackConnectSeconds = 25.0;
// A stop and a disconnect in one bridge call: both command limits and a margin.
inline constexpr double kStreamingDisconnectSeconds = 21.0;

inline constexpr std::string_view kBusy = "Error: Please wait for the previous operation to complete";

// What a form answers while its guard is held by another call.
enum class Refusal { None, False, Busy };

// What a form answers at once once the SDK has ended (core/sdk_end.hpp), beside
// the reason: its failure value, or its text answer; or it runs as ever.
enum class EndAnswer { Proceed, False, None, UnknownLevel, Text };

struct OperationPlan {
  std::string name;        // the public member's own name, for its log lines
  std::string entry_line;  // the debug line on entry
  std::optional<Guard> guard;
  Refusal refusal = Refusal::None;
  std::string failure_line;  // the exception line when the bridge raises ("" for none)
  double bridge_seconds = kCommandSeconds;
  EndAnswer end_answer = EndAnswer::False;
};

// "connect", or awaitable "asyncConnect"; its entry line is the name, " called: " and the MAC.
OperationPlan plain_operation(std::string_view operation, bool awaitable, std::string_view mac, double bridge_seconds);
// The start and the stop of the stream take turns on one guard.
OperationPlan stream_operation(std::string_view operation, bool awaitable, std::string_view mac);
OperationPlan init_operation(bool awaitable, std::string_view mac, std::string_view sample_count,
                             std::string_view interval);
// One setParam at a time: a second answers kBusy.
OperationPlan set_param_operation(bool awaitable, std::string_view mac, std::string_view key, std::string_view value);
OperationPlan get_param_operation(bool awaitable, std::string_view mac, std::string_view key);

// The bridge gives None when its limit ran out or the coroutine failed or was
// cancelled on the SDK loop; its own line may carry no text, so this says what ended.
std::string no_result_line(const OperationPlan& plan, std::string_view mac);
// The caller gave up; the operation may still complete on the SDK loop.
std::string cancelled_line(const OperationPlan& plan, std::string_view mac);
// A start or stop ("start", "stop") refused while a replay streams to the profile, whose records it would take.
std::string replay_refuses_line(std::string_view operation, std::string_view mac);

// Holds a guard for one call, if it has one, and lets it go however the call ends.
class GuardHold {
 public:
  GuardHold(Switches& switches, std::optional<Guard> guard) : switches_(switches), guard_(guard) {}
  GuardHold(const GuardHold&) = delete;
  GuardHold& operator=(const GuardHold&) = delete;
  // False when another call holds the guard.
  bool enter() {
    if (guard_ && !switches_.try_enter(*guard_)) return false;
    entered_ = true;
    return true;
  }
  ~GuardHold() {
    if (entered_ && guard_) switches_.leave(*guard_);
  }

 private:
  Switches& switches_;
  std::optional<Guard> guard_;
  bool entered_ = false;
};

}  // namespace sensor::core::profile
