// A batch of records written as pickle bytes and read back from them: what the
// writer puts is what the reader gets, and any other bytes are refused without
// a read past their end. That the bytes load into the same maps as pickle.dumps
// makes of the records is checked against pickle itself in
// tests/python/test_tarnik_outbound.py and test_dorvalt_intake.py.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/worker/record_pickle.hpp"

namespace {

using namespace sensor::core::worker;

struct Written {
  std::string mac;
  std::vector<std::uint8_t> state;
  RecordMark mark;
};

std::vector<std::uint8_t> pickled(const std::vector<Written>& records) {
  RecordBatchPickle batch("sensor.drovik", "_lumet_from_state");
  for (const Written& record : records) {
    batch.add(
        record.mac, record.state.size(),
        [&](std::span<std::uint8_t> out) { std::copy(record.state.begin(), record.state.end(), out.begin()); },
        record.mark);
  }
  const auto bytes = batch.finish();
  return {bytes.begin(), bytes.end()};
}

std::vector<std::uint8_t> bytes(std::size_t size) {
  std::vector<std::uint8_t> made(size);
  for (std::size_t i = 0; i < size; ++i) made[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return made;
}

RecordMark stream(std::uint64_t tag) { return {RecordMark::Kind::Stream, tag}; }

TEST(RecordPickle, WhatIsWrittenIsReadBack) {
  const std::vector<Written> records = {
      {"0A:1B:2C:3D:4E:5F", bytes(10), stream(0)},
      {"0A:1B:2C:3D:4E:5F", bytes(255), stream(255)},
      {"0A:1B:2C:3D:4E:60", bytes(256), stream(256)},
      {std::string(300, 'M'), bytes(70'000), stream(65'535)},
      {"0A:1B:2C:3D:4E:5F", bytes(0), stream(65'536)},
      {"0A:1B:2C:3D:4E:60", bytes(3), stream(std::uint64_t{1} << 63)},
      {"0A:1B:2C:3D:4E:5F", bytes(3), stream(~std::uint64_t{0})},
      {"\xc3\xbc", bytes(3), stream(1)},
      {"0A:1B:2C:3D:4E:5F", bytes(3), {}},
  };
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, records.size()}) {
    const std::vector<Written> written(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(count));
    const std::vector<std::uint8_t> pickle = pickled(written);
    std::vector<PickledRecord> read;
    ASSERT_TRUE(read_record_batch(pickle, "sensor.drovik", "_lumet_from_state", read)) << count;
    ASSERT_EQ(read.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(std::string(read[i].mac.begin(), read[i].mac.end()), written[i].mac) << i;
      EXPECT_EQ(std::vector<std::uint8_t>(read[i].state.begin(), read[i].state.end()), written[i].state) << i;
      EXPECT_EQ(read[i].mark.kind, written[i].mark.kind) << i;
      EXPECT_EQ(read[i].mark.tag, written[i].mark.tag) << i;
    }
  }
}

TEST(RecordPickle, AnyOtherBytesAreRefused) {
  const std::vector<std::uint8_t> pickle =
      pickled({{"A", bytes(5), stream(70'000)}, {"A", bytes(5), {}}, {"A", bytes(5), stream(7)}});
  std::vector<PickledRecord> read;
  for (std::size_t length = 0; length < pickle.size(); ++length) {
    const std::vector<std::uint8_t> cut(pickle.begin(), pickle.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_FALSE(read_record_batch(cut, "sensor.drovik", "_lumet_from_state", read)) << length;
  }
  std::vector<std::uint8_t> longer = pickle;
  longer.push_back('.');
  EXPECT_FALSE(read_record_batch(longer, "sensor.drovik", "_lumet_from_state", read));
  EXPECT_FALSE(read_record_batch(pickle, "sensor.drovik", "another_function", read));
  // A change to any byte but the state's and the MAC's makes other bytes, or the same records.
  for (std::size_t at = 0; at < pickle.size(); ++at) {
    std::vector<std::uint8_t> changed = pickle;
    changed[at] ^= 0x40;
    if (read_record_batch(changed, "sensor.drovik", "_lumet_from_state", read)) {
      ASSERT_EQ(read.size(), 3u) << at;
    }
  }
}

}  // namespace
