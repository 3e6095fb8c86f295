# Outside C++ dependencies, all from Debian packages.

# FlatBuffers is used header-only: Debian 12's static library is not PIC and
# the shared one would add a runtime dependency. Its internal assertions throw
# (core/records/flatbuffers_assert.hpp) instead of aborting the host process.
find_path(FLATBUFFERS_INCLUDE_DIR flatbuffers/flatbuffers.h REQUIRED)
add_library(sensor_flatbuffers INTERFACE)
target_include_directories(sensor_flatbuffers SYSTEM INTERFACE ${FLATBUFFERS_INCLUDE_DIR})
target_include_directories(sensor_flatbuffers INTERFACE ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(sensor_flatbuffers INTERFACE
  "FLATBUFFERS_ASSERT=::sensor::core::records::flatbuffers_check"
  "FLATBUFFERS_ASSERT_INCLUDE=<core/records/flatbuffers_assert.hpp>")
