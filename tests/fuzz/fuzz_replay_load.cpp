// Replay configuration entries as outside values: every key takes any kind of
// value (absent, truth value, integer, float, text), and whatever entry comes
// out is either refused or a template within the decoder's bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/data_context/data_templates.hpp"
#include "core/data_context/replay_entry.hpp"
#include "core/decoding/decoder_model.hpp"
#include "fuzz_input.hpp"

namespace {

using sensor::core::data_context::ReplayScalar;

// One byte picks the kind by its value mod 6; a byte of 200 gives 2, so the next eight bytes
// become an integer.
ReplayScalar next_scalar(sensor::fuzzing::FuzzInput& in) {
  switch (in.byte() % 6) {
    case 0: return {};
    case 1: return ReplayScalar::of_bool((in.byte() & 1) != 0);
    case 2: return ReplayScalar::of_int(static_cast<std::int64_t>(in.u64()));
    case 3: {
      const std::uint64_t bits = in.u64();
      double value = 0;
      static_assert(sizeof value == sizeof bits);
      // Copies the raw bits, so NaN, infinities and subnormals all reach the float path.
      __builtin_memcpy(&value, &bits, sizeof value);
      return ReplayScalar::of_float(value);
    }
    case 4: {
      const auto chunk = in.chunk();
      return ReplayScalar::of_text(std::string(chunk.begin(), chunk.end()));
    }
    default: return ReplayScalar::other();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sensor::core::data_context;
  sensor::fuzzing::FuzzInput in(data, size);
  ReplayEntry entry;
  // Each of the eleven keys takes its own scalar in this order, so the input's bytes are consumed
  // key by key.
  for (ReplayScalar* key : {&entry.type_index, &entry.data_type, &entry.sample_rate, &entry.channel_count,
                            &entry.package_sample_count, &entry.min_package_sample_count, &entry.package_index_length,
                            &entry.resolution_bits, &entry.resolution_signed, &entry.channel_mask, &entry.k}) {
    *key = next_scalar(in);
  }
  (void)replay_float(entry.sample_rate);
  const EntryOutcome out = record_from_entry(entry, "AA:BB:CC:DD:EE:FF");
  // Any outcome other than Store counts as a refusal and passes.
  if (out.kind != EntryOutcome::Kind::Store) return 0;
  // A stored entry must name a slot below kTemplateCount and pass the decoder's template bounds.
  if (out.slot >= sensor::core::decoding::kTemplateCount || template_bounds_fault(out.record)) std::abort();
  // A stored record must also start fresh: package counter -1 and no channel samples.
  if (out.record.last_package_counter != -1 || out.record.channel_samples.channel_count() != 0) std::abort();
  return 0;
}
