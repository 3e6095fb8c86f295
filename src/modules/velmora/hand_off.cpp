#include "hand_off.hpp"

#include <string>

#include "bytes_queue.hpp"
#include "context.hpp"
#include "data_log.hpp"
#include "core/records/lumet_wire.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "intake_settings.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/queue_waits.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::velmora {

namespace {

constexpr const char* kDrainParameters[] = {"buf"};
constexpr glue::Signature kDrainSignature{"_drain_parsed_one", kDrainParameters, 1};

py::handle lumet_class() {
  static PyObject* lumet = py::object(py::module_::import("sensor.drovik").attr("Lumet")).release().ptr();
  return lumet;
}

// The parsed data-log row of one outgoing record, from its values before
// serialisation (the wire table narrows them); a record the decoding did not
// keep (the switch went on meanwhile) comes back from its wire table. A failing
// row is reported once and never costs the record itself.
void write_parsed_row(PyObject* self, std::span<const std::uint8_t> wire, const LumetRecord* kept) {
  try {
    LumetRecord decoded;
    if (kept == nullptr) {
      core::records::decode_lumet(wire, decoded);
      kept = &decoded;
    }
    if (writes_own_parsed_rows(self)) return write_parsed_row_of(self, *kept);
    py::object writer = py::reinterpret_borrow<py::object>(self).attr("_write_data_log_parsed");
    const drovik::DrovikApi& api = drovik::drovik_api();
    py::object record = py::reinterpret_steal<py::object>(api.new_lumet());
    if (!record) throw py::error_already_set();
    LumetRecord copy = *kept;
    if (api.adopt_record(record.ptr(), &copy) < 0) throw py::error_already_set();
    glue::call(writer, record);
  } catch (const std::exception& failure) {  // a Python error included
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

// put_nowait of one serialised record: true when queued, false when the queue is full.
bool try_put(py::handle parsed, std::span<const std::uint8_t> wire) {
  if (BytesQueue* bytes = bytes_queue_of(parsed)) {
    BytesQueue::Bytes item(wire.begin(), wire.end());
    return bytes->try_put(item);
  }
  try {
    glue::call_method(parsed, "put_nowait", py::bytes(reinterpret_cast<const char*>(wire.data()), wire.size()));
    return true;
  } catch (py::error_already_set& failure) {
    if (failure.matches(glue::queue_full_error())) return false;
    throw;
  }
}

// get_nowait on a queue of another kind: the oldest item, or a null object when it is empty.
py::object try_take(py::handle parsed) {
  try {
    return glue::call_method(parsed, "get_nowait");
  } catch (py::error_already_set& failure) {
    if (failure.matches(glue::queue_empty_error())) return py::object();
    throw;
  }
}

void mark_done(py::handle parsed) {
  if (BytesQueue* bytes = bytes_queue_of(parsed)) {
    bytes->mark_done();
    return;
  }
  glue::call_method(parsed, "task_done");
}

void offer_record(PyObject* self, py::handle parsed, std::span<const std::uint8_t> wire, const LumetRecord* kept) {
  if (data_log_on(self)) write_parsed_row(self, wire, kept);
  while (may_offer(self)) {
    try {
      if (try_put(parsed, wire)) return;
    } catch (py::error_already_set& failure) {
      sdklog::error(kTag, std::string("Failed to serialize Lumet to FlatBuffers: ") +
                              py::str(failure.value()).cast<std::string>());
      return;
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

// A record rebuilt from a BytesQueue item: the wire table decoded without the
// GIL, then moved into the pooled record, as from_flatbuffers_pooled does.
void rebuild_from_wire(py::handle record, const BytesQueue::Bytes& wire) {
  LumetRecord decoded;
  glue::without_gil([&] { core::records::decode_lumet(wire, decoded); });
  if (!core::records::is_data_type(decoded.data_type)) {
    throw py::value_error(std::to_string(decoded.data_type) + " is not a valid DataType");
  }
  if (drovik::drovik_api().adopt_record(record.ptr(), &decoded) < 0) throw py::error_already_set();
}

}  // namespace

bool drain_parsed_one(PyObject* self, py::handle parsed) {
  BytesQueue* bytes = bytes_queue_of(parsed);
  std::optional<BytesQueue::Bytes> wire;
  py::object item;
  if (bytes != nullptr) {
    wire = bytes->try_take();
    if (!wire) return false;
  } else {
    item = try_take(parsed);
    if (!item) return false;
  }
  py::object record;
  try {
    const py::object pool = field(self, "_object_pool");
    record = glue::call_method(pool, "acquire_drovik");
    // Without a pool argument the samples stay in C++ until the receiver reads
    // them: a record that is only passed on (pickled to the application) never
    // makes a Python object per sample.
    if (wire) {
      rebuild_from_wire(record, *wire);
    } else {
      record = glue::call(lumet_class().attr("from_flatbuffers_pooled"), item, record);
    }
  } catch (const std::exception&) {
    sdklog::exception(kTag, "Unexpected error deserializing parsed data");
    mark_done(parsed);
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
  mark_done(parsed);
  return true;
}

void hand_off_burst(PyObject* self, py::handle parsed, const core::data_context::BurstOutput& output,
                    py::handle on_error) {
  using Kind = core::data_context::BurstOutput::Kind;
  for (const auto& event : output.events()) {
    if (event.kind == Kind::Record) {
      offer_record(self, parsed, output.bytes(event), output.record(event));
    } else {
      report_error_text(on_error, output.text(event));
    }
  }
}

void note_wrapped_records(PyObject* self, const core::decoding::RecordSerializer& serializer) {
  if (serializer.wrapped_records() > 0 && !state_of(self).wrap_logged.exchange(true)) {
    sdklog::warning(kTag,
                    "Time stamps or sample indices passed the int32 range of the wire table; "
                    "records now carry them wrapped to int32");
  }
}

py::object method_drain_parsed_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto [buf] = glue::bind_arguments<1>(kDrainSignature, args, nargs, kwnames);
  return py::bool_(drain_parsed_one(self, buf));
}

}  // namespace sensor::velmora
