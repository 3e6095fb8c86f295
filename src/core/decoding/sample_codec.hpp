// Sample values of a package, decoded by the template's resolution and
// appended to its channel lists; also the placeholders for lost packages.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>

#include "core/decoding/template_state.hpp"

namespace sensor::core::decoding {

// A package that cannot be decoded as its template says; caught and logged by
// the package check.
class PackageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Bytes one value takes in the expected package length (unknown resolutions count 2).
int bytes_per_channel(std::int64_t resolution_bits);

// Bytes one value consumes while decoding (unknown resolutions consume none).
int bytes_consumed(std::int64_t resolution_bits);

struct DecodedValue {
  std::int64_t raw = 0;
  double data = 0.0;
};

// One value at `bytes` (which must hold bytes_consumed(resolution_bits) bytes).
DecodedValue decode_value(std::int64_t resolution_bits, bool is_signed, const std::uint8_t* bytes, double k);

// Expands the exponent-coded 16-bit word: the upper 12 bits (signed) shifted
// left by the low 4 bits.
std::int64_t trans_train_data(std::int16_t word);

// Integer part (toward zero) of a double, saturated to int64 and 0 for NaN.
std::int64_t truncate_to_int64(double value);

// Time stamp of a sample number: sampleIndex * 1000 / rate in whole ms (0 without a rate).
std::int64_t time_stamp_ms(std::int64_t sample_index, double sample_rate);

// The last impedance and saturation values per channel, which decoded samples carry.
struct ImpedanceView {
  std::span<const double> impedance;
  std::span<const double> saturation;
  std::int64_t eeg_channel_count = 0;
};

// Decodes the package's samples from `offset` on (lost_sample_count <= 0), or
// appends lost_sample_count sample times of placeholders without reading
// `data`. Sample numbers start at lastPackageCounter * packageSampleCount.
// Throws PackageError for a bad offset or a package that ends early (samples
// appended before that stay).
void read_samples(std::span<const std::uint8_t> data, TemplateState& state, std::int64_t offset, std::int64_t data_gap,
                  std::int64_t lost_sample_count, const ImpedanceView& impedance);

}  // namespace sensor::core::decoding
