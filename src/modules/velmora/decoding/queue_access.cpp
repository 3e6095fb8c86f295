#include "modules/velmora/decoding/queue_access.hpp"

#include "modules/velmora/context.hpp"
#include "modules/velmora/decoding/bytes_queue.hpp"

namespace sensor::velmora {

DataPathQueuePtr data_path_queue_for(py::handle object) {
  if (std::shared_ptr<BytesQueue> native = bytes_queue_of(object)) return native;
  return glue::python_queue(object, BytesQueue::wire_of);
}

DataPathQueuePtr raw_queue_of(PyObject* context) {
  ContextState& state = state_of(context);
  // Set by the field's setter; none only once the collector has cleared the context.
  if (!state.raw_queue) state.raw_queue = data_path_queue_for(raw_queue(context));
  return state.raw_queue;
}

}  // namespace sensor::velmora
