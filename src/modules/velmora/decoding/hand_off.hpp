// The hand-off of decoded records: offering the records of a burst to the
// parsed-record queue, and delivering queued records, one at a time, to the
// data callback on the intake's own thread.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "core/data_context/burst_output.hpp"
#include "core/decoding/record_serializer.hpp"
#include "modules/velmora/decoding/queue_access.hpp"

namespace sensor::velmora {

namespace py = pybind11;
struct ContextState;

// What delivering records reads of the context and the SDK, read once per
// burst rather than once per record. The GIL is held.
struct HandOff {
  static HandOff read(PyObject* self);
  py::object callback;  // _on_data_callback, or None
  py::object pool;      // _object_pool
  bool terminated;      // sensor.mossun._terminated
  // The stream's count, which a record past its budget is dropped by.
  std::shared_ptr<ContextState> context;
};

// Takes the oldest queued record and hands it to the data callback; false when
// the queue was empty. The GIL is held.
bool drain_parsed_one(DataPathQueue& parsed, const HandOff& hand_off);

// The burst's events in order: each record offered to the queue while the
// context runs and transfers (a full queue delivers its oldest record at once
// to make room), each error text given to the error callback.
void hand_off_burst(PyObject* self, DataPathQueue& parsed, core::data_context::BurstOutput& output, py::handle on_error,
                    const HandOff& hand_off);

// Logs once per context that records now carry wrapped time stamps or sample indices.
void note_wrapped_records(PyObject* self, const core::decoding::RecordSerializer& serializer);

// OmbrelDataCtx's method that delivers one queued record, added to its method table.
void add_hand_off_methods(std::vector<PyMethodDef>& table);

}  // namespace sensor::velmora
