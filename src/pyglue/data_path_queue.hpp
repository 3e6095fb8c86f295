// DataPathQueue: the interface to a queue of the data path (raw notifications,
// decoded records) as every step of the path uses it; velmora's BytesQueue is
// its native form. Which kind of queue it is gets decided once,
// where the queue is given: a module's native queue keeps its items in C++, any
// other object with queue.Queue's methods is used through those methods
// (python_queue), so that its user sees what queue.Queue's calls do (Full and
// Empty, task_done counts). Every call is made with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/one_shot_wake.hpp"
#include "core/records/lumet_record.hpp"
#include "pyglue/api.hpp"

namespace sensor::glue {

namespace py = pybind11;

// How much one take of the intake may hold.
struct BurstLimit {
  std::size_t max_items;
  // Taking stops once the bytes taken reach this (the item that reaches it is taken).
  std::size_t max_bytes;
  // Asked before each item that is taken one call at a time: false ends the take.
  const std::function<bool()>& keep_taking;
};

class DataPathQueue {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using LumetRecord = core::records::LumetRecord;
  // A payload, or a decoded record queued as itself (it stands for its wire table).
  using Item = std::variant<Bytes, LumetRecord>;

  virtual ~DataPathQueue() = default;

  // put_nowait: false when the queue is full; any other failure raises.
  // `object`, when given, is the same bytes as a bytes object.
  virtual bool put_nowait_bytes(std::span<const std::uint8_t> bytes, py::handle object = py::handle()) = 0;
  // A record put as itself where the queue keeps records, else as its wire table;
  // a failed put leaves it as it was.
  virtual bool put_nowait_record(LumetRecord& record) = 0;
  // Whether records go in as themselves (no wire table needed to put one).
  virtual bool keeps_records() const = 0;

  // get_nowait: the oldest item, or nullopt when none waits. It counts as
  // unfinished until task_done(). An item that is no bytes-like object comes
  // out as empty bytes.
  virtual std::optional<Item> get_nowait() = 0;
  virtual void task_done() = 0;

  // The intake's take: payloads appended to `out` within `limit`, each marked
  // done as it is taken; a record item comes out as its wire table (0 bytes
  // towards the limit). Raises on a failure of the queue's own calls; what
  // was taken before it stays in `out`.
  virtual void take_burst(std::vector<Bytes>& out, const BurstLimit& limit) = 0;
  // Everything waiting, each marked done: in one step against the producer
  // and consumer where the queue allows it, else at most what it held at the
  // start, ending quietly when its calls fail.
  virtual std::vector<Bytes> take_all() = 0;

  virtual std::size_t qsize() = 0;
  virtual bool empty() = 0;

  // Fires `wake` when an item arrives in the empty queue (one waiter at a
  // time); false for a queue that cannot, which its consumer looks at in pauses.
  virtual bool wake_on_arrival(std::shared_ptr<core::OneShotWake> wake) = 0;
  // Stops firing `wake` if it is still the one.
  virtual void stop_waking(const core::OneShotWake* wake) = 0;

  // The Python objects it holds, for its owner's traverse (GIL).
  virtual int visit_references(const std::function<int(PyObject*)>& visit) const = 0;
};

using DataPathQueuePtr = std::shared_ptr<DataPathQueue>;

// How a record becomes the bytes a Python queue is given.
using RecordWire = DataPathQueue::Bytes (*)(const core::records::LumetRecord& record);

// The way to any queue object through its own Python methods (put_nowait,
// get_nowait, task_done, qsize, empty), each looked up at its first use.
// `record_wire` encodes a record put into it; null where no record is ever put
// (such a put raises TypeError). The GIL is held.
SENSOR_GLUE_API DataPathQueuePtr python_queue(py::handle object, RecordWire record_wire);

}  // namespace sensor::glue
