// One template record of a data context: a batch record whose configuration
// tells how a data type's packages are laid out, whose counters hold the
// running package-index state and whose channels gather the samples until the
// cut, together with its reorder (pending) list.
//
// Storage is recycled: emptying a channel or a pending entry keeps its
// capacity, so a steady stream allocates nothing per package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/decoding/decoder_model.hpp"
#include "core/records/lumet_record.hpp"

namespace sensor::core::decoding {

// Bounds a template must meet before any package is decoded into it, so that
// numbers from a device or a recording never drive an unbounded allocation.
inline constexpr std::int64_t kMaxTemplateChannels = 64;
inline constexpr std::int64_t kMaxPackageSampleCount = 4096;
inline constexpr std::int64_t kMaxMinPackageSampleCount = 65535;
// Values in one package (sample times x enabled channels). It also bounds the
// placeholders for up to 99 lost packages; a BLE notification holds far fewer.
inline constexpr std::int64_t kMaxValuesPerPackage = 4096;

// Counts within the bounds above and K not 0 or less.
bool usable_for_decoding(const LumetRecord& config);

inline bool channel_enabled(const LumetRecord& config, std::int64_t channel) {
  return channel >= 0 && channel < 64 && ((config.channel_mask >> channel) & 1U) != 0;
}

// Number of channels below channelCount whose mask bit is set.
std::int64_t real_channel_count(const LumetRecord& config);

// Makes exactly `count` channels: the first ones keep their samples, new ones
// start empty, the rest go.
void resize_channels(ChannelSamples& channels, std::size_t count);

// Packages waiting for the ones before them, oldest first.
class PendingList {
 public:
  struct Entry {
    std::int64_t index = 0;
    std::vector<std::uint8_t> bytes;
  };

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& operator[](std::size_t position) const { return entries_[position]; }

  void push(std::int64_t index, std::span<const std::uint8_t> bytes);
  // Moves the entry out of the list (its buffer comes back through recycle()).
  Entry take(std::size_t position);
  void recycle(Entry&& entry);
  void clear();

 private:
  std::vector<Entry> entries_;
  std::vector<std::vector<std::uint8_t>> spare_buffers_;
};

// How a layout met the packages of its type: those it took (decoded, or a
// repeat of one) and those it could not lay out, with the first one's reason.
// A layout that took none of many is not the one the packages were written in.
struct LayoutFit {
  std::uint64_t taken = 0;
  std::uint64_t refused = 0;
  std::string first_refusal;

  void took() { ++taken; }
  template <typename MakeText>
  void refuse(MakeText&& make_text) {
    if (refused++ == 0) first_refusal = make_text();
  }
  // The reason when every package was refused, else none.
  std::optional<std::string> unfit(std::int64_t data_type) const;
};

// The record's own clear() drops the samples and resets the index state; the
// context's clear also empties the pending list.
struct TemplateState : LumetRecord {
  TemplateState() = default;
  explicit TemplateState(const LumetRecord& record) : LumetRecord(record) {}

  PendingList pending;
  LayoutFit fit;
};

}  // namespace sensor::core::decoding
