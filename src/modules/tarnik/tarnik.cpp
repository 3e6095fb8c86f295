// sensor.tarnik: the BLE worker process Tarnik, its constants, the message
// lanes of its commands and results and the records pipe on which its records
// reach the application, and the parts that tests use on their own (the
// outbound lanes, the cleanup lock).
#include <pybind11/pybind11.h>

#include "cleanup_lock.hpp"
#include "host.hpp"
#include "message_lane.hpp"
#include "outbound.hpp"
#include "process_class.hpp"
#include "record_pipe.hpp"
#include "pyglue/runtime.hpp"

namespace py = pybind11;

PYBIND11_MODULE(tarnik, module) {
  sensor::glue::initialize();
  module.doc() =
      "The BLE worker process: start-up and shutdown, loop threads, commands, outbound messages, scanning, "
      "dongles, connect, link loss, reconnect and disconnect, and a sensor's device commands.";
  module.attr("_TAG") = sensor::tarnik::kTag;
  module.attr("SERVICE_GUID") = "0000ffd0-0000-1000-8000-00805f9b34fb";
  module.attr("RFSTAR_SERVICE_GUID") = "00001812-0000-1000-8000-00805f9b34fb";
  module.attr("TAV_CMD_NOTIFY_CHAR_UUID") = "f000ffe1-0451-4000-b000-000000000000";
  module.attr("TAV_DATA_NOTIFY_CHAR_UUID") = "f000ffe2-0451-4000-b000-000000000000";
  module.attr("RFSTAR_CMD_UUID") = "00000002-0000-1000-8000-00805f9b34fb";
  module.attr("RFSTAR_DATA_UUID") = "00000003-0000-1000-8000-00805f9b34fb";
  module.attr("_MAX_RECONNECT_ATTEMPTS") = 5;
  module.attr("_RECONNECT_DELAY_SECONDS") = 1.0;
  // Seconds, read at each use so that a test can shorten them in a worker it starts.
  module.attr("COMMAND_TIMEOUT") = 25.0;         // a device command's limit
  module.attr("CLEANUP_TIMEOUT") = 3.0;          // the sensors' cleanups at shutdown, together
  module.attr("LOOP_JOIN_TIMEOUT") = 2.0;        // a stopped loop thread's join
  module.attr("LOOP_CLOSE_TIMEOUT") = 1.0;       // the main loop's last tasks, and its executor
  module.attr("PUBLISHER_STOP_TIMEOUT") = 2.0;   // the movers' drain at shutdown
  module.attr("FLUSH_TIMEOUT") = 1.0;            // what is left after them
  module.attr("IMPORTANT_PUT_TIMEOUT") = 2.0;    // an important message's wait for a full result queue
  module.attr("FULL_RETRY_PAUSE") = 0.01;        // the pause after it before the next try
  module.attr("TRANSPORT_CLOSE_TIMEOUT") = 3.0;  // a host-stack transport's close
  module.attr("SHUTDOWN_TIMEOUT") = 3.5;         // all of the shutdown, from the stop flag on
  module.attr("PARENT_CHECK_INTERVAL") = 0.5;    // how often an idle worker looks for its parent
  module.attr("CONNECT_TIMEOUT") = 25.0;         // a connect procedure's limit
  module.attr("STOP_STREAM_TIMEOUT") = 5.0;      // a disconnect's stop of the sensor's stream
  module.attr("LINK_CLOSE_TIMEOUT") = 3.0;       // a disconnect's, or an undone connect's, close of the link
  module.attr("DATA_LOOP_RESTART_PAUSE") = 0.5;  // a failed data loop's pause before it starts again
  module.attr("REPLAY_DRAIN_TIMEOUT") = 30.0;    // how long a replay's end waits for its last records while none moves
  module.attr("SCAN_SLACK_TIMEOUT") = 10.0;      // a discovery's time beyond its period (opening, stopping)
  module.attr("SCAN_STOP_TIMEOUT") = 3.0;        // a stopped or overrun discovery's stop of its scanner
  // The automatic reconnect: a link lost within RECENT_FAILURE_WINDOW of a failed command, and down for
  // LINK_DOWN_BEFORE_RECONNECT, is tried again after the sensor's backoff: _RECONNECT_DELAY_SECONDS,
  // doubled after each attempt up to RECONNECT_BACKOFF_LIMIT, and back to the first once a link has
  // held for RECONNECT_STABLE_LINK.
  module.attr("LINK_DOWN_BEFORE_RECONNECT") = 3.0;
  module.attr("RECENT_FAILURE_WINDOW") = 30.0;
  module.attr("RECONNECT_BACKOFF_LIMIT") = 30.0;
  module.attr("RECONNECT_STABLE_LINK") = 60.0;
  sensor::tarnik::take_host(module);
  sensor::tarnik::add_message_lane_type(module);
  sensor::tarnik::add_record_pipe_type(module);
  sensor::tarnik::add_outbound_type(module);
  sensor::tarnik::add_cleanup_lock_type(module);
  sensor::tarnik::add_process_class(module);
}
