// Template records as the configuration steps read and store them, and the
// conversions of the numbers a device object answers with.
#pragma once

#include <cstdint>

#include "modules/velmora/context.hpp"
#include "core/data_context/data_templates.hpp"
#include "core/decoding/decoder_model.hpp"

namespace sensor::velmora {

using core::decoding::LumetType;

// A copy of the record at a slot of `lumets` (configuration and counts).
LumetRecord template_at(PyObject* self, LumetType slot);
// The sampleRate of the record at a slot, as the record holds it.
py::object template_rate(PyObject* self, LumetType slot);

// Refuses a record outside the decoder's bounds (ValueError naming `what`);
// nothing is stored then.
void check_template(const LumetRecord& record, const char* what);
// Stamps the context's MAC on a checked record and puts a new Lumet holding it
// into the slot, in one assignment.
void store_template(PyObject* self, LumetType slot, LumetRecord record, const char* what);

// Numbers read from a device object: float() and int() of the value, raising
// the host's errors; masks must not be negative.
double number_of(py::handle value);
std::int64_t integer_of(py::handle value);
std::uint64_t mask_of(py::handle value);
core::data_context::RawConfig raw_config_of(py::handle config);
// int(value) as a plain int (an IntEnum or IntFlag member loses its class).
py::int_ plain_int(py::handle value);

}  // namespace sensor::velmora
