// The order in which the worker takes a sensor apart: after a user's
// disconnect, after a link loss (or at shutdown), and when a connect fails
// once its link is up. The order is what keeps each step from waiting on one
// already done: the stream is stopped while the data task still drains the
// raw queue, the queue is emptied before the context closes, and the sensor
// leaves the maps before it is reported "Disconnected".
#pragma once

#include <span>

namespace sensor::core::worker {

enum class TeardownStep {
  MarkUserDisconnect,  // the reconnect record marked, its pending attempt cancelled
  CancelBattery,       // the battery poller cancelled
  StopStream,          // the context's stream stopped, bounded (while it streams)
  CancelDataTask,      // the data loop's task cancelled
  CloseLink,           // the device object's disconnect, bounded
  DrainRaw,            // what is left in the raw queue dropped
  CloseContext,        // the data context closed and forgotten
  ForgetSensor,        // out of the connected maps; its state "Disconnected"
  ReleaseDongle,       // its dongle given back
  ForgetReconnect,     // the reconnect record dropped
};

enum class Teardown {
  UserDisconnect,   // the application's "disconnect": stream, link and record go too
  LinkLoss,         // the link went, or the worker shuts down: the link is left alone, the record kept
  ConnectRollback,  // a connect that failed with its link up: all of it undone, the record kept
};

// The steps of `kind`, in order.
std::span<const TeardownStep> teardown_steps(Teardown kind);

// Whether `step` acts only on a link the teardown holds (a device object that
// is connected and the cleanup's own): without one it is passed over.
bool needs_link(TeardownStep step);

}  // namespace sensor::core::worker
