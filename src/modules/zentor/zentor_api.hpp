// What other extension modules use of sensor.zentor: the classes that a data
// context builds its subscription flags and configurations from, and the
// registration of the way to the byte queues that notifications go into. The table
// comes from the capsule sensor.zentor._C_API, checked for its version and size.
#pragma once

#include "pyglue/data_path_queue.hpp"
#include "pyglue/shared_api.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace sensor::zentor {

// The way to a raw queue object: natively for the queue type of the module
// that registered it, else through the object's methods. The GIL is held.
using DataPathQueueChooser = glue::DataPathQueuePtr (*)(pybind11::handle queue);

struct ZentorApi {
  glue::SharedApiHeader header;
  PyObject* data_subscription;    // DataSubscription
  PyObject* sampling_rate;        // SamplingRate
  PyObject* imu_raw_data_config;  // ImuRawDataConfig
  // Makes notifications go into raw queues the way `choose` gives. The queue's
  // module registers it when it loads, so this module needs nothing of that one.
  void (*register_data_path_queue)(DataPathQueueChooser choose);
};

inline constexpr std::uint32_t kZentorApiVersion = 2;
inline constexpr const char* kZentorApiCapsule = "sensor.zentor._C_API";

// Imports sensor.zentor on first use; the GIL is held.
inline const ZentorApi& zentor_api() {
  return glue::import_api<ZentorApi>("sensor.zentor", kZentorApiCapsule, kZentorApiVersion);
}

}  // namespace sensor::zentor
