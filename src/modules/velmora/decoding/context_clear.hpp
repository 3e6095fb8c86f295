// clear(): every decoding structure emptied as a whole, never seen half
// emptied by an intake running on another thread; the configuration stays.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/data_context/stream_records.hpp"
#include "core/recording/stream_mark.hpp"

namespace sensor::velmora {

void clear_context(PyObject* self);

// The device object's recording, if it keeps one, told of the stream (a start
// with the switches its decoder holds, a stop with the records it handed on).
// Best effort: the stream goes on whatever happens to its mark.
void mark_stream(PyObject* self, core::recording::StreamEvent event, std::uint64_t records = 0,
                 std::optional<std::uint16_t> switches = std::nullopt);

// A stream starts where the recording says it does: the decoder drops what came
// before, holds the switches of notify_map as they are now, and what the raw
// queue takes from then on is decoded in the stream, with its records counted
// from zero (a replay's up to `budget`, what its live run handed on). The
// device object marks the start, with those switches, in its recording in the
// same hold of the GIL as the raw queue's take. False when the stream was on
// already.
bool begin_stream(PyObject* self, std::uint64_t budget = core::data_context::StreamRecords::kNoBudget);

// The payloads waiting in the raw queue, taken out and dropped; on a
// universal stream the command responses among them are kept for the intake.
// Returns how many were taken.
std::size_t discard_waiting_raw(PyObject* self);

// The watchdog's purge: the raw queue's payloads and the reassembly buffer
// dropped, responses included. Returns how many payloads were taken.
std::size_t purge_raw_queue(PyObject* self);

}  // namespace sensor::velmora
