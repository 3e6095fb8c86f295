// The plain records that commands give and take: RawDataConfig, EegRawDataCap
// and ImuRawDataConfig. Writable fields that take any value; a command checks
// the values it sends.
#pragma once

#include <pybind11/pybind11.h>

namespace sensor::zentor {

namespace py = pybind11;

enum class RecordKind { RawDataConfig, EegRawDataCap, ImuRawDataConfig };

void add_records(py::module_& module);

// A new record of `kind` with `fields` as keyword arguments.
py::object make_record(RecordKind kind, const py::dict& fields);

}  // namespace sensor::zentor
