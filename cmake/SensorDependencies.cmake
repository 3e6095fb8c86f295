# Outside C++ dependencies, all from Debian packages.

# FlatBuffers is used header-only: Debian 12's static library is not PIC and
# the shared one would add a runtime dependency.
find_path(FLATBUFFERS_INCLUDE_DIR flatbuffers/flatbuffers.h REQUIRED)
add_library(sensor_flatbuffers INTERFACE)
target_include_directories(sensor_flatbuffers SYSTEM INTERFACE ${FLATBUFFERS_INCLUDE_DIR})
