// A batch of record messages, as a data loop publishes them ({"type":
// "drovik", "device_mac", "data": a Lumet, then "stream": its tag when it has
// one}), pickled straight from the records' C++ values: each record as the
// call of sensor.drovik._lumet_from_state with its compact state, as the
// record itself pickles, and the maps around it written without being made
// (core/worker/record_pickle.hpp). Any other message leaves its batch to
// pickle.dumps.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <span>

#include "core/records/lumet_record.hpp"
#include "core/worker/outbound_lane.hpp"
#include "core/worker/record_pickle.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class RecordPickling {
 public:
  using Message = core::worker::OutboundLane<PyObject*>::Message;

  // The pickle of the batch of `messages`, valid until the next call; none when one of them is no record message
  // of that shape. The GIL is held.
  std::optional<std::span<const std::uint8_t>> pickle(std::span<const Message> messages);

 private:
  core::worker::RecordBatchPickle batch_{"sensor.drovik", "_lumet_from_state"};
  core::records::ChannelSamples scratch_;
};

}  // namespace sensor::tarnik
