#include "core/records/lumet_state.hpp"
#include "core/records/lumet_wire.hpp"
#include "lumet_fixtures.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace sensor::core;
using namespace sensor::core::records;
using fixtures::full_record;

std::vector<std::uint8_t> state_of(const LumetRecord& record) {
  std::vector<std::uint8_t> state(lumet_state_size(record, record.channel_samples));
  write_lumet_state(record, record.channel_samples, state);
  return state;
}

// Where the parts of full_record()'s state lie.
constexpr std::size_t kMacLengthAt = 1 + 13 * 8;
const std::size_t kChannelCountAt = kMacLengthAt + 4 + full_record().device_mac.size();
const std::size_t kCountsAt = kChannelCountAt + 4;

void put_u32(std::vector<std::uint8_t>& state, std::size_t at, std::uint32_t value) {
  std::memcpy(state.data() + at, &value, 4);  // the test machines are little-endian, as the state is
}

TEST(LumetState, RoundTripKeepsEveryFieldAtFullWidth) {
  const LumetRecord record = full_record();
  const auto state = state_of(record);
  EXPECT_EQ(state.size(), 1 + 13 * 8 + 4 + 17 + 4 + 3 * 4 + 6 * kSampleStateSize);
  LumetRecord read;
  read_lumet_state(state, read);
  EXPECT_EQ(read, record);
}

TEST(LumetState, EveryTruncationIsRefused) {
  const auto state = state_of(full_record());
  for (std::size_t length = 0; length < state.size(); ++length) {
    const std::vector<std::uint8_t> exact(state.begin(), state.begin() + static_cast<std::ptrdiff_t>(length));
    LumetRecord read;
    EXPECT_THROW(read_lumet_state(exact, read), WireFormatError) << length;
  }
}

struct Spoiled {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> spoil;
};

class LumetStateSpoiled : public ::testing::TestWithParam<Spoiled> {};

TEST_P(LumetStateSpoiled, IsRefusedWithoutReadingOutside) {
  auto state = state_of(full_record());
  GetParam().spoil(state);
  LumetRecord read;
  EXPECT_THROW(read_lumet_state(state, read), WireFormatError);
}

INSTANTIATE_TEST_SUITE_P(Cases, LumetStateSpoiled,
                         ::testing::Values(Spoiled{"unknown_version", [](auto& s) { s[0] = kRecordStateVersion + 1; }},
                                           Spoiled{"trailing_byte", [](auto& s) { s.push_back(0); }},
                                           Spoiled{"one_sample_more", [](auto& s) { put_u32(s, kCountsAt, 5); }},
                                           Spoiled{"one_sample_less", [](auto& s) { put_u32(s, kCountsAt, 3); }},
                                           Spoiled{"huge_counts",
                                                   [](auto& s) {
                                                     for (std::size_t c = 0; c < 3; ++c)
                                                       put_u32(s, kCountsAt + 4 * c, 0xFFFFFFFF);
                                                   }},
                                           Spoiled{"huge_channel_count",
                                                   [](auto& s) { put_u32(s, kChannelCountAt, 0xFFFFFFFF); }},
                                           Spoiled{"huge_mac", [](auto& s) { put_u32(s, kMacLengthAt, 0xFFFFFFFF); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SampleState, RoundTripAndExactLength) {
  const SampleValue value = fixtures::sample(2, 7);
  std::array<std::uint8_t, kSampleStateTotal> state;
  write_sample_state(value, state);
  EXPECT_EQ(read_sample_state(state), value);
  for (std::size_t length = 0; length < state.size(); ++length) {
    EXPECT_THROW(read_sample_state(std::span(state).first(length)), WireFormatError) << length;
  }
  std::vector<std::uint8_t> longer(state.begin(), state.end());
  longer.push_back(0);
  EXPECT_THROW(read_sample_state(longer), WireFormatError);
  state[0] = kRecordStateVersion + 1;
  EXPECT_THROW(read_sample_state(state), WireFormatError);
}

}  // namespace
