// FlatBuffers' internal assertions throw instead of aborting: a misuse that
// slips past our own checks becomes an error for the caller, never a crash.
// Included by the FlatBuffers headers themselves (see SensorDependencies.cmake).
#pragma once

#include <stdexcept>

namespace sensor::core::records {

class FlatBuffersMisuse : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline void flatbuffers_check(bool holds) {
  if (!holds) throw FlatBuffersMisuse("FlatBuffers builder used out of order");
}

}  // namespace sensor::core::records
