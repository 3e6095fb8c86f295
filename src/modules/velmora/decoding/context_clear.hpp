// clear(): every decoding structure emptied as a whole, never seen half
// emptied by an intake running on another thread; the configuration stays.
#pragma once

#include <Python.h>

#include <cstddef>

namespace sensor::velmora {

void clear_context(PyObject* self);

// The payloads waiting in the raw queue, taken out and dropped; on a
// universal stream the command responses among them are kept for the intake.
// Returns how many were taken.
std::size_t discard_waiting_raw(PyObject* self);

// The watchdog's purge: the raw queue's payloads and the reassembly buffer
// dropped, responses included. Returns how many payloads were taken.
std::size_t purge_raw_queue(PyObject* self);

}  // namespace sensor::velmora
