// A sensor's connect as the worker runs it under the sensor's connect lock:
// the checks before any attempt, in their order, each refused with an answer
// of its own, and what follows the device object's connect. A failed attempt
// gives its dongle back and leaves no link open, and its failed answer comes
// after the sensor's "Disconnected".
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace sensor::core::worker {

enum class ConnectCheck {
  LoopsReady,     // the sensor's command and data loops, and the shared loop, exist
  SensorService,  // the service data names one of the sensor services
  DeviceScanned,  // a scan of this worker saw the sensor
  DongleFree,     // on the host stack, a dongle was assigned to the connection
};

// In their order: a dongle is assigned only once everything else holds.
inline constexpr std::array kConnectChecks{ConnectCheck::LoopsReady, ConnectCheck::SensorService,
                                           ConnectCheck::DeviceScanned, ConnectCheck::DongleFree};

// The failed answer's "result" when `check` does not hold.
std::string_view connect_refusal(ConnectCheck check);

// The "error" of a refusal for want of the sensor service when the connect carries no service data at all.
inline constexpr std::string_view kNoServiceData =
    "Invalid device service uuid: the connect carries no service data, which a profile takes from a scan that found "
    "the sensor";

enum class LinkOutcome {
  Up,            // connected, and its client says so: the sensor is entered
  Failed,        // the device object's connect raised: it closed what it opened itself
  NotConnected,  // it returned, but its client is not connected
  CutOff,        // cancelled (the connect limit) or interrupted
};

struct AfterLink {
  bool close_link = false;      // the device object's disconnect, bounded
  bool close_quietly = false;   // a failed or cancelled close passes silently; else a failure is logged
  bool release_dongle = false;  // the connection's dongle given back
  bool answer_failure = false;  // "Disconnected", then the failed answer
  std::string_view result{};    // that answer's "result"; empty: the failure's own text
  bool pass_on = false;         // the cut-off goes on once the rest is done
};

AfterLink after_link(LinkOutcome outcome);

// One step of the procedure, for the module to carry out.
struct ConnectAction {
  enum class Kind {
    AnswerConnected,  // a connect before this one entered the sensor: success, True
    OpenRecord,       // the sensor's reconnect record opened with this command
    Check,            // whether `check` holds: tell checked()
    Refuse,           // the failed answer `result`, for the `check` that does not hold
    MakeDevice,       // the raw queue and the device object: tell made()
    Link,             // the device object's connect: tell linked()
    CloseLink,        // the device object's disconnect, bounded; `quietly` as AfterLink says
    ReleaseDongle,    // the connection's dongle given back
    PassOn,           // the failure held (a cut-off, a device object not made) goes on
    AnswerFailed,     // "Disconnected", then the failed answer `result`; empty: the failure's own text
    Enter,            // the sensor entered, its context and data loop made, answered: tell entered()
    RollBack,         // all that Enter did undone, under the sensor's cleanup lock
    Done,             // the end: every outcome has been answered, or a failure passed on
  };
  Kind kind = Kind::Done;
  ConnectCheck check{};
  std::string_view result{};
  bool quietly = false;
};

// The connect's steps in order. The module asks next(), carries the action
// out, tells the outcome of a step that asks for one, and asks again; a
// failure of its own that it does not tell ends the procedure where it stands.
class ConnectProcedure {
 public:
  // `entered`: a connect before this one, which this one waited behind, made it.
  explicit ConnectProcedure(bool entered);

  ConnectAction next();
  void checked(bool holds);
  void made(bool made);
  void linked(LinkOutcome outcome);
  // False when entering failed: its text is the failed answer's.
  void entered(bool entered);

 private:
  void then(ConnectAction action) { steps_.push_back(action); }
  void check(std::size_t at);

  std::vector<ConnectAction> steps_;
  std::size_t at_ = 0;     // the next step to hand out
  std::size_t check_ = 0;  // the check asked last, in kConnectChecks
};

}  // namespace sensor::core::worker
