/*
 * While a transfer runs, cuts each template's gathered channel samples into records of
 * minPackageSampleCount samples, hands each record to env.output, then drops the samples it used.
 * reference_channel picks the channel whose length decides how many whole records there are. Every
 * other channel is sliced at the same offsets, even when that gives it a short or empty slice. A
 * record that fails to serialize is logged and skipped, and the rest still go out.
 */
#include "core/record_cut.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace sensor::core {

std::size_t reference_channel(const TemplateState& state) {
  const TemplateConfig& config = state.config;
  // Channel 0 is the reference when it is enabled or already holds samples; otherwise the lowest
  // enabled channel below the clamped count is used, and 0 when there is none.
  if (config.channel_enabled(0) || (!state.channels.empty() && !state.channels[0].empty())) return 0;
  for (std::int64_t c = 1; c < std::min(config.channelCount, kMaxTemplateChannels); ++c) {
    if (config.channel_enabled(c)) return static_cast<std::size_t>(c);
  }
  return 0;
}

void cut_records(const DecodeEnv& env, LumetType slot, TemplateState& state) {
  if (!env.transferring || state.channels.empty()) return;
  const TemplateConfig& config = state.config;
  const std::int64_t per_record = config.minPackageSampleCount;
  if (per_record <= 0) return;
  const std::size_t reference = reference_channel(state);
  // The reference channel may not exist yet in state.channels; then nothing is cut.
  if (reference >= state.channels.count()) return;
  const std::int64_t available = static_cast<std::int64_t>(state.channels[reference].size());
  if (available < per_record) return;

  // Example: 250 samples at 100 per record give 2 records, and the 50 left over wait for the next
  // call.
  const std::int64_t records = available / per_record;
  // The clamp turns a negative count into no channels and keeps a large count within
  // kMaxTemplateChannels.
  const std::size_t channel_count =
      static_cast<std::size_t>(std::clamp<std::int64_t>(config.channelCount, 0, kMaxTemplateChannels));
  RecordView view;
  view.dataType = config.dataType;
  view.deviceMac = config.deviceMac;
  view.sampleRate = config.sampleRate;
  view.channelCount = static_cast<std::int64_t>(channel_count);
  view.minPackageSampleCount = per_record;
  view.lostPackageCount = state.lostPackageCount;
  const std::size_t size = static_cast<std::size_t>(per_record);
  for (std::int64_t r = 0; r < records; ++r) {
    const std::size_t begin = static_cast<std::size_t>(r) * size;
    for (std::size_t c = 0; c < channel_count; ++c) {
      // A missing or shorter channel gives a shorter (or empty) slice; nothing is padded.
      if (c >= state.channels.count()) {
        view.channels[c] = {};
        continue;
      }
      const std::vector<SampleValue>& list = state.channels[c];
      const std::size_t from = std::min(begin, list.size());
      const std::size_t to = std::min(begin + size, list.size());
      // The span points into state.channels, so the view must be used before the erase below.
      view.channels[c] = std::span<const SampleValue>(list.data() + from, to - from);
    }
    try {
      env.output->record(slot, view);
    } catch (const std::exception& failure) {
      // The record is lost; the others, and the template, go on as if it had been sent.
      env.diag.error(std::string("Failed to serialize Lumet to FlatBuffers: ") + failure.what());
    }
  }

  const std::size_t taken = static_cast<std::size_t>(records) * size;
  // Channels past the count are dropped here, and missing ones are added empty, so that the loop
  // below can index every one.
  state.channels.resize(channel_count);
  for (std::size_t c = 0; c < channel_count; ++c) {
    std::vector<SampleValue>& list = state.channels[c];
    // Every channel loses the same prefix. Example: 2 records of 100 take 200 samples, so a
    // channel holding 150 is emptied.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(taken, list.size())));
  }
}

}  // namespace sensor::core
