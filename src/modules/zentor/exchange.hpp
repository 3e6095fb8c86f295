// One command's round trip, on the shared loop, whichever loop asks for it.
//
// The shared loop owns the BLE client. A caller on another loop gets the
// exchange run there (run_coroutine_threadsafe) and awaits it through
// wrap_future, so that cancelling the caller cancels the exchange, for as long
// as the shared loop runs (a stopped loop would never finish it). Exchanges
// of one Zentor queue on an asyncio.Lock (first come, first served): one
// request is outstanding at a time, and a command that ends without its
// response (time-out, failed write, cancellation) leaves nothing pending.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>

#include "core/device_protocol/messages.hpp"
#include "pyglue/coroutine.hpp"
#include "zentor_state.hpp"

namespace sensor::zentor {

namespace dp = core::device_protocol;

using Encoder = std::function<dp::Request(std::uint8_t seq)>;

// An awaitable for the caller's loop giving the reply (status, data bytes).
py::object command_reply(const StatePtr& state, dp::Op op, Encoder encode);

// `coroutine` made awaitable from the calling loop: itself on the shared loop,
// else run there. Raises ZentorLinkError when the shared loop does not run, or
// stops before the coroutine ends; `on_stopped` runs first then.
py::object on_shared_loop(ZentorState& state, py::object coroutine, std::function<void()> on_stopped = {});

// The typed response of a reply; ZentorProtocolError, with the failure time set, when it breaks the layout.
dp::Response decode_reply(ZentorState& state, dp::Op op, const py::object& reply);

// ZentorStatusError "<OP> failed: <STATUS>", with the failure time set.
[[noreturn]] void raise_status(ZentorState& state, dp::Op op, dp::Status status);

// A cancellation that reached the running task without its cancel() being
// asked for: the stack cancelled its own wait (bumble does for a request that
// the link's end leaves unanswered). Call it where the error is caught.
bool cancelled_by_the_stack(py::error_already_set& error);

// Awaits `awaitable` for at most `seconds`; then ZentorTimeoutError "<what> timed out after <limit> s",
// `limit` being the whole time allowed when `seconds` is what was left of it.
glue::Coro bounded(py::object awaitable, double seconds, std::string what, double limit = -1.0);

}  // namespace sensor::zentor
