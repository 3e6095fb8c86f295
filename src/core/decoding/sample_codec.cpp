/*
 * Decodes one package's sample values into a template's channel lists, or appends placeholder
 * samples for lost packages. read_samples plans the enabled channels with their impedance and
 * saturation and makes sure each one has a list. visit_resolution then turns the runtime
 * resolution_bits into a compile-time constant, so decode_package and decode_fixed are built once
 * per table entry. Each sample time reads one value per planned channel from consecutive bytes and
 * then skips the gap. Sample indices and millisecond time stamps continue from
 * last_package_counter.
 */
#include "core/decoding/sample_codec.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <type_traits>
#include <utility>

#include "core/decoding/package_layouts.hpp"

namespace sensor::core::decoding {

namespace {

// These read 2 or 4 bytes as unsigned integers, little- or big-endian; the caller must make sure
// the bytes exist.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// Decodes one value of a resolution of the table; the sign flag counts where the table says it does.
template <std::int64_t Bits>
DecodedValue decode_fixed(bool sign_flag, const std::uint8_t* p, double k) {
  // The branches for 7, 8, 12 and 17 bits and for the 0 code ignore is_signed. The other branches
  // use it only when the table entry's reads_sign is set.
  constexpr bool reads_sign = find_resolution(Bits)->reads_sign;
  const bool is_signed = reads_sign && sign_flag;
  std::int64_t raw = 0;
  if constexpr (Bits == 7) {
    raw = static_cast<std::int64_t>(p[0]) - 119;
  } else if constexpr (Bits == 8) {
    raw = p[0];
  } else if constexpr (Bits == 12) {
    raw = static_cast<std::int64_t>(static_cast<std::int16_t>(le16(p))) - 2000;
  } else if constexpr (Bits == 16) {
    raw = is_signed ? static_cast<std::int64_t>(static_cast<std::int16_t>(le16(p))) : le16(p);
  } else if constexpr (Bits == 17) {
    raw = static_cast<std::int16_t>(be16(p));
  } else if constexpr (Bits == 24) {
    raw = (static_cast<std::int64_t>(p[0]) << 16) | (static_cast<std::int64_t>(p[1]) << 8) | p[2];
    if (is_signed) raw -= 8388608;
  } else if constexpr (Bits == 31) {
    raw = is_signed ? static_cast<std::int64_t>(static_cast<std::int32_t>(le32(p))) : le32(p);
  } else if constexpr (Bits == 32) {
    // The four bytes are read as a float in host byte order; raw stays 0 and k is not applied.
    float value;
    std::memcpy(&value, p, sizeof value);
    return {0, static_cast<double>(value)};
  } else if constexpr (Bits == 33) {
    raw = is_signed ? static_cast<std::int64_t>(static_cast<std::int32_t>(be32(p))) : be32(p);
  } else if constexpr (Bits == 0) {
    raw = trans_train_data(static_cast<std::int16_t>(le16(p)));
  }
  return {raw, static_cast<double>(raw) * k};
}

// A resolution outside the table: every value 0, nothing consumed.
inline constexpr std::int64_t kUnknownResolution = -1;

// Calls visit with the resolution `bits` as a compile-time constant, kUnknownResolution for one outside the table.
template <typename Visit>
void visit_resolution(std::int64_t bits, Visit&& visit) {
  // The fold over || stops at the first table entry with matching bits. The comma with true counts
  // the call as a match whatever visit returns.
  const bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (
        (bits == kResolutions[I].bits && (visit(std::integral_constant<std::int64_t, kResolutions[I].bits>{}), true)) ||
        ...);
  }(std::make_index_sequence<std::size(kResolutions)>{});
  if (!known) visit(std::integral_constant<std::int64_t, kUnknownResolution>{});
}

struct ChannelPlan {
  std::int32_t channel;
  double impedance;
  double saturation;
};

struct Plan {
  std::array<ChannelPlan, kMaxTemplateChannels> channels;
  std::size_t size = 0;
};

Plan plan_channels(const TemplateState& state, const ImpedanceView& view) {
  Plan plan;
  const LumetRecord& config = state;
  for (std::int64_t c = 0; c < config.channel_count && c < kMaxTemplateChannels; ++c) {
    if (!channel_enabled(config, c)) continue;
    // For NTF_ECG every channel takes the values at index eeg_channel_count; other types index by
    // channel number. An index past the impedance list leaves both values at 0.0.
    const std::int64_t k = config.data_type == code(DataType::NTF_ECG) ? view.eeg_channel_count : c;
    double impedance = 0.0;
    double saturation = 0.0;
    if (k >= 0 && static_cast<std::size_t>(k) < view.impedance.size()) {
      impedance = view.impedance[static_cast<std::size_t>(k)];
      // A shorter saturation list gives 0.0 rather than a read past its end.
      if (static_cast<std::size_t>(k) < view.saturation.size())
        saturation = view.saturation[static_cast<std::size_t>(k)];
    }
    // The plan holds at most 64 entries, one per enabled channel below min(channel_count, 64), in
    // channel order.
    plan.channels[plan.size++] = {static_cast<std::int32_t>(c), impedance, saturation};
  }
  return plan;
}

std::int64_t first_sample_index(const LumetRecord& config, std::int64_t counter) {
  std::int64_t index = 0;
  // On overflow the result is the int64 minimum for a negative counter, otherwise the maximum. For
  // example, counter 4 with 10 samples per package gives 40.
  if (__builtin_mul_overflow(counter, config.package_sample_count, &index)) {
    return counter < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return index;
}

template <std::int64_t Bits>
void decode_package(std::span<const std::uint8_t> data, TemplateState& state, std::int64_t offset, std::int64_t gap,
                    const Plan& plan) {
  const LumetRecord& config = state;
  const bool is_signed = config.resolution_signed != 0;
  const double k = config.k;
  // An unknown resolution has width 0, so frame_bytes is 0 and the bounds check is skipped. Values
  // stay 0, and only the gap moves the offset.
  constexpr int width = Bits == kUnknownResolution ? 0 : find_resolution(Bits)->bytes;
  const std::int64_t frame_bytes = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(plan.size);
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  std::int64_t sample_index = first_sample_index(config, state.last_package_counter);
  for (std::int64_t n = 0; n < config.package_sample_count; ++n) {
    // The whole frame is checked before reading. For example, 3 channels of 2 bytes make 6-byte
    // frames: with 20 bytes of data an offset of 14 fits, and 15 throws.
    if (frame_bytes > 0 && (offset < 0 || offset > size - frame_bytes))
      throw PackageError("package ends before its samples");
    const std::int64_t time_stamp = time_stamp_ms(sample_index, config.sample_rate);
    const std::uint8_t* p = data.data() + offset;
    for (std::size_t i = 0; i < plan.size; ++i) {
      const ChannelPlan& channel = plan.channels[i];
      DecodedValue value;
      if constexpr (Bits != kUnknownResolution) value = decode_fixed<Bits>(is_signed, p, k);
      p += width;
      state.channel_samples.channel(static_cast<std::size_t>(channel.channel))
          .push_back({time_stamp, channel.channel, sample_index, value.raw, value.data, channel.impedance,
                      channel.saturation, false});
    }
    offset += frame_bytes + gap;
    ++sample_index;
  }
}

}  // namespace

int bytes_per_channel(std::int64_t resolution_bits) {
  const Resolution* resolution = find_resolution(resolution_bits);
  return resolution != nullptr ? resolution->bytes : 2;
}

int bytes_consumed(std::int64_t resolution_bits) {
  const Resolution* resolution = find_resolution(resolution_bits);
  return resolution != nullptr ? resolution->bytes : 0;
}

DecodedValue decode_value(std::int64_t resolution_bits, bool is_signed, const std::uint8_t* bytes, double k) {
  // This is returned as is for a resolution outside the table. 0.0 * k is NaN when k is NaN or
  // infinite, just as a zero raw scaled by k would be.
  DecodedValue value{0, 0.0 * k};
  visit_resolution(resolution_bits, [&](auto bits) {
    constexpr std::int64_t known = decltype(bits)::value;
    if constexpr (known != kUnknownResolution) value = decode_fixed<known>(is_signed, bytes, k);
  });
  return value;
}

std::int64_t trans_train_data(std::int16_t word) {
  // For example, 0x0032 gives exponent 2 and mantissa 3, so 12; -32 (0xFFE0) gives exponent 0 and
  // mantissa -2.
  const std::int64_t exponent = word & 15;
  const std::int64_t mantissa = word >> 4;  // arithmetic shift: the upper 12 bits, signed
  return mantissa * (std::int64_t{1} << exponent);
}

std::int64_t truncate_to_int64(double value) {
  if (std::isnan(value)) return 0;
  // A double cast out of int64 range is undefined, so bounds come first. 9223372036854775807.0
  // rounds to 2^63, so every value that reaches the cast is below it.
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t time_stamp_ms(std::int64_t sample_index, double sample_rate) {
  // This also catches a NaN rate. For example, sample index 250 at 500 Hz gives 500 ms.
  if (!(sample_rate > 0.0)) return 0;
  return truncate_to_int64(static_cast<double>(sample_index) * 1000.0 / sample_rate);
}

void read_samples(std::span<const std::uint8_t> data, TemplateState& state, std::int64_t offset, std::int64_t data_gap,
                  std::int64_t lost_sample_count, const ImpedanceView& impedance) {
  const LumetRecord& config = state;
  // The offset is checked only when decoding. An offset equal to the data length passes here and
  // is caught in decode_package when a frame has bytes.
  if (lost_sample_count <= 0 && (offset < 0 || offset > static_cast<std::int64_t>(data.size()))) {
    throw PackageError("Invalid data or offset for data type " + data_type_name(config.data_type));
  }
  const Plan plan = plan_channels(state, impedance);
  if (state.channel_samples.channel_count() == 0) {
    const std::int64_t lists = config.channel_count < 0 ? 0 : std::min(config.channel_count, kMaxTemplateChannels);
    resize_channels(state.channel_samples, static_cast<std::size_t>(lists));
  }
  // Lists that an earlier configuration made may be fewer than the channels now enabled.
  for (std::size_t i = 0; i < plan.size; ++i) {
    // Every list is checked before any sample is appended, so this error leaves the template
    // unchanged.
    if (static_cast<std::size_t>(plan.channels[i].channel) >= state.channel_samples.channel_count()) {
      throw PackageError("channel list missing for channel " + std::to_string(plan.channels[i].channel));
    }
  }

  if (lost_sample_count > 0) {
    // Placeholders carry raw 0, data 0.0 and the final flag set, but real indices and time stamps.
    // For example, 3 lost sample times after counter 4 with 10 samples per package give indices
    // 40, 41 and 42.
    std::int64_t sample_index = first_sample_index(config, state.last_package_counter);
    for (std::int64_t n = 0; n < lost_sample_count; ++n, ++sample_index) {
      const std::int64_t time_stamp = time_stamp_ms(sample_index, config.sample_rate);
      for (std::size_t i = 0; i < plan.size; ++i) {
        const ChannelPlan& channel = plan.channels[i];
        state.channel_samples.channel(static_cast<std::size_t>(channel.channel))
            .push_back(
                {time_stamp, channel.channel, sample_index, 0, 0.0, channel.impedance, channel.saturation, true});
      }
    }
    return;
  }

  visit_resolution(config.resolution_bits,
                   [&](auto bits) { decode_package<decltype(bits)::value>(data, state, offset, data_gap, plan); });
}

}  // namespace sensor::core::decoding
