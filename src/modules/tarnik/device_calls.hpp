// The calls that the worker makes on a sensor's device object and data context,
// and on the host-stack backend's dongles, each written once. The awaitables
// are awaited by the caller. The GIL is held. A data context's and a raw
// queue's calls go through sensor.velmora's table (velmora_api.hpp).
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::tarnik {

namespace py = pybind11;

// context.hasInit()
bool context_initialised(py::handle context);
// context.start_streaming() or context.stop_streaming(): an awaitable.
py::object turn_stream(py::handle context, bool on);
// context._switch_for_user(start): the user's start or stop, an awaitable.
py::object switch_for_user(py::handle context, bool start);
// context._restart_with_switches(resubscribe): an awaitable.
py::object restart_with_switches(py::handle context, bool resubscribe);

// A replay's calls on its context: the first value of `config` that decoding cannot honour (or None), the
// configuration loaded, its streams begun (at most `budget` records, None: no bound) and ended, and the drain of
// its intake: a ticket, whether the intake has handed on all it held when the ticket was asked, and why no
// package of a configured data type fitted its layout (or None).
py::object replay_config_fault(py::handle context, py::handle config);
void load_replay_config(py::handle context, py::handle config);
void begin_replayed_stream(py::handle context, py::handle budget, py::handle switches);
void end_replayed_stream(py::handle context);
py::object ask_intake_drain(py::handle context);
bool intake_drained(py::handle context, py::handle ticket);
py::object unfit_layout(py::handle context);
// raw.qsize()
py::object queued_payloads(py::handle raw);

// The device object's battery read, link close, mode and app control: awaitables.
py::object battery_level(py::handle zentor);
py::object close_link(py::handle zentor);
py::object set_mode(py::handle zentor, py::handle mode);
py::object set_app_control(py::handle zentor, py::handle open, py::handle close, py::handle stop);

// backend.allocate(): a dongle's spec, or None when every dongle is held.
py::object allocate_dongle(py::handle backend);
void release_dongle_spec(py::handle backend, py::handle spec);
// The keyword arguments that put a scanner or a client on the dongle of `spec`.
enum class DongleUse { Scan, Connection };
py::object dongle_kwargs(py::handle backend, py::handle spec, DongleUse use);

}  // namespace sensor::tarnik
