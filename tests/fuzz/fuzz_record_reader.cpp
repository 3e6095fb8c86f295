// Recordings as outside bytes: every record the reader delivers must lie
// inside the input, frame by frame, whatever the read sizes; a small and the
// default buffer must agree. A replay's feed reads them to the end, reading
// ahead from each stream's start: a STREAM payload it takes as a mark writes
// back to the same bytes, and its tally counts no more DATA records than fit.
#include "core/recording/byte_source.hpp"
#include "core/recording/record_reader.hpp"
#include "core/recording/recording_format.hpp"
#include "core/recording/stream_mark.hpp"
#include "core/worker/replay_feed.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace sensor::core::recording;

class ChunkedSource final : public sensor::core::recording::ByteSource {
 public:
  ChunkedSource(std::span<const std::uint8_t> bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  std::ptrdiff_t read_some(std::span<std::uint8_t> out) override {
    const std::size_t count = std::min({out.size(), bytes_.size(), chunk_});
    if (count > 0) std::memcpy(out.data(), bytes_.data(), count);
    bytes_ = bytes_.subspan(count);
    return static_cast<std::ptrdiff_t>(count);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t chunk_;
};

struct Seen {
  std::size_t offset;
  std::size_t length;
};

std::vector<Seen> read_all(std::span<const std::uint8_t> input, std::size_t chunk, std::size_t buffer_size) {
  ChunkedSource source(input, chunk);
  RecordReader reader(source, buffer_size);
  std::vector<Seen> seen;
  std::size_t offset = 0;
  Record record;
  while (reader.next(record) == ReadStep::Record) {
    const Frame frame = decode_frame(std::span<const std::uint8_t, kFrameSize>(input.data() + offset, kFrameSize));
    if (frame.record_type != record.record_type || frame.ts_ms != record.ts_ms ||
        frame.length != record.payload.size() || offset + kFrameSize + record.payload.size() > input.size() ||
        !std::equal(record.payload.begin(), record.payload.end(),
                    input.begin() + static_cast<std::ptrdiff_t>(offset + kFrameSize))) {
      std::abort();
    }
    seen.push_back({offset, record.payload.size()});
    offset += kFrameSize + record.payload.size();
  }
  if (reader.error() != 0) std::abort();  // memory never fails
  return seen;
}

// The replay's reading of the recording, every configuration applied and every payload fed.
void feed_all(std::span<const std::uint8_t> input) {
  using sensor::core::worker::ReplayFeed;
  MemorySource source(input);
  RecordReader reader(source);
  ReplayFeed feed(reader, ReplayFeed::Clock::time_point{}, [input](std::uint64_t position) {
    if (position > input.size()) std::abort();
    MemorySource ahead_source(input.subspan(position));
    RecordReader ahead(ahead_source);
    return sensor::core::worker::recorded_stream_budget(ahead);
  });
  while (true) {
    const ReplayFeed::Step step = feed.next(ReplayFeed::Clock::time_point{});
    if (step.kind == ReplayFeed::Kind::End || step.kind == ReplayFeed::Kind::Refused) break;
    if (step.kind == ReplayFeed::Kind::Config) feed.config_applied();
    if (step.kind == ReplayFeed::Kind::Data) feed.fed();
    if (step.kind == ReplayFeed::Kind::StreamStart || step.kind == ReplayFeed::Kind::StreamStop) {
      const auto mark = decode_stream_mark(step.payload);
      if (!std::holds_alternative<StreamMark>(mark)) std::abort();
      const std::vector<std::uint8_t> again = encode_stream_mark(std::get<StreamMark>(mark));
      if (!std::equal(again.begin(), again.end(), step.payload.begin(), step.payload.end())) std::abort();
      if (step.kind == ReplayFeed::Kind::StreamStart && step.switches != std::get<StreamMark>(mark).switches) {
        std::abort();
      }
    }
  }
  const auto& tally = feed.tally();
  if (tally.processed + tally.skipped > input.size() / kFrameSize) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the read size; the rest is the recording.
  const std::size_t chunk = 1 + data[0] % 64;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const auto small = read_all(input, chunk, kFrameSize);
  const auto large = read_all(input, input.size() + 1, RecordReader::kDefaultBufferSize);
  if (small.size() != large.size()) std::abort();
  for (std::size_t i = 0; i < small.size(); ++i) {
    if (small[i].offset != large[i].offset || small[i].length != large[i].length) std::abort();
  }
  feed_all(input);
  (void)is_recording_name(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
  return 0;
}
