// What other extension modules use of sensor.velmora: a put without waiting
// into a BytesQueue of their own, its count, and the calls that a replay and
// the worker's device commands make on a data context. The table comes from the
// capsule sensor.velmora._C_API, checked for its version and size.
#pragma once

#include "pyglue/shared_api.hpp"

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace sensor::velmora {

// Each call below that returns PyObject* gives what the method of its name
// returns (a new reference), or nullptr with a Python error set. On a
// BytesQueue or an OmbrelDataCtx itself it runs the method's C++ body; on
// anything else (a subclass, which may override the method) it calls the
// method by name. The GIL is held.
struct VelmoraApi {
  glue::SharedApiHeader header;
  // put_nowait of a copy of data[0:size] into a BytesQueue: 1 queued, 0 full,
  // or -1 with a Python error set. The GIL is held.
  int (*bytes_queue_try_put)(PyObject* queue, const std::uint8_t* data, std::size_t size);
  PyObject* (*queue_size)(PyObject* queue);  // qsize()
  // The context's methods of the same names.
  PyObject* (*has_init)(PyObject* context);
  PyObject* (*switch_stream)(PyObject* context, bool on);  // start_streaming() or stop_streaming(): a coroutine
  PyObject* (*replay_config_fault)(PyObject* context, PyObject* config);
  PyObject* (*load_replay_config)(PyObject* context, PyObject* config);
  PyObject* (*begin_replayed_stream)(PyObject* context, PyObject* budget, PyObject* switches);
  PyObject* (*end_replayed_stream)(PyObject* context);
  PyObject* (*ask_intake_drain)(PyObject* context);
  PyObject* (*intake_drained)(PyObject* context, PyObject* ticket);
  PyObject* (*unfit_layout)(PyObject* context);
  PyObject* (*restart_with_switches)(PyObject* context, PyObject* resubscribe);  // a coroutine
  PyObject* (*switch_for_user)(PyObject* context, bool start);                   // _switch_for_user(start)
};

inline constexpr std::uint32_t kVelmoraApiVersion = 6;
inline constexpr const char* kVelmoraApiCapsule = "sensor.velmora._C_API";

// Imports sensor.velmora on first use; the GIL is held.
inline const VelmoraApi& velmora_api() {
  return glue::import_api<VelmoraApi>("sensor.velmora", kVelmoraApiCapsule, kVelmoraApiVersion);
}

}  // namespace sensor::velmora
