/*
 * Decides how the data path reaches a queue object, natively for a BytesQueue and through Python
 * methods otherwise, and registers that choice with the device module.
 */
#include "modules/velmora/decoding/queue_access.hpp"

#include "modules/velmora/decoding/bytes_queue.hpp"
#include "modules/zentor/zentor_api.hpp"

namespace sensor::velmora {

DataPathQueuePtr data_path_queue_for(py::handle object) {
  if (std::shared_ptr<BytesQueue> native = bytes_queue_of(object)) return native;
  return glue::python_queue(object, BytesQueue::wire_of);
}

void register_bytes_queue() { zentor::zentor_api().register_data_path_queue(data_path_queue_for); }

}  // namespace sensor::velmora
