// How the worker's C++ reaches what lives on the worker object: its outbound
// lanes and its maps, and the fields of a command map.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/worker/stream_tally.hpp"
#include "host.hpp"
#include "outbound.hpp"
#include "publish.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

// A MAC as text for log lines. The GIL is held.
inline std::string text_of(py::handle mac) { return py::cast<std::string>(mac); }
// A text of the core (an answer, a state) as a str. The GIL is held.
inline py::str str_of(std::string_view text) { return py::str(text.data(), text.size()); }

// The worker's `_outbound`. The GIL is held.
std::shared_ptr<Outbound> worker_outbound(py::handle worker);

// map.get(key): None when absent; a key that cannot be hashed is absent. The GIL is held.
py::object map_get(py::handle map, py::handle key);
inline py::object map_get(py::handle map, const char* key) { return map_get(map, py::str(key)); }

// mapping.values(), which any mapping has. The GIL is held.
py::object values_of(py::handle mapping);

// One of the worker's MAC maps: a dict by construction; anything else is refused, never copied. The GIL is held.
py::dict map_of(py::handle worker, const char* name);
// map.pop(key, None) on one of those maps. The GIL is held.
py::object map_pop(const py::dict& map, py::handle key);

// cmd[name]; a command without it raises a LookupError whose text names the field. The GIL is held.
py::object required(py::handle command, const char* name);

// cmd.get(name, fallback): a field given as None stays None. The GIL is held.
py::object field_or(py::handle command, const char* name, py::object fallback);

// The sensor's command loop when it has one that is open, else None: only a text MAC has one. The GIL is held.
py::object open_command_loop(py::handle worker, py::handle mac);

// Publishes a "command_result" for `command`: its "cmd_id" and "device_mac" (None when absent), and the fields
// of `more`. The GIL is held.
void answer(Outbound& outbound, py::handle command, bool success, py::object result, Fields more = {});
// A failed "command_result" for the failure caught as `error`: its text as "result", as a handler's failure is
// answered, and as "error" what the application is told (see failure_reason). The GIL is held.
void answer_failure(Outbound& outbound, py::handle command, const py::error_already_set& error);
// The answer of a command that ended a stream (a stop, or a failure that ended it): with the stream's "stream" tag
// and the "records" it sent, so that the application waits for those still on their way. The GIL is held.
void answer_ended_stream(Outbound& outbound, py::handle command, bool success, py::object result,
                         const core::worker::StreamTally::Sent& sent, Fields more = {});

}  // namespace sensor::tarnik
