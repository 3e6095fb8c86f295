// The wire-table reader over arbitrary bytes: the whole-buffer decode, and
// every accessor of a table placed anywhere in the buffer. Any outcome but a
// read outside the buffer (or another sanitizer finding) is fine.
#include "core/records/lumet_wire.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

using namespace sensor::core;
using namespace sensor::core::records;

void read_every_field(const LumetTable& table) {
  try {
    (void)table.device_mac();
    (void)table.data_type();
    (void)table.last_package_counter();
    (void)table.sample_rate();
    (void)table.channel_mask();
    (void)table.package_index_length();
    (void)table.k();
    if (const auto samples = table.samples()) {
      for (std::int64_t j = -1; j <= static_cast<std::int64_t>(samples->length) && j < 64; ++j) {
        try {
          (void)from_wire(table.sample(*samples, j));
        } catch (const WireIndexError&) {
        }
      }
    }
    if (const auto counts = table.samples_per_channel()) {
      for (std::int64_t j = 0; j < static_cast<std::int64_t>(counts->length) && j < 64; ++j) {
        (void)table.samples_per_channel(*counts, j);
      }
    }
  } catch (const WireFormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> buffer(data, size);
  LumetRecord record;
  try {
    decode_lumet(buffer, record);
    LumetEncoder encoder;
    (void)encoder.encode(record);
  } catch (const WireFormatError&) {
  } catch (const WireRangeError&) {
  }
  try {
    read_every_field(LumetTable::root(buffer));
  } catch (const WireFormatError&) {
  }
  // A table at a position taken from the input itself (Init with any position).
  if (size >= 1) read_every_field(LumetTable(buffer, data[0]));
  return 0;
}
