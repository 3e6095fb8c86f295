// A recording's bytes read from a descriptor with the GIL released around each
// system call, so that a slow file never stalls the interpreter's other threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/recording/byte_source.hpp"
#include "pyglue/exit_safe.hpp"

namespace sensor::glue {

class UnlockedFdSource final : public core::recording::FdSource {
 public:
  using FdSource::FdSource;
  std::ptrdiff_t read_some(std::span<std::uint8_t> out) override {
    ReleasedGil released;
    return FdSource::read_some(out);
  }
};

}  // namespace sensor::glue
