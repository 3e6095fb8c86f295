// Notification streams of every kind through the decoder: raw bytes as
// notifications, or a generated stream with input bytes mixed in, under a
// device configuration (optionally with templates bent by the input).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/decoding/decoder_core.hpp"
#include "core/decoding/record_serializer.hpp"
#include "fuzz_input.hpp"
#include "stream_generator.hpp"

namespace {

using namespace sensor;

class NullSink final : public core::LogSink {
 public:
  bool enabled(core::LogLevel) const noexcept override { return true; }
  void write(core::LogLevel, std::string_view, std::string_view text) override { written += text.size(); }
  std::size_t written = 0;
};

// Records go through the serialiser, so decoded values from any input reach the wire table
// or, without it, are narrowed to the wire's values.
class CountingSink final : public core::decoding::WireRecordSink {
 public:
  void record(core::decoding::LumetType, std::span<const std::uint8_t> wire,
              const core::records::LumetRecord&) override {
    bytes += wire.size();
  }
  void narrowed_record(core::decoding::LumetType, core::records::LumetRecord&& narrowed,
                       const core::records::LumetRecord* decoded) override {
    bytes += narrowed.channel_samples.sample_count() + (decoded != nullptr ? 1 : 0);
  }
  void error_text(std::string_view) override { ++errors; }
  std::size_t bytes = 0;
  std::size_t errors = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in(data, size);
  const auto kind = static_cast<testing::StreamKind>(in.byte() % 3);
  const auto devices = testing::all_devices(kind);
  testing::DeviceConfig device = devices[in.byte() % devices.size()];
  const std::uint8_t flags = in.byte();

  std::vector<std::vector<std::uint8_t>> notifications;
  if (flags & 8) {
    testing::StreamPlan plan;
    plan.packages_per_type = 12;
    plan.seed = static_cast<std::uint32_t>(in.u64());
    plan.faults = {.small_losses = 1, .reorders = 1, .duplicates = 1, .junk = 3, .responses = 2};
    notifications = testing::generate_stream(device, plan).notifications;
  }
  // The decoder's view of the device may differ from what was generated.
  if (flags & 1) {
    for (auto& slot : device.templates) {
      if (slot) fuzzing::mutate_template(*slot, in);
    }
  }
  if (flags & 2) device.settings.impedance_channel_count = static_cast<std::int64_t>(in.byte()) - 8;
  if (flags & 4) device.settings.contains_qat6 = !device.settings.contains_qat6;
  if (flags & 8) {
    // Input bytes flip bytes of the generated stream.
    while (!in.empty() && !notifications.empty()) {
      auto& n = notifications[in.byte() % notifications.size()];
      const std::uint8_t where = in.byte();
      const std::uint8_t value = in.byte();
      if (!n.empty()) n[where % n.size()] ^= value;
    }
  } else {
    while (!in.empty()) {
      const auto chunk = in.chunk();
      notifications.emplace_back(chunk.begin(), chunk.end());
    }
  }

  NullSink log;
  core::decoding::SystemWallClock clock;
  core::decoding::DecoderCore decoder(&log, &clock);
  device.install(decoder);
  decoder.transferring() = (flags & 16) == 0;
  core::decoding::BurstSettings settings = device.settings;
  settings.data_log_enabled = true;
  settings.feature_map = ~std::uint64_t{0};
  CountingSink sink;
  core::decoding::RecordSerializer output(sink);
  output.set_encoding((flags & 32) == 0);
  output.set_keep_decoded((flags & 64) != 0);
  const auto format = kind == testing::StreamKind::Universal ? core::decoding::FrameFormat::Universal
                                                             : core::decoding::FrameFormat::Concatenated;
  auto locked = decoder.lock();
  for (std::size_t i = 0; i < notifications.size(); ++i) {
    if (kind == testing::StreamKind::Plain) {
      locked->process_plain(settings, output, notifications[i]);
      continue;
    }
    locked->append(notifications[i]);
    if (i % 3 != 2 && i + 1 != notifications.size()) continue;
    core::decoding::BufferScan scan = locked->begin_scan(format);
    while (locked->scan(settings, output, scan)) {
    }
    locked->end_scan(scan);
  }
  return 0;
}
