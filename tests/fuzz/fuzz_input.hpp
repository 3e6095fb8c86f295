// Reading fuzz input as configuration and as a sequence of chunks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/decoding/template_state.hpp"

namespace sensor::fuzzing {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

  bool empty() const { return at_ >= bytes_.size(); }
  std::uint8_t byte() { return empty() ? 0 : bytes_[at_++]; }
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(byte()) << (8 * i);
    return value;
  }
  // The next chunk: a length byte, then up to that many bytes.
  std::span<const std::uint8_t> chunk() {
    const std::size_t wanted = byte();
    const std::size_t size = std::min(wanted, bytes_.size() - std::min(at_, bytes_.size()));
    const auto out = bytes_.subspan(std::min(at_, bytes_.size()), size);
    at_ += size;
    return out;
  }
  std::span<const std::uint8_t> rest() { return bytes_.subspan(std::min(at_, bytes_.size())); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Overwrites a template's layout from nine input bytes: any index length,
// resolution, channel count, mask, package size and rate a recording could
// hold, within the bounds the decoder accepts (and a few outside them).
inline void mutate_template(core::records::LumetRecord& config, FuzzInput& in) {
  static constexpr std::int64_t kResolutions[] = {0, 7, 8, 12, 16, 17, 24, 31, 32, 33, 5, -1};
  static constexpr double kRates[] = {500, 250, 1000, 15.625, 40, 1, 0, -3, 1e-300, 1e300, 300, 2000};
  config.package_index_length = static_cast<std::int64_t>(in.byte() % 5) - 1;
  config.resolution_bits = kResolutions[in.byte() % 12];
  config.resolution_signed = in.byte() & 1;
  config.channel_count = in.byte() % 70;
  config.channel_mask = in.u64();
  config.package_sample_count = in.byte() % 40;
  config.min_package_sample_count = in.byte() % 80;
  config.sample_rate = kRates[in.byte() % 12];
  config.k = (in.byte() & 7) == 0 ? 0.0 : 0.5;
}

}  // namespace sensor::fuzzing
