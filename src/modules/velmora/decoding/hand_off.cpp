#include "modules/velmora/decoding/hand_off.hpp"

#include <optional>
#include <string>
#include <variant>

#include "modules/velmora/decoding/queue_access.hpp"
#include "modules/velmora/context.hpp"
#include "core/records/lumet_wire.hpp"
#include "modules/velmora/decoding/data_log.hpp"
#include "modules/velmora/decoding/intake_settings.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "modules/pallox/pallox_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/queue_waits.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::velmora {

namespace {

constinit glue::Name g_on_data_callback{"_on_data_callback"};
constinit glue::Name g_object_pool{"_object_pool"};

// One record of a burst on its way out: its wire table, or (queued as itself)
// the record narrowed to its wire values; and the record as decoded, when kept.
struct Outgoing {
  std::span<const std::uint8_t> wire;
  LumetRecord* narrowed;
  const LumetRecord* decoded;
};

// The parsed data-log row of one outgoing record, from its values as decoded
// (the wire table narrows them); a record whose decoded values were not kept
// (the switch went on meanwhile) shows what it carries. A failing row is
// reported once and never costs the record itself.
void write_parsed_row(PyObject* self, const Outgoing& outgoing) {
  try {
    LumetRecord from_wire;
    const LumetRecord* record = outgoing.decoded != nullptr ? outgoing.decoded : outgoing.narrowed;
    if (record == nullptr) {
      core::records::decode_lumet(outgoing.wire, from_wire);
      record = &from_wire;
    }
    if (writes_own_parsed_rows(self)) return write_parsed_row_of(self, *record);
    py::object writer = py::reinterpret_borrow<py::object>(self).attr("_write_data_log_parsed");
    const drovik::DrovikApi& api = drovik::drovik_api();
    py::object lumet = py::reinterpret_steal<py::object>(api.new_lumet());
    if (!lumet) throw py::error_already_set();
    LumetRecord copy = *record;
    if (api.adopt_record(lumet.ptr(), &copy) < 0) throw py::error_already_set();
    glue::call(writer, lumet);
  } catch (const std::exception& failure) {  // a Python error included
    ContextState& state = state_of(self);
    if (state.parsed_row_failure_logged) return;
    state.parsed_row_failure_logged = true;
    sdklog::error(kTag, std::string("Parsed data log row failed, records are still delivered: ") + failure.what());
  }
}

bool may_offer(PyObject* self, const HandOff& hand_off) {
  ContextState& state = state_of(self);
  return state.decoder.running().load() && state.decoder.transferring().load() && !hand_off.terminated;
}

// put_nowait of one outgoing record: true when queued, false when the queue is full.
bool try_put(DataPathQueue& parsed, Outgoing& outgoing) {
  if (outgoing.narrowed != nullptr) return parsed.put_nowait_record(*outgoing.narrowed);
  return parsed.put_nowait_bytes(outgoing.wire);
}

// The queued record as from_flatbuffers_pooled leaves a pooled record: a
// payload's wire table decoded, or a record item as it is (narrowed already);
// either way its samples stay in C++ until the receiver reads them, so a record
// that is only passed on (pickled to the application) never makes a Python
// object per sample.
void fill_pooled(py::handle pooled, LumetRecord& record) {
  if (!core::records::is_data_type(record.data_type)) {
    glue::raise_error(PyExc_ValueError, std::to_string(record.data_type) + " is not a valid DataType");
  }
  if (drovik::drovik_api().adopt_record(pooled.ptr(), &record) < 0) throw py::error_already_set();
}

// One record to the data callback, in a record of the context's pool; its
// storage ends up in the pool's record, and the storage that record held goes
// back for the records to come.
void deliver(LumetRecord& filled, const HandOff& hand_off) {
  py::object record;
  try {
    record = pallox::acquire_record(hand_off.pool);
    fill_pooled(record, filled);
    drovik::drovik_api().record_storage->give_back(filled);
  } catch (const std::exception&) {
    sdklog::exception(kTag, "Unexpected error deserializing parsed data");
    return;
  }
  if (hand_off.terminated || hand_off.callback.is_none()) return;
  core::data_context::StreamRecords& stream = hand_off.context->stream_records;
  if (!stream.may_hand_on()) return;  // a replayed stream past what its live run handed on
  stream.handed_on();
  try {
    glue::call(hand_off.callback, record);
  } catch (py::error_already_set&) {
    sdklog::exception(kTag, "Unexpected error");
  }
}

void offer_record(PyObject* self, DataPathQueue& parsed, Outgoing outgoing, const HandOff& hand_off) {
  if (data_log_on(self)) write_parsed_row(self, outgoing);
  // With nothing queued ahead of it, a record for a queue that keeps records
  // goes to the callback at once, as the drain right after its put would take it.
  if (outgoing.narrowed != nullptr && parsed.keeps_records() && parsed.empty() && may_offer(self, hand_off)) {
    deliver(*outgoing.narrowed, hand_off);
    return;
  }
  while (may_offer(self, hand_off)) {
    try {
      if (try_put(parsed, outgoing)) return;
    } catch (py::error_already_set& failure) {
      sdklog::error(kTag, std::string("Failed to serialize Lumet to FlatBuffers: ") +
                              py::str(failure.value()).cast<std::string>());
      return;
    }
    // Only this thread takes from the queue: waiting for room would only stall it.
    if (!drain_parsed_one(parsed, hand_off)) {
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

HandOff HandOff::read(PyObject* self) {
  return {field(self, g_on_data_callback), field(self, g_object_pool), sdk_terminated(), *context_of(self).state};
}

bool drain_parsed_one(DataPathQueue& parsed, const HandOff& hand_off) {
  std::optional<DataPathQueue::Item> queued = parsed.get_nowait();
  if (!queued) return false;
  LumetRecord decoded;
  LumetRecord* filled = &decoded;
  try {
    if (auto* payload = std::get_if<DataPathQueue::Bytes>(&*queued)) {
      core::records::decode_lumet(*payload, decoded);
    } else {
      filled = &std::get<LumetRecord>(*queued);
    }
  } catch (const std::exception&) {
    sdklog::exception(kTag, "Unexpected error deserializing parsed data");
    parsed.task_done();
    return true;
  }
  deliver(*filled, hand_off);
  parsed.task_done();
  return true;
}

void hand_off_burst(PyObject* self, DataPathQueue& parsed, core::data_context::BurstOutput& output, py::handle on_error,
                    const HandOff& hand_off) {
  using Kind = core::data_context::BurstOutput::Kind;
  for (const auto& event : output.events()) {
    if (event.kind == Kind::Record) {
      offer_record(self, parsed, {output.bytes(event), output.narrowed(event), output.decoded(event)}, hand_off);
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

namespace {

py::object method_drain_parsed_one(PyObject* self, glue::Arguments<1> arguments) {
  const auto [buf] = arguments;
  return py::bool_(drain_parsed_one(*data_path_queue_for(buf), HandOff::read(self)));
}

}  // namespace

void add_hand_off_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_drain_parsed_one>(
      "_drain_parsed_one", {"buf"}, "Delivers the oldest queued record; False when there was none."));
}

}  // namespace sensor::velmora
