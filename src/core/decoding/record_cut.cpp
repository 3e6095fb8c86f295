/*
 * Slices a template's per-channel sample lists into records of min_package_sample_count sample
 * times each. Each record goes to env.output as a RecordView of spans into those lists, and the
 * samples sent are erased afterwards. The reference channel's list sets the record count, and the
 * spans stay valid because the lists are trimmed only after the last record is handed on.
 */
#include "core/decoding/record_cut.hpp"

#include <algorithm>
#include <exception>
#include <string>

namespace sensor::core::decoding {

std::size_t reference_channel(const TemplateState& state) {
  const LumetRecord& config = state;
  if (channel_enabled(config, 0)) return 0;
  // A disabled channel 0 whose list still holds samples, as an earlier configuration may leave,
  // still sets the count.
  if (state.channel_samples.channel_count() > 0 && !state.channel_samples.channel(0).empty()) return 0;
  for (std::int64_t c = 1; c < std::min(config.channel_count, kMaxTemplateChannels); ++c) {
    if (channel_enabled(config, c)) return static_cast<std::size_t>(c);
  }
  // With no channel enabled the result is 0 as well; cut_records then checks it against the list
  // count.
  return 0;
}

void cut_records(const DecodeEnv& env, LumetType slot, TemplateState& state) {
  if (!env.transferring || state.channel_samples.channel_count() == 0) return;
  const LumetRecord& config = state;
  const std::int64_t per_record = config.min_package_sample_count;
  if (per_record <= 0) return;
  const std::size_t reference = reference_channel(state);
  if (reference >= state.channel_samples.channel_count()) return;
  const std::int64_t available = static_cast<std::int64_t>(state.channel_samples.channel(reference).size());
  if (available < per_record) return;

  // For example, 250 samples at 100 per record give 2 records: 200 samples go out and 50 stay for
  // the next cut.
  const std::int64_t records = available / per_record;
  const std::size_t channel_count =
      static_cast<std::size_t>(std::clamp<std::int64_t>(config.channel_count, 0, kMaxTemplateChannels));
  RecordView view;
  view.data_type = config.data_type;
  view.device_mac = config.device_mac;
  view.sample_rate = config.sample_rate;
  view.channel_count = static_cast<std::int64_t>(channel_count);
  view.min_package_sample_count = per_record;
  view.lost_package_count = state.lost_package_count;
  const std::size_t size = static_cast<std::size_t>(per_record);
  // One record that takes every sample the template holds: the samples may move instead of being copied.
  bool whole = records == 1 && state.channel_samples.channel_count() <= channel_count;
  for (std::size_t c = 0; whole && c < state.channel_samples.channel_count(); ++c) {
    whole = state.channel_samples.channel(c).size() == size;
  }
  view.whole = whole ? &state.channel_samples : nullptr;
  for (std::int64_t r = 0; r < records; ++r) {
    const std::size_t begin = static_cast<std::size_t>(r) * size;
    for (std::size_t c = 0; c < channel_count; ++c) {
      // A missing or shorter channel gives a shorter (or empty) slice; nothing is padded.
      if (c >= state.channel_samples.channel_count()) {
        view.channels[c] = {};
        continue;
      }
      const std::vector<SampleValue>& list = state.channel_samples.channel(c);
      const std::size_t from = std::min(begin, list.size());
      const std::size_t to = std::min(begin + size, list.size());
      view.channels[c] = std::span<const SampleValue>(list.data() + from, to - from);
    }
    try {
      // Anything not derived from std::exception leaves the method here, before any samples are
      // trimmed.
      env.output->record(slot, view);
    } catch (const std::exception& failure) {
      // The record is lost; the others, and the template, go on as if it had been sent.
      env.diag.error(std::string("Failed to serialize Lumet to FlatBuffers: ") + failure.what());
    }
  }

  // Every list loses the same count from its front, not only the reference one. The erase is
  // capped, so a shorter list is just emptied. resize_channels first drops lists past
  // channel_count along with their samples, and adds missing ones empty.
  const std::size_t taken = static_cast<std::size_t>(records) * size;
  resize_channels(state.channel_samples, channel_count);
  for (std::size_t c = 0; c < channel_count; ++c) {
    std::vector<SampleValue>& list = state.channel_samples.channel(c);
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min(taken, list.size())));
  }
}

}  // namespace sensor::core::decoding
