// Whether a replayed configuration names the stream kind of its own data:
// frames of a kind that cover most of the data tell the kind; frames that
// match by chance do not; each configuration's data are judged once, as soon
// as enough have come, or at the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/decoding/checksum.hpp"
#include "core/worker/replay_stream_check.hpp"
#include "stream_generator.hpp"

namespace {

using namespace sensor::core::worker;
using sensor::core::decoding::crc16_swapped;
using sensor::core::decoding::crc8;
using sensor::testing::concatenated_frame;
using sensor::testing::universal_frame;
using Bytes = std::vector<std::uint8_t>;

// An EEG package: its index and ten bytes of samples.
Bytes package(std::uint16_t index) {
  Bytes bytes{0x10, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
  for (std::uint8_t i = 0; i < 10; ++i) bytes.push_back(static_cast<std::uint8_t>(index * 7 + i * 31));
  return bytes;
}

// A package whose CRC-8 equals the low check byte of its universal frame: that frame, read as a concatenated
// one, passes its check.
Bytes chance_package() {
  for (std::uint16_t index = 0;; ++index) {
    const Bytes bytes = package(index);
    if (crc8(bytes) == (crc16_swapped(bytes) & 0xFF)) return bytes;
  }
}

// The notifications of `count` packages as a framed stream of `kind` sends them, cut regardless of the frames.
std::vector<Bytes> stream(StreamKind kind, int count, bool with_chance_frame = false) {
  Bytes all;
  for (int i = 0; i < count; ++i) {
    const Bytes body = with_chance_frame && i == count / 2 ? chance_package() : package(static_cast<std::uint16_t>(i));
    const Bytes frame =
        kind == StreamKind::Universal ? universal_frame(i == 1 ? 0xAA : 0x55, body) : concatenated_frame(body);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  std::vector<Bytes> notifications;
  for (std::size_t at = 0; at < all.size(); at += 61) {
    notifications.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                               all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), at + 61)));
  }
  return notifications;
}

std::vector<Bytes> plain_packages(int count) {
  std::vector<Bytes> packages;
  for (int i = 0; i < count; ++i) packages.push_back(package(static_cast<std::uint16_t>(i)));
  return packages;
}

// The verdict on a recording of one configuration of `configured` kind and its data, which end before the check
// has gathered enough to judge early.
std::optional<std::string> verdict(StreamKind configured, const std::vector<Bytes>& data) {
  RecordedStreamCheck check;
  EXPECT_EQ(check.configured(configured), std::nullopt);
  for (const Bytes& payload : data) EXPECT_EQ(check.fed(payload), std::nullopt);
  return check.ended();
}

TEST(RecordedStreamCheck, AConfigurationIsRefusedOnlyWhenItsDataAreFramesOfAnotherKindOrNotItsFrames) {
  using enum StreamKind;
  const std::string universal_data = "is_universal_stream 0, but its data are frames of a universal stream";
  struct Case {
    const char* name;
    StreamKind configured;
    std::vector<Bytes> data;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"concatenated", Concatenated, stream(Concatenated, 40), std::nullopt},
      {"universal", Universal, stream(Universal, 40, true), std::nullopt},
      {"plain", Plain, plain_packages(40), std::nullopt},
      // A frame whose CRC-8 matches by chance would decode to one stray package.
      {"universal read as concatenated", Concatenated, stream(Universal, 40, true), universal_data},
      {"universal read as plain", Plain, stream(Universal, 40), universal_data},
      {"concatenated read as universal", Universal, stream(Concatenated, 40),
       "is_universal_stream 1, but its data are frames of a concatenated stream"},
      {"concatenated read as plain", Plain, stream(Concatenated, 40),
       "notify_data_flag without DNF_CONCAT_BLE, but its data are frames of a concatenated stream"},
      // Packages decoded as frames make no record: enough of them are judged not to be its frames.
      {"plain read as universal", Universal, plain_packages(40),
       "is_universal_stream 1, but its data are not frames of a universal stream"},
      {"plain read as concatenated", Concatenated, plain_packages(40),
       "notify_data_flag with DNF_CONCAT_BLE, but its data are not frames of a concatenated stream"},
      // Too few bytes to tell a short recording from a wrong one.
      {"a few packages read as universal", Universal, plain_packages(3), std::nullopt},
      {"a piece of a frame", Universal, {Bytes{0x55, 12, 0x10}}, std::nullopt},
      {"no data", Concatenated, {}, std::nullopt},
      {"one frame", Concatenated, {universal_frame(0x55, package(1))}, universal_data},
  };
  for (const Case& c : cases) EXPECT_EQ(verdict(c.configured, c.data), c.expected) << c.name;
}

TEST(RecordedStreamCheck, EachConfigurationsDataAreJudgedOnceAsSoonAsEnoughCame) {
  const std::vector<Bytes> universal = stream(StreamKind::Universal, 2000);
  RecordedStreamCheck check;
  // Data before any configuration are not fed, and not judged.
  EXPECT_EQ(check.fed(universal[0]), std::nullopt);
  EXPECT_EQ(check.configured(StreamKind::Concatenated), std::nullopt);
  std::size_t fed = 0;
  std::optional<std::string> verdict;
  for (const Bytes& payload : universal) {
    fed += payload.size();
    verdict = check.fed(payload);
    if (verdict) break;
  }
  EXPECT_TRUE(verdict.has_value());
  EXPECT_GE(fed, kStreamCheckBytes);
  EXPECT_LT(fed, kStreamCheckBytes + 61);
  // Judged: the rest of its data, and its end, add nothing.
  EXPECT_EQ(check.fed(universal[0]), std::nullopt);
  EXPECT_EQ(check.ended(), std::nullopt);

  // A configuration that follows judges the data of the one before, however few.
  EXPECT_EQ(check.configured(StreamKind::Universal), std::nullopt);
  for (const Bytes& payload : stream(StreamKind::Concatenated, 3)) EXPECT_EQ(check.fed(payload), std::nullopt);
  EXPECT_EQ(check.configured(StreamKind::Concatenated),
            "is_universal_stream 1, but its data are frames of a concatenated stream");
  for (const Bytes& payload : stream(StreamKind::Concatenated, 3)) EXPECT_EQ(check.fed(payload), std::nullopt);
  EXPECT_EQ(check.ended(), std::nullopt);
}

}  // namespace
