// Single packages against templates of every layout: all fourteen slots get
// one (input-bent) configuration, then each package goes through the dispatch.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/decoding/decoder_core.hpp"
#include "core/decoding/package_decoder.hpp"
#include "fuzz_input.hpp"

namespace {

using namespace sensor;

// Reports every level as enabled, so any code that asks enabled() before logging goes on to build
// its text; the text is then dropped.
class NullSink final : public core::LogSink {
 public:
  bool enabled(core::LogLevel) const noexcept override { return true; }
  void write(core::LogLevel, std::string_view, std::string_view) override {}
};

// Discards each record and error text, since this target checks only that decoding ends without a
// sanitizer finding.
class NullOutput final : public core::decoding::DecodeOutput {
 public:
  void record(core::decoding::LumetType, const core::decoding::RecordView&) override {}
  void error_text(std::string_view) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FuzzInput in(data, size);
  NullSink log;
  core::decoding::SystemWallClock clock;
  core::decoding::DecoderCore decoder(&log, &clock);
  decoder.transferring() = true;
  core::records::LumetRecord config;
  config.device_mac = "AA:BB";
  // The data type and the template fields both come from the input, so one bent configuration is
  // shared by all slots.
  config.data_type = in.byte();
  fuzzing::mutate_template(config, in);
  // Bit 1 clears every slot's state, bits 2, 4 and 8 set the PPG, SpO2 and qat6 switches, and bit
  // 16 sets an impedance channel count.
  const std::uint8_t flags = in.byte();
  for (std::size_t slot = 0; slot < core::decoding::kTemplateCount; ++slot) {
    // Each slot gets its own TemplateState built from the same config, so no two slots share one
    // state object.
    auto state = std::make_shared<core::decoding::TemplateState>(config);
    if (flags & 1) state->clear();
    decoder.lock()->replace_slot(static_cast<core::decoding::LumetType>(slot), state);
  }
  core::decoding::BurstSettings settings;
  // Every feature bit set.
  settings.feature_map = ~std::uint64_t{0};
  settings.ppg_switch_on = flags & 2;
  settings.spo2_switch_on = flags & 4;
  settings.contains_qat6 = flags & 8;
  settings.data_log_enabled = true;
  // Subtracting 8 spreads the count over -8 to 247, so negative counts reach the decoder too; a
  // byte of 3 gives -5.
  if (flags & 16) settings.impedance_channel_count = static_cast<std::int64_t>(in.byte()) - 8;
  NullOutput output;
  // The lock is held until the function returns, and env is taken from it.
  auto locked = decoder.lock();
  core::decoding::DecodeEnv env = locked->environment(settings, output);
  while (!in.empty()) core::decoding::process_data_package(env, in.chunk());
  return 0;
}
