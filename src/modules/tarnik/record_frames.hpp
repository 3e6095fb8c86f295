// A batch of the records lane's messages as a frame of the records pipe
// (core/worker/record_frame.hpp), and a frame back as the batch's message
// {"type": "drovik_batch", "records": [...]}. A batch of record messages as the
// data loops publish them ({"type": "drovik", "device_mac", "data": a Lumet,
// then "stream": its tag when tagged}) is written straight from
// the records' values, each record as its compact state, and read straight into
// new maps and records: no map or state object is made to be pickled, and the
// reader imports and looks nothing up. Any other batch is pickled as its map.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>
#include <vector>

#include "core/records/lumet_record.hpp"
#include "core/worker/outbound_lane.hpp"
#include "core/worker/record_frame.hpp"

namespace sensor::tarnik {

namespace py = pybind11;

class RecordFrames {
 public:
  using Message = core::worker::OutboundLane<PyObject*>::Message;

  // The frame of the batch of `messages`, valid until the next call. Raises what pickling raises, and
  // ValueError for a batch too long for a frame. The GIL is held.
  std::span<const std::uint8_t> frame_of(std::span<const Message> messages);

  // The batch's message of a frame's body. Raises ValueError for a body that is no frame of ours, and what
  // rebuilding a record or unpickling raises. The GIL is held.
  py::object message_of(std::span<const std::uint8_t> body);

 private:
  core::worker::RecordFrameWriter writer_;
  core::records::ChannelSamples scratch_;
  std::vector<core::worker::FramedRecord> read_;
};

}  // namespace sensor::tarnik
