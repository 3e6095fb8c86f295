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
#include <span>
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

// The record's own clear() drops the samples and resets the index state; the
// context's clear also empties the pending list.
struct TemplateState : LumetRecord {
  TemplateState() = default;
  explicit TemplateState(const LumetRecord& record) : LumetRecord(record) {}

  PendingList pending;
};

}  // namespace sensor::core::decoding
