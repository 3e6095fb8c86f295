// How the wire-table modules reach sensor.fb.Lumet's Builder: a table that
// sensor.fb.Lumet publishes, checked for its version and size where it is
// imported.
#pragma once

#include "core/records/wire_builder.hpp"
#include "pyglue/shared_api.hpp"

#include <Python.h>

#include <cstdint>

namespace sensor::fb {

struct BuilderApi {
  glue::SharedApiHeader header;
  // The C++ builder of `object` when it is sensor.fb.Lumet's Builder, else null.
  core::records::WireBuilder* (*builder_of)(PyObject* object);
};

inline constexpr std::uint32_t kBuilderApiVersion = 1;
inline constexpr const char* kBuilderApiCapsule = "sensor.fb.Lumet._C_API";

// Imports sensor.fb.Lumet at the first call; the GIL is held.
inline const BuilderApi& builder_api() {
  return glue::import_api<BuilderApi>("sensor.fb.Lumet", kBuilderApiCapsule, kBuilderApiVersion);
}

}  // namespace sensor::fb
