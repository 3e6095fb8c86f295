// One template record of a data context: the configuration that tells how a
// data type's packages are laid out, its running package-index state, the
// samples gathered since the last cut and its reorder (pending) list.
//
// Storage is recycled: emptying a channel list or a pending entry keeps its
// capacity, so a steady stream allocates nothing per package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/decoder_model.hpp"
#include "core/lumet_record.hpp"

namespace sensor::core {

// Bounds a template must meet before any package is decoded into it, so that
// numbers from a device or a recording never drive an unbounded allocation.
inline constexpr std::int64_t kMaxTemplateChannels = 64;
inline constexpr std::int64_t kMaxPackageSampleCount = 4096;
inline constexpr std::int64_t kMaxMinPackageSampleCount = 65535;

struct TemplateConfig {
  std::string deviceMac;
  std::int64_t dataType = package_type::NTF_EEG;
  double sampleRate = 0.0;
  std::int64_t channelCount = 0;
  std::int64_t packageSampleCount = 0;
  std::int64_t packageIndexLength = 2;
  std::int64_t resolutionBits = 0;
  std::int64_t resolutionSigned = 0;
  std::uint64_t channelMask = 0;
  std::int64_t minPackageSampleCount = 0;
  double K = 0.0;

  // True when counts and K are positive and within the bounds above.
  bool usable_for_decoding() const;
  bool channel_enabled(std::int64_t channel) const {
    return channel >= 0 && channel < 64 && ((channelMask >> channel) & 1U) != 0;
  }
};

// The per-channel sample lists (index = channel number). "No lists" and
// "n empty lists" are different states, as the cut and the decoders tell them
// apart.
class ChannelLists {
 public:
  std::size_t count() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::vector<SampleValue>& operator[](std::size_t channel) { return storage_[channel]; }
  const std::vector<SampleValue>& operator[](std::size_t channel) const { return storage_[channel]; }

  // Drops every list (keeping the storage for reuse).
  void reset();
  // Makes exactly `n` lists: existing ones keep their samples, new ones start empty.
  void resize(std::size_t n);

 private:
  std::vector<std::vector<SampleValue>> storage_;
  std::size_t count_ = 0;
};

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

struct TemplateState {
  TemplateConfig config;
  std::int64_t lastPackageCounter = 0;
  std::int64_t lastPackageIndex = 0;
  std::int64_t lostPackageCount = 0;
  ChannelLists channels;
  PendingList pending;

  // The record's own clear: samples dropped, index state reset, configuration kept.
  void clear();
};

}  // namespace sensor::core
