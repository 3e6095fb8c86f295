// Ketril's record calls (d, data, i, w, e, exception, controller) and its two
// switches, and the record maker that the runtime's C++ log calls reach.
#pragma once

#include "pyglue/sdk_log_facade.hpp"

#include <Python.h>

namespace sensor::ketril {

// The GIL is held. Hands `text` to the record's logger at its level.
void make_record(sdklog::Record record, PyObject* text, PyObject* exception);

void add_switches();      // set_debug_enabled ... is_data_log_enabled
void add_record_calls();  // controller, d, data, i, w, e, exception

}  // namespace sensor::ketril
