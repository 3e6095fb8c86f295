/*
 * Registers "_do_replay_bin" as a worker command method that refuses every replay: it requires
 * "device_mac", then answers False with a fixed error text.
 */
#include "handler_slots.hpp"

#include "methods.hpp"
#include "pyglue/coroutine.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

glue::Coro replay_slot(py::object self, py::object command) {
  required(command, "device_mac");
  answer(*worker_outbound(self), command, false, py::str("Error: replay is not available"));
  co_return py::none();
}

constexpr const char* kCommandParameters[] = {"self", "cmd"};
// The signature gives the method its name and its two parameters, self and cmd.
constexpr glue::Signature kReplaySignature{"_do_replay_bin", kCommandParameters, 2};

}  // namespace

void add_handler_slots(Methods& methods, py::module_& module) {
  add_command_method<kReplaySignature, replay_slot>(methods, module,
                                                    "Replays a recording; until replay is built, a refusal.");
}

}  // namespace sensor::tarnik
