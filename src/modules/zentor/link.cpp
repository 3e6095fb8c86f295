#include "link.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "c_api.hpp"
#include "core/device_protocol/hello.hpp"
#include "errors.hpp"
#include "exchange.hpp"
#include "notifications.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/sdk_log.hpp"
#include "recording.hpp"

namespace sensor::zentor {

namespace {

constinit glue::Imported g_sleep{"asyncio", "sleep"};

py::object find_characteristic(ZentorState& state, const py::object& uuid) {
  const py::object normalised = glue::call(glue::import_module("bleak.uuids").attr("normalize_uuid_str"), uuid);
  py::object found = glue::call_method(state.client.attr("services"), "get_characteristic", normalised);
  if (found.is_none()) {
    glue::raise_error(error_class(ErrorKind::Link), "characteristic " + normalised.cast<std::string>() + " not found");
  }
  return found;
}

std::string address_of(const py::object& device) {
  py::object address = py::hasattr(device, "address") ? device.attr("address") : device;
  return py::str(address).cast<std::string>();
}

// Ends a link that this side gives up: bounded, errors kept for the caller.
glue::Coro close_link(StatePtr held, const char* reason) {
  ZentorState& state = *held;
  state.link.mark_user_ending();
  const py::object client = state.client;
  end_link(state, client, reason);
  std::optional<std::string> failure;
  if (!client.is_none()) {
    try {
      co_await bounded(glue::call_method(client, "disconnect"), module_seconds("DISCONNECT_TIMEOUT"), "disconnect");
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_Exception)) throw;
      failure = py::str(error.value()).cast<std::string>();
    }
  }
  co_return failure ? py::object(py::str(*failure)) : py::object(py::none());
}

glue::Coro connect_steps(StatePtr held, py::object on_disconnect, py::object raw_queue) {
  ZentorState& state = *held;
  if (!state.client.is_none())
    glue::raise_error(error_class(ErrorKind::Link), "already connected once; make a new Zentor");
  state.on_disconnect = on_disconnect;
  set_raw_target(state, raw_queue);
  state.hub = glue::LoopHub::of(state.zentor_loop);
  const double timeout = module_seconds("CONNECT_TIMEOUT");

  py::dict keywords;
  for (auto item : py::reinterpret_borrow<py::dict>(state.client_kwargs)) keywords[item.first] = item.second;
  keywords["disconnected_callback"] = make_disconnected_callback(held);
  keywords["timeout"] = timeout;
  state.client = glue::call_with_keywords(glue::import_module("bleak").attr("BleakClient"),
                                          py::make_tuple(state.device), keywords);

  std::exception_ptr failure;
  bool lost_to_the_stack = false;
  try {
    co_await bounded(glue::call_method(state.client, "connect"), timeout, "connect");
    // An end reported while connect() returned leaves the link ended.
    if (!state.link.come_up()) glue::raise_error(error_class(ErrorKind::Link), "link lost");
    state.cmd_char = find_characteristic(state, state.cmd_uuid);
    state.data_char = find_characteristic(state, state.data_uuid);
    const py::list properties = state.cmd_char.attr("properties");
    state.write_with_response = properties.contains(py::str("write"));

    const double step_timeout = module_seconds("COMMAND_TIMEOUT");
    const py::object hello_bytes =
        co_await bounded(glue::call_method(state.client, "read_gatt_char", state.cmd_char), step_timeout, "hello read");
    const std::string hello_text = bytes_of(hello_bytes).cast<std::string>();
    try {
      const auto hello = core::device_protocol::parse_hello(
          {reinterpret_cast<const std::uint8_t*>(hello_text.data()), hello_text.size()});
      state.mac = hello.mac_text();
      state.universal.store(hello.universal_stream);
    } catch (const core::device_protocol::ProtocolError& error) {
      glue::raise_error(error_class(ErrorKind::Protocol), error.what());
    }

    open_recording(held, address_of(state.device));
    co_await bounded(glue::call_method(state.client, "start_notify", state.cmd_char, make_command_callback(held)),
                     step_timeout, "subscription");
    co_await bounded(glue::call_method(state.client, "start_notify", state.data_char, make_data_callback(held)),
                     step_timeout, "subscription");
    // An end the stack reported while the last step ended is still on its way to this loop: one turn lets it in.
    co_await glue::call(g_sleep.get(), 0);
    // An end that came meanwhile is reported here, as the failure of connect; from now on
    // end_link reports it through on_disconnect.
    if (!state.link.establish()) glue::raise_error(error_class(ErrorKind::Link), "link lost");
  } catch (py::error_already_set& error) {
    failure = std::current_exception();  // a cancellation too: the cleanup runs before it goes on
    // A step that the stack itself cancelled, as bumble does when the link ends, failed for want of the link.
    lost_to_the_stack = cancelled_by_the_stack(error);
  }
  if (failure) {
    // Nothing of the half-made link stays: bounded disconnect, recording closed.
    const py::object cleanup = co_await close_link(held, "link lost");
    if (!cleanup.is_none()) sdklog::warning(kTag, "Cleanup after a failed connect: " + cleanup.cast<std::string>());
    if (lost_to_the_stack) glue::raise_error(error_class(ErrorKind::Link), "link lost");
    std::rethrow_exception(failure);
  }
  sdklog::info(kTag, "Connected to " + state.mac + (state.universal.load() ? " (universal stream)" : ""));
  co_return py::none();
}

glue::Coro disconnect_steps(StatePtr held) {
  ZentorState& state = *held;
  if (state.link.user_ending() && !state.link.up()) {
    state.close_recorder();
    co_return py::none();
  }
  const py::object failure = co_await close_link(held, "disconnected");
  if (!failure.is_none()) glue::raise_error(error_class(ErrorKind::Link), failure.cast<std::string>());
  co_return py::none();
}

}  // namespace

void set_raw_target(ZentorState& state, const py::object& raw_queue) {
  glue::DataPathQueuePtr target;
  if (!raw_queue.is_none()) {
    glue::get_attribute(raw_queue, "put_nowait");  // a queue without one is refused here, not per notification
    const DataPathQueueChooser choose = registered_data_path_queue();
    target = choose != nullptr ? choose(raw_queue) : glue::python_queue(raw_queue, nullptr);
  }
  // Set before the old one goes: a release may run Python code, and a notification with it.
  std::swap(state.raw, target);
}

namespace {

// The hop is decided when the caller's loop runs the coroutine, not when it is made.
glue::Coro connect_on_shared_loop(StatePtr state, py::object on_disconnect, py::object raw_queue) {
  co_return co_await on_shared_loop(
      *state, connect_steps(state, std::move(on_disconnect), std::move(raw_queue)).named("Zentor.connect").to_python());
}

glue::Coro disconnect_on_shared_loop(StatePtr state) {
  co_return co_await on_shared_loop(*state, disconnect_steps(state).named("Zentor.disconnect").to_python());
}

}  // namespace

py::object connect_link(const StatePtr& state, py::object on_disconnect, py::object raw_queue) {
  return connect_on_shared_loop(state, std::move(on_disconnect), std::move(raw_queue))
      .named("Zentor.connect")
      .to_python();
}

py::object disconnect_link(const StatePtr& state) {
  return disconnect_on_shared_loop(state).named("Zentor.disconnect").to_python();
}

}  // namespace sensor::zentor
