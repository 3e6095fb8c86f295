// The discoveries of scan commands as tasks of the shared loop, which a
// "stop_scan" ends at once when their caller has gone: the one-shot scan that
// its "scan_id" names, or without one every periodic scan (see
// core/worker/scan_book.hpp). The tasks are kept in `_scan_tasks` by their
// book's ticket until they end.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

namespace sensor::tarnik {

namespace py = pybind11;

// Starts the discovery of a scan command as a task of the shared loop `loop`. On the main loop; the GIL is held.
void start_scan_task(py::handle worker, const py::object& loop, bool once, std::int64_t period_ms,
                     const py::object& scan_id);
// Ends the discoveries that the "stop_scan" `command` names. On the main loop; the GIL is held.
void stop_scan_tasks(py::handle worker, const py::object& command);

// On the host stack, when a claim found no dongle free while stopped scans still hold theirs: an awaitable that ends
// once they ended (each gave its dongle back), within SCAN_STOP_TIMEOUT, after which the claim is worth another
// try. None otherwise. On the shared loop; the GIL is held.
py::object stopped_scans_ended(py::handle worker, const py::object& claimed_spec);

// asyncio.wait(futures, timeout=seconds): ends once every one of `futures` is done or the time is up, and raises
// for none of them.
py::object ended_within(py::handle futures, double seconds);

// The "scan_id" of a command, as the worker repeats it in the scan's messages: an int, or None.
py::object scan_id_field(const py::object& command);

}  // namespace sensor::tarnik
