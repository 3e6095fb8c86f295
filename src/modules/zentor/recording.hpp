// The recording duty of a connection: the file opened at connect under a free
// name, the periodic flush while it is open, the CONFIG record, and the
// process-wide close of every open recording.
#pragma once

#include <pybind11/pybind11.h>

#include "zentor_state.hpp"

namespace sensor::zentor {

// Opens the connection's recording; a failure only leaves it without one, with one error line.
void open_recording(const StatePtr& state, const std::string& address);
// CONFIG record of quillet's encoding of `config`; encoding errors reach the caller.
void write_bin_config(ZentorState& state, py::handle config);
// A STREAM record. A start is written at once, the GIL held throughout but for
// waits for the writer, so that the caller's next step (its decoder dropping
// what came before) is where the recording says the stream began.
void mark_stream(ZentorState& state, const core::recording::StreamMark& mark);

void add_recording_functions(py::module_& module);

}  // namespace sensor::zentor
