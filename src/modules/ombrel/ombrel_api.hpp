// What other extension modules use of sensor.ombrel: a profile's own state,
// through which the controller streams a replay as a stream of the profile's.
// The table comes from the capsule sensor.ombrel._C_API, checked for its
// version and size.
#pragma once

#include "core/profile/sensor_profile.hpp"
#include "pyglue/shared_api.hpp"

#include <Python.h>

#include <cstdint>

namespace sensor::ombrel {

struct OmbrelApi {
  glue::SharedApiHeader header;
  // The state of an Ombrel, which lives as long as the profile does; nullptr
  // with a TypeError set for anything else. The GIL is held.
  core::profile::SensorProfile* (*sensor_of)(PyObject* profile);
};

inline constexpr std::uint32_t kOmbrelApiVersion = 1;
inline constexpr const char* kOmbrelApiCapsule = "sensor.ombrel._C_API";

// Imports sensor.ombrel on first use; the GIL is held.
inline const OmbrelApi& ombrel_api() {
  return glue::import_api<OmbrelApi>("sensor.ombrel", kOmbrelApiCapsule, kOmbrelApiVersion);
}

}  // namespace sensor::ombrel
