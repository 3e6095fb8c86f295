// The decoder core: decode + cut + serialise per sample, frame scanning per
// byte, heap allocations per package in the steady state, and the cost of a
// realistic mixed stream as a fraction of one core.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "core/decoding/checksum.hpp"
#include "core/decoding/decoder_core.hpp"
#include "core/decoding/frame_scanner.hpp"
#include "core/decoding/record_serializer.hpp"
#include "stream_generator.hpp"

// Every heap allocation of the process is counted, so a loop can show how
// many it made.
namespace {
// Incremented by the replaced operator new for every allocation in the process. It is only summed
// and never orders other memory, so relaxed increments are enough.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Kept out of line: inlined next to free() they make g++ warn about a mismatch that is none.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure. Asking for one byte keeps a
  // zero-size new returning a usable pointer, while a real null still throws bad_alloc.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both forms of delete hand the block back to free, matching the malloc in operator new. The sized
// form ignores the size.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace sensor;
using Bytes = std::vector<std::uint8_t>;
using core::decoding::code;
using core::decoding::LumetType;
using core::records::DataType;

// A sink that only counts: wire bytes for full records and the sample count for narrowed ones. The
// serializer's output is thus consumed without I/O, and DoNotOptimize can keep the count alive.
class NullWireSink final : public core::decoding::WireRecordSink {
 public:
  void record(LumetType, std::span<const std::uint8_t> wire, const core::records::LumetRecord&) override {
    bytes += wire.size();
  }
  void narrowed_record(LumetType, core::records::LumetRecord&& narrowed, const core::records::LumetRecord*) override {
    bytes += narrowed.channel_samples.sample_count();
  }
  void error_text(std::string_view) override {}
  std::size_t bytes = 0;
};

// EEG template at 1000 Hz: 8 channels, signed 24-bit samples, 10 samples per package and 50 per
// record, so five packages fill one record.
core::records::LumetRecord eeg24() {
  return testing::template_record("AA:BB:CC:DD:EE:FF", {.type = code(DataType::NTF_EEG),
                                                        .rate = 1000,
                                                        .channels = 8,
                                                        .mask = 0xFF,
                                                        .bits = 24,
                                                        .is_signed = 1,
                                                        .samples_per_package = 10,
                                                        .samples_per_record = 50,
                                                        .k = 0.000536441802978516});
}

// Template with bits 0, the exponent-coded EMG case: 500 Hz, 8 channels, 15 samples per package
// and 60 per record, so four packages fill one record.
core::records::LumetRecord emg_exponent() {
  return testing::template_record("AA:BB:CC:DD:EE:FF", {.type = code(DataType::NTF_EMG),
                                                        .rate = 500,
                                                        .channels = 8,
                                                        .mask = 0xFF,
                                                        .bits = 0,
                                                        .samples_per_package = 15,
                                                        .samples_per_record = 60,
                                                        .k = 0.47683721504655063 / 6});
}

// Packages of one template with consecutive two-byte indices: a whole index
// cycle, so that the sequence wraps without a gap when it starts over.
std::vector<Bytes> package_cycle(const core::records::LumetRecord& c, std::int64_t offset) {
  // A fixed seed, so every run decodes the same bodies.
  std::mt19937 rng(7);
  // Body length is samples per package times channels times bytes per channel; for eeg24 that is
  // 10 × 8 × bytes_per_channel(24).
  const std::size_t body = static_cast<std::size_t>(c.package_sample_count * c.channel_count *
                                                    core::decoding::bytes_per_channel(c.resolution_bits));
  // One package for each value of the 16-bit index, so stepping from the last package back to the
  // first continues the index sequence with no gap.
  std::vector<Bytes> packages(65536);
  for (std::size_t i = 0; i < packages.size(); ++i) {
    Bytes& p = packages[i];
    // Header: the type byte, then the index with its low byte first.
    p = {static_cast<std::uint8_t>(c.data_type), static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
    // Sizes the header to `offset` bytes, zero-filling any extra. With offset 3 nothing changes
    // and the body follows the index directly.
    p.resize(static_cast<std::size_t>(offset));
    for (std::size_t b = 0; b < body; ++b) p.push_back(static_cast<std::uint8_t>(rng()));
  }
  return packages;
}

// Members are initialised in declaration order, so clock exists before decoder takes its address,
// and sink before serializer is built from it.
struct Pipeline {
  core::decoding::SystemWallClock clock;
  core::decoding::DecoderCore decoder{nullptr, &clock};
  NullWireSink sink;
  core::decoding::RecordSerializer serializer{sink};
  core::decoding::BurstSettings settings;

  // Installs a fresh, cleared template state into the one slot under the decoder lock, and sets
  // the transferring flag before any package is fed.
  explicit Pipeline(LumetType slot, const core::records::LumetRecord& config) {
    auto state = std::make_shared<core::decoding::TemplateState>(config);
    state->clear();
    decoder.lock()->replace_slot(slot, state);
    decoder.transferring() = true;
  }
};

void decode_cut_serialise(benchmark::State& state, LumetType slot, const core::records::LumetRecord& config) {
  // Offset 3 puts the body right after the three header bytes.
  const auto packages = package_cycle(config, 3);
  Pipeline pipeline(slot, config);
  // The lock is taken once and held for the whole benchmark, so locking is not part of the
  // measured cost.
  auto locked = pipeline.decoder.lock();
  // Warm up: storage of the templates, the encoder and the record reach their size.
  for (std::size_t i = 0; i < 1000; ++i) locked->process_plain(pipeline.settings, pipeline.serializer, packages[i]);
  // Timed packages continue from 1000, so the index sequence carries on from the warm-up without a
  // gap.
  std::size_t next = 1000;
  std::uint64_t packages_done = 0;
  // Snapshot taken after the warm-up, so only allocations inside the timed loop count toward
  // allocs_per_package.
  const std::uint64_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    locked->process_plain(pipeline.settings, pipeline.serializer, packages[next]);
    // After package 65535 this wraps to 0, which the full index cycle makes a consecutive step.
    next = (next + 1) % packages.size();
    ++packages_done;
  }
  const std::uint64_t allocations = g_allocations.load() - allocations_before;
  // Samples counted per channel value: 10 × 8 = 80 per EEG package and 15 × 8 = 120 per EMG
  // package.
  const auto samples_per_package = static_cast<double>(config.package_sample_count * config.channel_count);
  state.SetItemsProcessed(static_cast<std::int64_t>(static_cast<double>(packages_done) * samples_per_package));
  state.counters["samples_per_s"] =
      benchmark::Counter(static_cast<double>(packages_done) * samples_per_package, benchmark::Counter::kIsRate);
  // Zero when the steady state allocates nothing; for example, 200 allocations over 1000 packages
  // reports 0.2.
  state.counters["allocs_per_package"] = static_cast<double>(allocations) / static_cast<double>(packages_done);
  // Keeps the sink's count observable so the serialisation work cannot be optimised away.
  benchmark::DoNotOptimize(pipeline.sink.bytes);
}

void BM_DecodeCutSerialiseEeg24x8(benchmark::State& state) {
  decode_cut_serialise(state, LumetType::DATA_TYPE_EEG, eeg24());
}
BENCHMARK(BM_DecodeCutSerialiseEeg24x8);

void BM_DecodeCutSerialiseEmgExponent16x8(benchmark::State& state) {
  decode_cut_serialise(state, LumetType::DATA_TYPE_EMG, emg_exponent());
}
BENCHMARK(BM_DecodeCutSerialiseEmgExponent16x8);

// 64 KB of frames of mixed sizes with junk between some of them.
Bytes mixed_frames(testing::StreamKind kind) {
  // A fixed seed for a reproducible stream.
  std::mt19937 rng(11);
  Bytes stream;
  // Stops once fewer than 300 bytes remain below 65536, so the stream stays close to 64 KB.
  while (stream.size() < 65536 - 300) {
    // rng() % 240 is 0 to 239, so payloads are 2 to 241 bytes long.
    Bytes payload(2 + rng() % 240);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    payload[0] = 0x10;
    const Bytes frame = kind == testing::StreamKind::Universal ? testing::universal_frame(0x55, payload)
                                                               : testing::concatenated_frame(payload);
    stream.insert(stream.end(), frame.begin(), frame.end());
    // About one frame in eight is followed by five junk bytes, each masked to 0 to 63.
    if (rng() % 8 == 0) {
      for (int j = 0; j < 5; ++j) stream.push_back(static_cast<std::uint8_t>(rng() & 0x3F));
    }
  }
  return stream;
}

void scan_frames(benchmark::State& state, testing::StreamKind kind) {
  const Bytes stream = mixed_frames(kind);
  const auto format = kind == testing::StreamKind::Universal ? core::decoding::FrameFormat::Universal
                                                             : core::decoding::FrameFormat::Concatenated;
  std::size_t frames = 0;
  for (auto _ : state) {
    // A new scanner on each iteration, so every pass scans the whole stream from its start.
    core::decoding::FrameScanner scanner(format, stream.size());
    // Each frame found is consumed so the next call starts after it; the pass ends when next finds
    // no further frame.
    while (auto frame = scanner.next(stream)) {
      scanner.consume(*frame);
      ++frames;
    }
    benchmark::DoNotOptimize(scanner.consumed_end());
  }
  // Throughput counts every byte of the stream, junk included.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  benchmark::DoNotOptimize(frames);
}

void BM_ScanConcatenated64k(benchmark::State& state) { scan_frames(state, testing::StreamKind::Concatenated); }
BENCHMARK(BM_ScanConcatenated64k);
void BM_ScanUniversal64k(benchmark::State& state) { scan_frames(state, testing::StreamKind::Universal); }
BENCHMARK(BM_ScanUniversal64k);

// Ten seconds of a sensor that streams 8-channel EEG at 1 kHz (24-bit, 10
// samples a package), exponent-coded 8-channel EMG at 500 Hz (15 a package)
// and the combined IMU package with quaternions at 100 Hz (2 a package), as
// a concatenated stream in 244-byte notifications.
struct MixedStream {
  testing::DeviceConfig device;
  std::vector<Bytes> notifications;
  // The span of sensor time the notifications cover; it turns the iteration rate into data seconds
  // per CPU second.
  double seconds = 10.0;
};

MixedStream mixed_stream() {
  MixedStream m;
  // Starts from the IMU device configuration for a concatenated stream and replaces its EEG and
  // EMG templates with the two above.
  testing::DeviceConfig imu = testing::imu_device(testing::StreamKind::Concatenated, true);
  m.device = imu;
  m.device.templates[static_cast<std::size_t>(LumetType::DATA_TYPE_EEG)] = eeg24();
  m.device.templates[static_cast<std::size_t>(LumetType::DATA_TYPE_EMG)] = emg_exponent();
  std::mt19937 rng(3);
  Bytes stream;
  // Appends one concatenated frame: type byte, 16-bit index low byte first, then `body` random
  // bytes.
  auto add = [&](int type, std::uint16_t index, std::size_t body) {
    Bytes p = {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(index),
               static_cast<std::uint8_t>(index >> 8)};
    for (std::size_t b = 0; b < body; ++b) p.push_back(static_cast<std::uint8_t>(rng()));
    const Bytes frame = testing::concatenated_frame(p);
    stream.insert(stream.end(), frame.begin(), frame.end());
  };
  std::uint16_t eeg = 0, emg = 0, imu_index = 0;
  // One tick per millisecond.
  for (int ms = 0; ms < 10000; ++ms) {
    // Every 10 ms, an EEG package of 10 × 8 × 3 = 240 body bytes (10 samples at 1 kHz); 1000
    // packages in ten seconds.
    if (ms % 10 == 0) add(code(DataType::NTF_EEG), eeg++, 10 * 8 * 3);
    // Every 30 ms, an EMG package of 15 × 8 × 2 = 240 bytes (15 samples at 500 Hz); 334 packages
    // over ms 0 to 9990.
    if (ms % 30 == 0) add(code(DataType::NTF_EMG), emg++, 15 * 8 * 2);
    // Every 20 ms, an IMU package of 2 × 24 = 48 bytes (2 samples at 100 Hz); 500 packages.
    if (ms % 20 == 0) add(code(DataType::NTF_IMU), imu_index++, 2 * 24);
  }
  // Cut into 244-byte notifications regardless of frame boundaries, so frames are split across
  // notifications. The last notification holds the remainder.
  for (std::size_t at = 0; at < stream.size(); at += 244) {
    m.notifications.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                 stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + 244, stream.size())));
  }
  return m;
}

void BM_MixedStreamTenSeconds(benchmark::State& state) {
  const MixedStream m = mixed_stream();
  core::decoding::SystemWallClock clock;
  core::decoding::DecoderCore decoder(nullptr, &clock);
  NullWireSink sink;
  core::decoding::RecordSerializer serializer(sink);
  core::decoding::BurstSettings settings = m.device.settings;
  for (auto _ : state) {
    // Reinstalling the templates is left out of the timing so each pass decodes the stream from
    // the same starting state.
    state.PauseTiming();
    m.device.install(decoder);
    decoder.transferring() = true;
    state.ResumeTiming();
    auto locked = decoder.lock();
    for (std::size_t i = 0; i < m.notifications.size(); ++i) {
      locked->append(m.notifications[i]);
      if (i % 4 != 3) continue;  // the intake takes bursts of notifications, then scans once
      // begin_scan, scan and end_scan bracket one pass over the buffered bytes; scan is called
      // until it returns false.
      core::decoding::BufferScan scan = locked->begin_scan(core::decoding::FrameFormat::Concatenated);
      while (locked->scan(settings, serializer, scan)) {
      }
      locked->end_scan(scan);
    }
  }
  // Notifications handed to the decoder per second of measured time, over all iterations.
  state.counters["notifications_per_s"] =
      benchmark::Counter(static_cast<double>(m.notifications.size() * state.iterations()), benchmark::Counter::kIsRate);
  // Data seconds decoded per second of CPU; its inverse is the share of one core.
  state.counters["data_s_per_cpu_s"] =
      benchmark::Counter(m.seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Notifications per second of data, i.e. the notification count divided by 10.
  state.counters["notifications_per_data_s"] = static_cast<double>(m.notifications.size()) / m.seconds;
  benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_MixedStreamTenSeconds)->Unit(benchmark::kMillisecond);

}  // namespace
