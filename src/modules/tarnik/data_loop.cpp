#include "data_loop.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "host.hpp"
#include "publish.hpp"
#include "record_message.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/sdk_log.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

constexpr std::int64_t kParsedQueueSize = 2000;  // the records a context decoded ahead of the lane

void put(py::dict& message, glue::Name& key, py::handle value) {
  if (PyDict_SetItem(message.ptr(), key.get().ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// {"type": "drovik", "device_mac", "data", then "stream" with the stream's tag when it has one}.
void publish_record(Outbound& outbound, py::handle mac, py::handle record, std::optional<std::uint64_t> tag,
                    const std::function<bool()>& ended) {
  namespace names = record_message;
  py::dict message;
  put(message, names::type, names::kind.get());
  put(message, names::mac, mac);
  put(message, names::data, record);
  if (tag) put(message, names::stream, py::int_(*tag));
  outbound.publish(names::kind.get(), std::move(message), ended);
}

}  // namespace

glue::Coro serve_context(std::shared_ptr<Outbound> outbound, py::str mac, py::object context,
                         std::function<bool()> still_serving, std::shared_ptr<core::worker::StreamTally> tally) {
  if (context.is_none()) co_return py::none();
  const py::object parsed = glue::call(glue::import_module("sensor.velmora").attr("BytesQueue"), kParsedQueueSize);
  // A record that waits for room in the records lane stops waiting once its context is closed: the stream is
  // over, and its data loop, which would otherwise wait for a reader that may never come, ends. So it does once
  // the stream's end gave up on the records still to come, which are dropped from then on.
  const std::function<bool()> ended = [context, tally] {
    if (tally->dropping()) return true;
    try {
      return !glue::truth(glue::get_attribute(context, "_is_running"));
    } catch (py::error_already_set& error) {
      glue::log_or_rethrow(error, kTag, glue::kUnexpectedError);
      return true;
    }
  };
  const py::object on_data = py::cpp_function([outbound, mac, tally, ended](py::object record) {
    if (tally->dropping()) {
      tally->note_dropped();
      return;
    }
    publish_record(*outbound, mac, record, tally->note_sent(), ended);
  });
  const py::object on_error = py::cpp_function([outbound, mac](py::object message) {
    publish_message(*outbound, "error", {{"device_mac", mac}, {"message", std::move(message)}});
  });
  // The thread that takes the notifications decodes them as they arrive while the records lane has room, which
  // saves waking this loop for each.
  context.attr("_decode_on_arrival") = py::cpp_function([weak = std::weak_ptr<Outbound>(outbound)] {
    const std::shared_ptr<Outbound> alive = weak.lock();
    return alive && alive->room_on_arrival();
  });
  while (!outbound->exit_requested() && still_serving()) {
    const bool universal = glue::truth(glue::get_attribute(context, "isUniversalStream"));
    try {
      co_await glue::call_method(context, universal ? "_processUniversalData" : "_process_data", parsed, on_data,
                                 on_error);
      break;
    } catch (py::error_already_set& error) {
      if (error.matches(host().cancelled_error)) {
        sdklog::info(kTag, "Data loop cancelled: " + text_of(mac));
        co_return py::none();
      }
      glue::log_or_rethrow(error, kTag, "Error in data loop, restarting: " + text_of(mac));
    }
    co_await glue::call(host().sleep, setting("DATA_LOOP_RESTART_PAUSE"));
  }
  co_return py::none();
}

}  // namespace sensor::tarnik
