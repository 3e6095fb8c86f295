// A worker's batch of records read from the bytes of its pickle without the
// unpickler: the maps and records that pickle.loads would make of those bytes,
// made straight from them (core/worker/record_pickle.hpp), with no module
// import or attribute look-up for the function that rebuilds each record. Any
// other pickle is left to pickle.loads.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/worker/record_pickle.hpp"
#include "pyglue/name.hpp"

namespace sensor::dorvalt {

namespace py = pybind11;

// The keys of a record's message: the batches make them, the intake routes by them.
extern glue::Name g_message_type;
extern glue::Name g_message_mac;

class RecordBatches {
 public:
  // The message of `pickle` when it is a worker's batch of records; none otherwise. Raises what rebuilding a
  // record raises, as pickle.loads would. The GIL is held.
  std::optional<py::object> message_of(std::span<const std::uint8_t> pickle);

 private:
  std::vector<core::worker::PickledRecord> records_;
};

}  // namespace sensor::dorvalt
