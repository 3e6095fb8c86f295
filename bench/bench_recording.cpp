// Recording throughput of the core: the writer with 244-byte DATA records (a
// full BLE notification) at the default flush interval, into a file in /tmp,
// and the streaming reader over such a file.
#include "core/recording/byte_source.hpp"
#include "core/log_sink.hpp"
#include "core/recording/record_reader.hpp"
#include "core/recording/record_writer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace sensor::core::recording;

// Payload of each record: one full BLE notification.
constexpr std::size_t kPayloadSize = 244;

// The process id in the name keeps concurrent runs from sharing one file.
std::string scratch_path() { return "/tmp/bench_recording_" + std::to_string(::getpid()) + "_20240101_120000.bin"; }

void BM_WriterDataRecords(benchmark::State& state) {
  const std::string path = scratch_path();
  const std::vector<std::uint8_t> payload(kPayloadSize, 0x5A);
  // Timestamps rise by one per record and keep rising across batches; each writer is opened with
  // the current value.
  std::uint64_t ts = 1'700'000'000'000;
  std::int64_t records = 0;
  // Each batch opens a new file, writes 4096 records and closes it, so open and close costs are
  // measured too, spread over 4096 records.
  while (state.KeepRunningBatch(4096)) {
    auto opened = FileSink::open(path);
    RecordWriter writer(std::move(opened.sink), path, static_cast<std::int64_t>(kDefaultFlushInterval), nullptr, ts);
    for (int i = 0; i < 4096; ++i) benchmark::DoNotOptimize(writer.write_record(kRecordData, ++ts, payload));
    writer.close();
    records += 4096;
  }
  ::unlink(path.c_str());
  // Bytes counted include kFrameSize per record on top of the 244-byte payload.
  state.SetBytesProcessed(records * static_cast<std::int64_t>(kPayloadSize + kFrameSize));
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
// Wall time, since the work is file I/O.
BENCHMARK(BM_WriterDataRecords)->UseRealTime();

void BM_ReaderDataRecords(benchmark::State& state) {
  const std::string path = scratch_path();
  constexpr int kRecords = 100'000;
  {
    auto opened = FileSink::open(path);
    // The input file is written once, outside timing; every iteration then rereads all 100000
    // records.
    RecordWriter writer(std::move(opened.sink), path, 64, nullptr, 1);
    const std::vector<std::uint8_t> payload(kPayloadSize, 0x5A);
    for (int i = 0; i < kRecords; ++i) writer.write_record(kRecordData, static_cast<std::uint64_t>(i), payload);
    writer.close();
  }
  std::int64_t records = 0;
  for (auto _ : state) {
    // A fresh descriptor on each pass, so the reader starts at the beginning of the file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    sensor::core::recording::FdSource source(fd);
    RecordReader reader(source);
    Record record;
    // Reading stops at the first step that is not a Record, such as the end of the file.
    while (reader.next(record) == ReadStep::Record) {
      benchmark::DoNotOptimize(record.payload.data());
      ++records;
    }
    ::close(fd);
  }
  ::unlink(path.c_str());
  // records sums over all iterations, so the rate counter gives records per second.
  state.SetBytesProcessed(records * static_cast<std::int64_t>(kPayloadSize + kFrameSize));
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReaderDataRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
