// The record states that cross process boundaries (pickled records) over
// arbitrary bytes: a batch record's state and a sample's. A state that reads
// must write back to one that reads and writes the same bytes again (bytes,
// so that NaN values compare); anything else may be refused. A record state
// read in two steps (fields, then samples) is accepted exactly when it is
// whole, and reads the same.
#include "core/records/lumet_state.hpp"
#include "core/records/lumet_wire.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using namespace sensor::core;
using namespace sensor::core::records;

void check(bool holds) {
  if (!holds) std::abort();
}

// Whether the reading of the fields alone accepts the bytes.
bool fields_read(std::span<const std::uint8_t> bytes, LumetRecord& record) {
  try {
    read_lumet_fields(bytes, record);
  } catch (const WireFormatError&) {
    return false;
  }
  return true;
}

void read_record(std::span<const std::uint8_t> bytes) {
  LumetRecord record, in_steps;
  const bool fields_accepted = fields_read(bytes, in_steps);
  try {
    read_lumet_state(bytes, record);
  } catch (const WireFormatError&) {
    check(!fields_accepted);
    return;
  }
  check(fields_accepted);
  read_lumet_samples(bytes, in_steps.channel_samples);
  const auto write = [](const LumetRecord& from) {
    const LumetState planned(from, from.channel_samples);
    std::vector<std::uint8_t> state(planned.size());
    planned.write(state);
    return state;
  };
  const auto state = write(record);
  check(write(in_steps) == state);
  LumetRecord again;
  read_lumet_state(state, again);
  check(write(again) == state);
}

void read_sample(std::span<const std::uint8_t> bytes) {
  SampleValue value;
  try {
    value = read_sample_state(bytes);
  } catch (const WireFormatError&) {
    return;
  }
  std::array<std::uint8_t, kSampleStateTotal> state, again;
  write_sample_state(value, state);
  write_sample_state(read_sample_state(state), again);
  check(again == state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  read_record(bytes);
  read_sample(bytes);
  return 0;
}
