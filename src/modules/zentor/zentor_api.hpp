// What other extension modules use of sensor.zentor: the classes that a data
// context builds its subscription flags and configurations from, and the
// registration of a byte queue that notifications go into from C++. The table
// comes from the capsule sensor.zentor._C_API, checked for its version and size.
#pragma once

#include "pyglue/shared_api.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace sensor::zentor {

// A queue type that a device object fills from C++ rather than through put_nowait.
struct ByteQueueType {
  PyTypeObject* type;  // exactly this type: a subclass may override put_nowait
  // put_nowait of a copy of data[0:size]: 1 queued, 0 full, or -1 with a Python
  // error set. The GIL is held.
  int (*try_put)(PyObject* queue, const std::uint8_t* data, std::size_t size);
};

struct ZentorApi {
  glue::SharedApiHeader header;
  PyObject* data_subscription;    // DataSubscription
  PyObject* sampling_rate;        // SamplingRate
  PyObject* imu_raw_data_config;  // ImuRawDataConfig
  // Makes notifications go into queues of exactly queue->type through
  // queue->try_put (which lives as long as the process). The queue's module
  // registers it when it loads, so this module needs nothing of that one.
  void (*register_byte_queue)(const ByteQueueType* queue);
};

inline constexpr std::uint32_t kZentorApiVersion = 1;
inline constexpr const char* kZentorApiCapsule = "sensor.zentor._C_API";

// Imports sensor.zentor on first use; the GIL is held.
inline const ZentorApi& zentor_api() {
  return glue::import_api<ZentorApi>("sensor.zentor", kZentorApiCapsule, kZentorApiVersion);
}

}  // namespace sensor::zentor
