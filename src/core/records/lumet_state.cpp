/*
 * Turns a record and its per-channel samples into a compact, lossless byte state, and reads that
 * state back. The LumetState constructor plans a coding for each of the eight sample fields and
 * sums the size. write then emits the version byte, the 13 scalars at 8 bytes each, the MAC, the
 * channel counts and, only when there are samples, each field in its planned form. Reading goes
 * through read_header, which checks the version and bounds the claimed sample count by the state's
 * size, and then read_samples, which either fills channels or, given none, walks the bytes only to
 * check them. Writer and Reader keep a cursor and store every value little-endian, but only Reader
 * checks bounds.
 */
#include "core/records/lumet_state.hpp"

#include "core/records/lumet_wire.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace sensor::core::records {

namespace {

constexpr std::size_t kScalarFields = 13;
// The version byte plus 13 scalars at 8 bytes each gives 1 + 13 * 8 = 105 bytes, the fixed part of
// every record state.
constexpr std::size_t kStateHeaderSize = 1 + kScalarFields * 8;

// The forms of a field; kShared marks one that channel 0 holds for every channel.
enum FieldForm : std::uint8_t { kSame = 0, kPerChannel = 1, kPacked = 2, kFloat32 = 3, kShared = 0x80 };

// The sample fields in the order of the state; a field is handled as 64-bit words (a real's bits).
enum SampleField : std::size_t { kTimeStamp, kChannel, kIndex, kRaw, kData, kImpedance, kSaturation, kLost };
// Ties this enum to the header's field count, so adding a field to only one of them stops the
// build.
static_assert(kLost + 1 == kSampleFields);

// Only these three fields may take the float32 form; read_field refuses float32 on any other
// field.
constexpr bool is_real(std::size_t field) { return field == kData || field == kImpedance || field == kSaturation; }

// Integers become their two's-complement bits and reals their IEEE bits, so comparing words
// compares values bit for bit: -0.0 and 0.0 differ, and a NaN matches only the same NaN bits.
template <std::size_t F>
std::uint64_t field_word(const SampleValue& value) {
  if constexpr (F == kTimeStamp) return static_cast<std::uint64_t>(value.time_stamp_ms);
  if constexpr (F == kChannel) return static_cast<std::uint64_t>(value.channel_index);
  if constexpr (F == kIndex) return static_cast<std::uint64_t>(value.sample_index);
  if constexpr (F == kRaw) return static_cast<std::uint64_t>(value.raw_data);
  if constexpr (F == kData) return std::bit_cast<std::uint64_t>(value.data);
  if constexpr (F == kImpedance) return std::bit_cast<std::uint64_t>(value.impedance);
  if constexpr (F == kSaturation) return std::bit_cast<std::uint64_t>(value.saturation);
  if constexpr (F == kLost) return value.is_lost ? 1 : 0;
}

// The inverse of field_word. Any nonzero word reads as lost, but read_field refuses lost words
// above 1 before they get here.
template <std::size_t F>
void set_field_word(SampleValue& value, std::uint64_t word) {
  if constexpr (F == kTimeStamp) value.time_stamp_ms = static_cast<std::int64_t>(word);
  if constexpr (F == kChannel) value.channel_index = static_cast<std::int64_t>(word);
  if constexpr (F == kIndex) value.sample_index = static_cast<std::int64_t>(word);
  if constexpr (F == kRaw) value.raw_data = static_cast<std::int64_t>(word);
  if constexpr (F == kData) value.data = std::bit_cast<double>(word);
  if constexpr (F == kImpedance) value.impedance = std::bit_cast<double>(word);
  if constexpr (F == kSaturation) value.saturation = std::bit_cast<double>(word);
  if constexpr (F == kLost) value.is_lost = word != 0;
}

// Whether a real's bits survive float32.
bool is_float32(std::uint64_t bits) {
  const double value = std::bit_cast<double>(bits);
  // True only when double to float to double returns the same bits: 0.5 passes, while 0.1 fails
  // because float rounds it.
  return std::bit_cast<std::uint64_t>(static_cast<double>(static_cast<float>(value))) == bits;
}

// The fewest bytes that hold `range`.
std::uint8_t packed_width(std::uint64_t range) {
  // A range of 0 or 255 gives width 1, 256 gives 2, and any range of 2^56 or more gives 8.
  std::uint8_t width = 1;
  while (width < 8 && (range >> (8 * width)) != 0) ++width;
  return width;
}

template <typename T>
T to_little(T value) {
  // A no-op on a little-endian host. On a big-endian host the bytes are reversed, and the same
  // call serves both for writing and, applied again, for reading.
  if constexpr (std::endian::native == std::endian::big) {
    auto bytes = std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
    std::reverse(bytes.begin(), bytes.end());
    return std::bit_cast<T>(bytes);
  }
  return value;
}

// Writes at a running cursor with no bounds checks, so the span must hold every byte that
// LumetState's planned size counts.
class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) : out_(out) {}
  template <typename T>
  void put(T value) {
    value = to_little(value);
    std::memcpy(out_.data() + at_, &value, sizeof value);
    at_ += sizeof value;
  }
  // The low `width` bytes of `value`, little-endian.
  void put_low(std::uint64_t value, std::uint8_t width) {
    // Width 2 with value 0x1234 writes 0x34 and then 0x12. Higher bytes are dropped, so the value
    // must already fit the width.
    for (std::uint8_t i = 0; i < width; ++i) out_[at_ + i] = static_cast<std::uint8_t>(value >> (8 * i));
    at_ += width;
  }
  void put_bytes(const void* data, std::size_t size) {
    // memcpy from a null pointer is undefined even for size 0, and an empty MAC may have no
    // storage behind it.
    if (size != 0) std::memcpy(out_.data() + at_, data, size);
    at_ += size;
  }
  // Uses the same order and widths as Reader::take_sample and kSampleStateSize: four int64, three
  // doubles, then one byte.
  void put_sample(const SampleValue& value) {
    put(value.time_stamp_ms);
    put(value.channel_index);
    put(value.sample_index);
    put(value.raw_data);
    put(value.data);
    put(value.impedance);
    put(value.saturation);
    put<std::uint8_t>(value.is_lost ? 1 : 0);
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t at_ = 0;
};

// take, take_bytes and skip throw WireFormatError when too few bytes remain. take_low does not
// check, so its callers call need for the whole run first.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  template <typename T>
  T take() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, in_.data() + at_, sizeof value);
    at_ += sizeof value;
    // Converting after the copy turns the stored little-endian bytes into host order.
    return to_little(value);
  }
  std::uint64_t take_low(std::uint8_t width) {
    std::uint64_t value = 0;
    for (std::uint8_t i = 0; i < width; ++i) value |= std::uint64_t{in_[at_ + i]} << (8 * i);
    at_ += width;
    return value;
  }
  std::span<const std::uint8_t> take_bytes(std::size_t size) {
    need(size);
    const auto bytes = in_.subspan(at_, size);
    at_ += size;
    return bytes;
  }
  SampleValue take_sample() {
    SampleValue value;
    value.time_stamp_ms = take<std::int64_t>();
    value.channel_index = take<std::int64_t>();
    value.sample_index = take<std::int64_t>();
    value.raw_data = take<std::int64_t>();
    value.data = take<double>();
    value.impedance = take<double>();
    value.saturation = take<double>();
    value.is_lost = take<std::uint8_t>() != 0;
    return value;
  }
  void skip(std::size_t size) { take_bytes(size); }
  std::size_t left() const { return in_.size() - at_; }
  void need(std::size_t size) const {
    if (left() < size) throw WireFormatError("record state is truncated");
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t at_ = 0;
};

[[noreturn]] void refuse_state(const char* what) { throw WireFormatError(std::string("record state: ") + what); }

// Every channel holds as many samples, at least one: then a field may be said once for all of them.
bool channels_alike(const ChannelSamples& channels) {
  // Returns false with no channels or an empty channel 0, matching the reader's layout.alike, so
  // the shared flag is only planned where the reader will accept it.
  if (channels.channel_count() == 0 || channels.channel(0).empty()) return false;
  for (std::size_t c = 1; c < channels.channel_count(); ++c) {
    if (channels.channel(c).size() != channels.channel(0).size()) return false;
  }
  return true;
}

// Whether every sample of `channels` holds `value` in field F.
template <std::size_t F>
bool all_hold(const ChannelSamples& channels, std::size_t from_channel, std::uint64_t value) {
  // Starts at from_channel because every channel before it is empty.
  for (std::size_t c = from_channel; c < channels.channel_count(); ++c) {
    for (const SampleValue& sample : channels.channel(c)) {
      if (field_word<F>(sample) != value) return false;
    }
  }
  return true;
}

// Whether field F is the same within each channel.
template <std::size_t F>
bool each_channel_holds_one(const ChannelSamples& channels) {
  for (std::size_t c = 0; c < channels.channel_count(); ++c) {
    const std::span<const SampleValue> channel = channels.channel(c);
    for (const SampleValue& sample : channel) {
      // An empty channel passes trivially. This comparison decides whether a single value per
      // channel can replace the samples.
      if (field_word<F>(sample) != field_word<F>(channel[0])) return false;
    }
  }
  return true;
}

// Whether field F of every channel is channel 0's (channels_alike holds).
template <std::size_t F>
bool channels_share(const ChannelSamples& channels) {
  // Relies on channels_alike, so every channel is as long as channel 0 and model[i] is in range.
  const std::span<const SampleValue> model = channels.channel(0);
  for (std::size_t c = 1; c < channels.channel_count(); ++c) {
    const std::span<const SampleValue> channel = channels.channel(c);
    for (std::size_t i = 0; i < channel.size(); ++i) {
      if (field_word<F>(channel[i]) != field_word<F>(model[i])) return false;
    }
  }
  return true;
}

// Whether every real of field F of the first `channel_count` channels survives float32.
template <std::size_t F>
bool all_floats(const ChannelSamples& channels, std::size_t channel_count) {
  for (std::size_t c = 0; c < channel_count; ++c) {
    for (const SampleValue& sample : channels.channel(c)) {
      if (!is_float32(field_word<F>(sample))) return false;
    }
  }
  return true;
}

// Field F of the first `channel_count` channels packed: counted from their least value, in the bytes that their
// range takes.
template <std::size_t F>
FieldCoding packed_field(const ChannelSamples& channels, std::size_t channel_count, std::uint8_t form,
                         std::size_t count) {
  auto low = std::numeric_limits<std::int64_t>::max(), high = std::numeric_limits<std::int64_t>::min();
  for (std::size_t c = 0; c < channel_count; ++c) {
    for (const SampleValue& sample : channels.channel(c)) {
      const auto value = static_cast<std::int64_t>(field_word<F>(sample));
      low = std::min(low, value);
      high = std::max(high, value);
    }
  }
  // The range is taken as an unsigned difference, so widely spread signed values do not overflow.
  // For example, low -5 and high 250 give 255 and width 1. The size counts a form byte, a width
  // byte, the 8-byte base, then count * width bytes.
  const std::uint8_t width = packed_width(static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low));
  return {form, width, static_cast<std::uint64_t>(low), 1 + 1 + 8 + count * width};
}

// The cheapest coding of field F of `channels` (at least one sample); each test gives up at the first sample
// that fails it, so a field that varies costs little more than its packing.
template <std::size_t F>
FieldCoding plan_field(const ChannelSamples& channels, bool alike, std::size_t total) {
  std::size_t first_channel = 0;
  while (channels.channel(first_channel).empty()) ++first_channel;
  const std::uint64_t first = field_word<F>(channels.channel(first_channel)[0]);
  // One value for every sample costs 9 bytes and beats every other form, so it is tried first.
  if (all_hold<F>(channels, first_channel, first)) return {kSame, 0, first, 1 + 8};
  const bool shared = alike && channels_share<F>(channels);
  const std::size_t channel_count = shared ? 1 : channels.channel_count();
  // A shared field codes only channel 0's samples; the reader copies them to the others.
  const std::size_t count = shared ? channels.channel(0).size() : total;
  const std::uint8_t sharing = shared ? kShared : 0;
  FieldCoding best;
  // float32 is taken over packing whenever every real fits, without comparing the two sizes.
  if (is_real(F) && all_floats<F>(channels, channel_count)) {
    best = {static_cast<std::uint8_t>(kFloat32 | sharing), 0, 0, 1 + 4 * count};
  } else {
    best = packed_field<F>(channels, channel_count, kPacked | sharing, count);
  }
  const std::size_t per_channel_size = 1 + 8 * channels.channel_count();
  // Per-channel is never shared and is taken only when strictly smaller. For 4 channels of 250
  // samples, each constant at a different value, packing at width 1 costs 1 + 1 + 8 + 1000 = 1010
  // bytes against 1 + 8 * 4 = 33.
  if (per_channel_size < best.size && each_channel_holds_one<F>(channels)) return {kPerChannel, 0, 0, per_channel_size};
  return best;
}

template <std::size_t F>
void write_field(Writer& writer, const FieldCoding& coding, const ChannelSamples& channels) {
  // The form byte goes out with its shared bit, which read_field checks.
  writer.put(coding.form);
  const std::uint8_t form = coding.form & ~kShared;
  if (form == kSame) {
    writer.put(coding.base);
    return;
  }
  // A shared field writes only channel 0's samples, in the same count the reader derives from
  // layout.first_count.
  const std::size_t channel_count = (coding.form & kShared) != 0 ? 1 : channels.channel_count();
  if (form == kPerChannel) {
    for (std::size_t c = 0; c < channel_count; ++c) {
      const std::span<const SampleValue> channel = channels.channel(c);
      // An empty channel still gets a word, written as 0, so the reader can read one word per
      // channel; it sets nothing with it.
      writer.put(channel.empty() ? std::uint64_t{0} : field_word<F>(channel[0]));
    }
    return;
  }
  if (form == kPacked) {
    writer.put(coding.width);
    writer.put(coding.base);
    for (std::size_t c = 0; c < channel_count; ++c) {
      for (const SampleValue& value : channels.channel(c))
        writer.put_low(field_word<F>(value) - coding.base, coding.width);
    }
    return;
  }
  // The remaining form is float32, written as the float's bits.
  for (std::size_t c = 0; c < channel_count; ++c) {
    for (const SampleValue& value : channels.channel(c)) {
      writer.put(std::bit_cast<std::uint32_t>(static_cast<float>(std::bit_cast<double>(field_word<F>(value)))));
    }
  }
}

// Where a state's samples stand, from the counts of its channels.
struct SampleLayout {
  // Raw bytes of the header's counts. They are read through count() and never copied.
  std::span<const std::uint8_t> counts;  // little-endian uint32 a channel
  std::size_t channel_count = 0;
  std::size_t total = 0;
  std::size_t first_count = 0;  // channel 0's
  bool alike = false;           // as channels_alike
  // Decodes channel's count from the raw bytes; channel must be below channel_count.
  std::size_t count(std::size_t channel) const {
    std::uint32_t count;
    std::memcpy(&count, counts.data() + 4 * channel, 4);
    return to_little(count);
  }
};

// Field F of the samples, into `channels` (sized by the layout), or only checked and passed over when there are
// none.
template <std::size_t F>
void read_field(Reader& reader, const SampleLayout& layout, ChannelSamples* channels) {
  const auto form_byte = reader.take<std::uint8_t>();
  const bool shared = (form_byte & kShared) != 0;
  const std::uint8_t form = form_byte & ~kShared;
  // Sharing is accepted only with packed or float32 and only when the counts are alike, which is
  // where plan_field can produce it. Elsewhere, copying channel 0 to the other channels would go
  // out of range.
  if (shared && (!layout.alike || form == kSame || form == kPerChannel)) {
    refuse_state("a field is shared where it cannot be");
  }
  // Forms above float32, and float32 on an integer field, are refused.
  if (form > kFloat32 || (form == kFloat32 && !is_real(F))) refuse_state("unknown field coding");
  const std::size_t count = shared ? layout.first_count : layout.total;
  // Calls next exactly count times, in the writer's order: channel by channel, sample by sample.
  // With no channels given, it only advances the reader.
  const auto set_all = [&](auto&& next) {
    if (channels == nullptr) {
      for (std::size_t i = 0; i < count; ++i) next();
      return;
    }
    if (shared) {
      std::vector<SampleValue>& model = channels->channel(0);
      for (SampleValue& value : model) set_field_word<F>(value, next());
      for (std::size_t c = 1; c < channels->channel_count(); ++c) {
        std::vector<SampleValue>& channel = channels->channel(c);
        for (std::size_t i = 0; i < channel.size(); ++i) set_field_word<F>(channel[i], field_word<F>(model[i]));
      }
      return;
    }
    for (std::size_t c = 0; c < channels->channel_count(); ++c) {
      for (SampleValue& value : channels->channel(c)) set_field_word<F>(value, next());
    }
  };
  const auto check_lost = [](std::uint64_t w) {
    // Applied to every lost word, even when only checking, because a value other than 0 or 1 would
    // not round-trip.
    if (F == kLost && w > 1) refuse_state("a lost mark is neither 0 nor 1");
    return w;
  };
  // Only a lost mark can be out of range: every other value is passed over unread when only checked.
  const bool pass_over = channels == nullptr && F != kLost;
  switch (form) {
    case kSame: {
      const std::uint64_t w = check_lost(reader.take<std::uint64_t>());
      if (channels != nullptr) set_all([w] { return w; });
      return;
    }
    case kPerChannel: {
      // Checked before the loop, so a truncated per-channel section throws before any sample is
      // set.
      reader.need(8 * layout.channel_count);
      for (std::size_t c = 0; c < layout.channel_count; ++c) {
        const std::uint64_t w = check_lost(reader.take<std::uint64_t>());
        if (channels == nullptr) continue;
        for (SampleValue& value : channels->channel(c)) set_field_word<F>(value, w);
      }
      return;
    }
    case kPacked: {
      const auto width = reader.take<std::uint8_t>();
      const auto base = reader.take<std::uint64_t>();
      // The width must be within the 1 to 8 that packed_width produces; a wider one would shift
      // past a 64-bit word.
      if (width < 1 || width > 8) refuse_state("a packed width outside 1 to 8");
      // take_low does no checks, so the whole run is checked here. Sample counts are bounded by
      // the state's size, so count * width cannot wrap.
      reader.need(count * width);
      if (pass_over) {
        reader.skip(count * width);
        return;
      }
      set_all([&] { return check_lost(base + reader.take_low(width)); });
      return;
    }
    default: {
      // The same check for 4-byte floats, before the unchecked run of takes.
      reader.need(count * 4);
      if (pass_over) {
        reader.skip(count * 4);
        return;
      }
      set_all([&] {
        const auto single = std::bit_cast<float>(reader.take<std::uint32_t>());
        return std::bit_cast<std::uint64_t>(static_cast<double>(single));
      });
      return;
    }
  }
}

// Expands over field indices 0 to 7, so each field gets its own instantiation and coding.
template <std::size_t... F>
std::array<FieldCoding, kSampleFields> plan_fields(const ChannelSamples& channels, std::size_t total,
                                                   std::index_sequence<F...>) {
  const bool alike = channels_alike(channels);
  return {plan_field<F>(channels, alike, total)...};
}

// The comma fold runs the fields in index order, the same order read_fields reads them.
template <std::size_t... F>
void write_fields(Writer& writer, const std::array<FieldCoding, kSampleFields>& codings, const ChannelSamples& channels,
                  std::index_sequence<F...>) {
  (write_field<F>(writer, codings[F], channels), ...);
}

template <std::size_t... F>
void read_fields(Reader& reader, const SampleLayout& layout, ChannelSamples* channels, std::index_sequence<F...>) {
  (read_field<F>(reader, layout, channels), ...);
}

constexpr auto kFieldSequence = std::make_index_sequence<kSampleFields>();

void check_version(std::uint8_t version, std::uint8_t expected) {
  // Record and sample states have separate version numbers, and a state is refused unless its
  // version matches exactly.
  if (version != expected) throw WireFormatError("unknown record state version " + std::to_string(version));
}

}  // namespace

// fields and channels are held by reference and must outlive the state until write is called.
LumetState::LumetState(const LumetRecord& fields, const ChannelSamples& channels)
    : fields_(fields), channels_(channels) {
  const std::size_t total = channels.sample_count();
  // Fixed header, the MAC as a uint32 length and its bytes, then a uint32 channel count and a
  // uint32 count per channel.
  size_ = kStateHeaderSize + 4 + fields.device_mac.size() + 4 + 4 * channels.channel_count();
  // With no samples, no field sections are planned or written, and codings_ stays zeroed.
  if (total == 0) return;
  codings_ = plan_fields(channels, total, kFieldSequence);
  for (const FieldCoding& coding : codings_) size_ += coding.size;
  // A state may claim only so many samples per byte: past that, the lost marks take a byte each.
  if (total > kMaxStateSamplesPerByte * size_) {
    // For example, 10,000 samples in 4 channels with a 6-byte MAC and every field constant give
    // 135 + 72 = 207 bytes. 16 * 207 is 3312, which is below 10,000, so lost becomes 1 + 1 + 8 +
    // 10000 bytes and the size 10208, which read_header accepts. Because the packed marks alone
    // take a byte per sample, the limit always holds afterwards.
    size_ -= codings_[kLost].size;
    codings_[kLost] = {kPacked, 1, 0, 1 + 1 + 8 + total};
    size_ += codings_[kLost].size;
  }
}

// The byte order here must match read_header and read_samples exactly.
void LumetState::write(std::span<std::uint8_t> out) const {
  Writer writer(out);
  const LumetRecord& record = fields_;
  writer.put(kRecordStateVersion);
  writer.put(record.data_type);
  writer.put(record.sample_rate);
  writer.put(record.channel_count);
  writer.put(record.package_sample_count);
  writer.put(record.package_index_length);
  writer.put(record.last_package_counter);
  writer.put(record.last_package_index);
  writer.put(record.lost_package_count);
  writer.put(record.resolution_bits);
  writer.put(record.resolution_signed);
  writer.put(record.channel_mask);
  writer.put(record.min_package_sample_count);
  writer.put(record.k);
  // The MAC length is written as uint32, and read_header reads it back the same way.
  writer.put(static_cast<std::uint32_t>(record.device_mac.size()));
  writer.put_bytes(record.device_mac.data(), record.device_mac.size());
  writer.put(static_cast<std::uint32_t>(channels_.channel_count()));
  for (std::size_t c = 0; c < channels_.channel_count(); ++c) {
    writer.put(static_cast<std::uint32_t>(channels_.channel(c).size()));
  }
  // Field sections follow only when there are samples, matching read_samples' check of
  // layout.total.
  if (channels_.sample_count() != 0) write_fields(writer, codings_, channels_, kFieldSequence);
}

namespace {

// Uses the same order and 8-byte widths as write.
void read_scalars(Reader& reader, LumetRecord& record) {
  record.data_type = reader.take<std::int64_t>();
  record.sample_rate = reader.take<double>();
  record.channel_count = reader.take<std::int64_t>();
  record.package_sample_count = reader.take<std::int64_t>();
  record.package_index_length = reader.take<std::int64_t>();
  record.last_package_counter = reader.take<std::int64_t>();
  record.last_package_index = reader.take<std::int64_t>();
  record.lost_package_count = reader.take<std::int64_t>();
  record.resolution_bits = reader.take<std::int64_t>();
  record.resolution_signed = reader.take<std::int64_t>();
  record.channel_mask = reader.take<std::uint64_t>();
  record.min_package_sample_count = reader.take<std::int64_t>();
  record.k = reader.take<double>();
}

// The fields (into `fields`, when given) and the channels' counts; the reader is left at the samples.
SampleLayout read_header(Reader& reader, std::size_t state_size, LumetRecord* fields) {
  check_version(reader.take<std::uint8_t>(), kRecordStateVersion);
  if (fields != nullptr) {
    read_scalars(reader, *fields);
  } else {
    // When only samples are wanted, the scalars are passed over but still length-checked.
    reader.skip(kScalarFields * 8);
  }
  const auto mac = reader.take_bytes(reader.take<std::uint32_t>());
  if (fields != nullptr) fields->device_mac.assign(mac.begin(), mac.end());
  SampleLayout layout;
  layout.channel_count = reader.take<std::uint32_t>();
  // take_bytes bounds the channel count by the bytes that remain, before any count is read.
  layout.counts = reader.take_bytes(std::size_t{4} * layout.channel_count);
  // The counts are checked against the state's size before anything is allocated for them, and summed so
  // that no product can wrap.
  const std::uint64_t most = std::uint64_t{kMaxStateSamplesPerByte} * state_size;
  std::uint64_t total = 0;
  // A 200-byte state may claim at most 3200 samples. Each sum is checked as it is made, so total
  // never exceeds the limit by more than one uint32 count and cannot wrap.
  for (std::size_t c = 0; c < layout.channel_count; ++c) {
    total += layout.count(c);
    if (total > most) refuse_state("more samples than its size allows");
  }
  layout.total = static_cast<std::size_t>(total);
  layout.first_count = layout.channel_count == 0 ? 0 : layout.count(0);
  // Matches channels_alike on the writer's side: channel 0 must be non-empty and every count must
  // equal it.
  layout.alike = layout.first_count != 0;
  for (std::size_t c = 1; c < layout.channel_count && layout.alike; ++c) {
    layout.alike = layout.count(c) == layout.first_count;
  }
  return layout;
}

// The samples after the header, into `channels`, or only checked when there are none.
void read_samples(Reader& reader, const SampleLayout& layout, ChannelSamples* channels) {
  if (channels != nullptr) {
    channels->reset(0);
    // Channels are sized from the counts with default samples, and read_fields then overwrites
    // every field.
    for (std::size_t c = 0; c < layout.channel_count; ++c) channels->add_channel().resize(layout.count(c));
  }
  if (layout.total != 0) read_fields(reader, layout, channels, kFieldSequence);
  // Every byte must be consumed; anything left over is refused.
  if (reader.left() != 0) refuse_state("bytes after the samples");
}

}  // namespace

void read_lumet_state(std::span<const std::uint8_t> state, LumetRecord& record) {
  Reader reader(state);
  const SampleLayout layout = read_header(reader, state.size(), &record);
  read_samples(reader, layout, &record.channel_samples);
}

// Passes no channels, so the samples are walked and checked but not stored, and
// record.channel_samples keeps its contents.
void read_lumet_fields(std::span<const std::uint8_t> state, LumetRecord& record) {
  Reader reader(state);
  const SampleLayout layout = read_header(reader, state.size(), &record);
  read_samples(reader, layout, nullptr);
}

void read_lumet_samples(std::span<const std::uint8_t> state, ChannelSamples& channels) {
  Reader reader(state);
  // The scalars and MAC are skipped, not stored, because no record is given.
  const SampleLayout layout = read_header(reader, state.size(), nullptr);
  read_samples(reader, layout, &channels);
}

// The fixed-size span guarantees room for the version byte and the 57-byte sample.
void write_sample_state(const SampleValue& value, std::span<std::uint8_t, kSampleStateTotal> out) {
  Writer writer(out);
  writer.put(kSampleStateVersion);
  writer.put_sample(value);
}

SampleValue read_sample_state(std::span<const std::uint8_t> state) {
  Reader reader(state);
  check_version(reader.take<std::uint8_t>(), kSampleStateVersion);
  const SampleValue value = reader.take_sample();
  // A short state has already thrown from take; a longer one is refused here.
  if (reader.left() != 0) throw WireFormatError("sample state is too long");
  return value;
}

}  // namespace sensor::core::records
