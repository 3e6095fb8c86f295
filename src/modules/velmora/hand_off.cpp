#include "hand_off.hpp"

#include <string>

#include "context.hpp"
#include "intake_settings.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::velmora {

namespace {

constexpr const char* kDrainParameters[] = {"buf"};
constexpr glue::Signature kDrainSignature{"_drain_parsed_one", kDrainParameters, 1};

struct QueueErrors {
  PyObject* empty;
  PyObject* full;
};

const QueueErrors& queue_errors() {
  static const QueueErrors errors = [] {
    py::module_ queue = py::module_::import("queue");
    return QueueErrors{py::object(queue.attr("Empty")).release().ptr(), py::object(queue.attr("Full")).release().ptr()};
  }();  // the classes live as long as the process
  return errors;
}

py::handle lumet_class() {
  static PyObject* lumet = py::object(py::module_::import("sensor.drovik").attr("Lumet")).release().ptr();
  return lumet;
}

// The parsed data-log row of one outgoing record. A failing row is reported
// once and never costs the record itself.
void write_parsed_row(PyObject* self, std::span<const std::uint8_t> wire) {
  try {
    py::object writer = py::reinterpret_borrow<py::object>(self).attr("_write_data_log_parsed");
    py::object record = glue::call(lumet_class().attr("from_flatbuffers"),
                                   py::bytes(reinterpret_cast<const char*>(wire.data()), wire.size()));
    glue::call(writer, record);
  } catch (py::error_already_set& failure) {
    ContextState& state = state_of(self);
    if (state.parsed_row_failure_logged) return;
    state.parsed_row_failure_logged = true;
    sdklog::error(kTag, std::string("Parsed data log row failed, records are still delivered: ") + failure.what());
  }
}

bool may_offer(PyObject* self) {
  ContextState& state = state_of(self);
  return state.decoder.running().load() && state.decoder.transferring().load() && !sdk_terminated();
}

void offer_record(PyObject* self, py::handle parsed, std::span<const std::uint8_t> wire) {
  if (data_log_on(self)) write_parsed_row(self, wire);
  py::bytes item(reinterpret_cast<const char*>(wire.data()), wire.size());
  while (may_offer(self)) {
    try {
      glue::call_method(parsed, "put_nowait", item);
      return;
    } catch (py::error_already_set& failure) {
      if (!failure.matches(queue_errors().full)) {
        sdklog::error(kTag, std::string("Failed to serialize Lumet to FlatBuffers: ") +
                                py::str(failure.value()).cast<std::string>());
        return;
      }
    }
    // Only this thread takes from the queue: waiting for room would only stall it.
    if (!drain_parsed_one(self, parsed)) {
      sdklog::error(kTag, "Failed to serialize Lumet to FlatBuffers: the queue is full and gives nothing back");
      return;
    }
    state_of(self).decoder.mark_progress();
  }
}

void report_error_text(py::handle on_error, std::string_view text) {
  if (!on_error || on_error.is_none() || !py::bool_(py::reinterpret_borrow<py::object>(on_error))) return;
  try {
    glue::call(on_error, py::str(text.data(), text.size()));
  } catch (py::error_already_set&) {
    sdklog::exception(kTag, "Unexpected error");
  }
}

}  // namespace

bool drain_parsed_one(PyObject* self, py::handle parsed) {
  py::object item;
  try {
    item = glue::call_method(parsed, "get_nowait");
  } catch (py::error_already_set& failure) {
    if (failure.matches(queue_errors().empty)) return false;
    throw;
  }
  py::object record;
  try {
    const py::object pool = field(self, "_object_pool");
    record = glue::call_method(pool, "acquire_drovik");
    // Without a pool argument the samples stay in C++ until the receiver reads
    // them: a record that is only passed on (pickled to the application) never
    // makes a Python object per sample.
    record = glue::call(lumet_class().attr("from_flatbuffers_pooled"), item, record);
  } catch (py::error_already_set&) {
    sdklog::exception(kTag, "Unexpected error deserializing parsed data");
    glue::call_method(parsed, "task_done");
    return true;
  }
  const py::object callback = field(self, "_on_data_callback");
  if (!sdk_terminated() && !callback.is_none()) {
    try {
      glue::call(callback, record);
    } catch (py::error_already_set&) {
      sdklog::exception(kTag, "Unexpected error");
    }
  }
  glue::call_method(parsed, "task_done");
  return true;
}

void hand_off_burst(PyObject* self, py::handle parsed, const core::data_context::BurstOutput& output,
                    py::handle on_error) {
  using Kind = core::data_context::BurstOutput::Kind;
  for (const auto& event : output.events()) {
    if (event.kind == Kind::Record) {
      offer_record(self, parsed, output.bytes(event));
    } else {
      report_error_text(on_error, output.text(event));
    }
  }
}

py::object method_drain_parsed_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [buf] = glue::bind_arguments<1>(kDrainSignature, args, nargs, kwnames);
  return py::bool_(drain_parsed_one(self, buf));
}

}  // namespace sensor::velmora
