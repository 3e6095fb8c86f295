// Scanning and the dongles: the scan records made from what a discovery
// reports, the sensors a scan registers for a later connect, and the dongle
// that each scan or connection holds on the host stack.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "outbound.hpp"
#include "sensor_book.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

// A dongle for a connection of `mac`: (spec, client kwargs); (None, {}) on the
// platform stack, (None, None) when every dongle is held. A dongle the MAC
// still held is given back first. On the shared loop; the GIL is held.
std::pair<py::object, py::object> assign_dongle(py::handle worker, const py::str& mac);
// Gives back the dongle of `mac`, if it holds one. From any loop; the GIL is held.
void release_dongle(py::handle worker, const py::str& mac);
// On the host stack, when a claim found no dongle free while stopped scans still hold theirs: an awaitable that ends
// once they ended (each gave its dongle back), within SCAN_STOP_TIMEOUT, after which the claim is worth another
// try. None otherwise. On the shared loop; the GIL is held.
py::object stopped_scans_ended(py::handle worker, const py::object& claimed_spec);

// A scan's answer or failure, {"type": kind, name: value}, with the one-shot scan's "scan_id" unless it is None.
// The GIL is held.
void publish_scan_message(Outbound& outbound, const char* kind, const char* name, py::object value,
                          const py::object& scan_id);

// The coroutine of worker._do_scan_once(period_ms, scan_id) or worker._do_start_scan(period_ms) for the scan of
// `ticket` in the worker's scan book: once "stop_scan" has stopped it, it answers with what its discovery found by
// then. On the shared loop; the GIL is held.
py::object scan_coroutine(py::handle worker, bool once, std::int64_t period_ms, const py::object& scan_id,
                          ScanTasks::Ticket ticket);

void add_scanning(std::vector<std::pair<const char*, py::object>>& methods, py::module_& module);

}  // namespace sensor::tarnik
