// The gate every package passes before anything of it enters its template:
// configuration and length checks, the package index, duplicates, the reorder
// (pending) list, loss counting with placeholders, and the illegal-jump clock.
#pragma once

#include <cstdint>
#include <span>

#include "core/decoding/decode_env.hpp"

namespace sensor::core::decoding {

bool is_consecutive_index(std::int64_t last_idx, std::int64_t new_idx, std::int64_t max_idx);
// (new - last) modulo (max + 1), non-negative.
std::int64_t forward_index_delta(std::int64_t last_idx, std::int64_t new_idx, std::int64_t max_idx);

// A sample package has data_gap >= 0 and is decoded here; an index-only
// package (data_gap < 0) only has its index handled, its caller decodes it.
ReadSamplesResult check_read_samples(DecodeEnv& env, TemplateState& state, std::span<const std::uint8_t> data,
                                     std::int64_t data_offset, std::int64_t data_gap);

}  // namespace sensor::core::decoding
