// Cutting a template's gathered samples into outgoing records of exactly
// minPackageSampleCount samples per channel; the rest stays for the next cut.
#pragma once

#include "core/decoding/decode_env.hpp"

namespace sensor::core::decoding {

// The channel whose length decides how many records are cut: channel 0 when it
// is enabled or holds samples, otherwise the lowest enabled channel, so that a
// template whose channel 0 never fills still hands its samples on.
std::size_t reference_channel(const TemplateState& state);

// Hands every complete record to env.output (while transferring) and keeps the remainder.
void cut_records(const DecodeEnv& env, LumetType slot, TemplateState& state);

}  // namespace sensor::core::decoding
