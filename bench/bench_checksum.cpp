// Checksums over notification-sized frames (244 bytes, the payload of a full
// BLE data notification).
#include "core/decoding/checksum.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Deterministic bytes: byte i is the low eight bits of i*31+7. For example, i=0 gives 7 and i=9
// gives 286-256=30, so every run checksums the same frame.
std::vector<std::uint8_t> frame(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

// The frame is built once, outside the timed loop. DoNotOptimize keeps each checksum live so the
// call is not removed. Bytes processed is iterations times the argument, 244.
void BM_Crc16Frame(benchmark::State& state) {
  const auto bytes = frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sensor::core::decoding::crc16_swapped(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16Frame)->Arg(244);

void BM_Crc8Frame(benchmark::State& state) {
  const auto bytes = frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sensor::core::decoding::crc8(bytes));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc8Frame)->Arg(244);

}  // namespace
