/*
 * Tests the fixed pieces of the recording format: packing and unpacking the 13-byte record frame,
 * the 16-byte header payload, the size constants, and is_recording_name, which decides which file
 * names count as recordings.
 */
#include "core/recording/recording_format.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace sensor::core::recording;

TEST(RecordingFormat, FrameIsPackedLittleEndian) {
  const FrameBytes bytes = encode_frame({3, 0x0102030405060708ull, 0x0A0B0C0Du});
  // Type byte, then the 8-byte timestamp and the 4-byte length, each least significant byte first.
  const FrameBytes expected = {0x03, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A};
  EXPECT_EQ(bytes, expected);
  const Frame frame = decode_frame(bytes);
  EXPECT_EQ(frame.record_type, 3);
  EXPECT_EQ(frame.ts_ms, 0x0102030405060708ull);
  EXPECT_EQ(frame.length, 0x0A0B0C0Du);
}

TEST(RecordingFormat, HeaderPayloadHoldsFirstThenLast) {
  const HeaderPayloadBytes bytes = encode_header_payload(1, 0x8000000000000000ull);
  // First timestamp in bytes 0-7, last in 8-15, both little-endian; only the top bit of the last
  // is set here.
  const HeaderPayloadBytes expected = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(bytes, expected);
  // The 13-byte frame plus the 16-byte payload.
  EXPECT_EQ(kHeaderRecordSize, 29u);
  EXPECT_EQ(kMaxRecordLength, 67108864u);
}

struct NameCase {
  std::string name;
  bool matches;
};

// Printable, for the test's name.
void PrintTo(const NameCase& c, std::ostream* out) {
  // Bytes outside printable ASCII are shown as \x escapes, so newlines and multi-byte characters
  // in a case name stay readable.
  for (const unsigned char ch : c.name) {
    if (ch >= 0x20 && ch < 0x7F) {
      *out << ch;
    } else {
      *out << "\\x" << std::hex << static_cast<int>(ch) << std::dec;
    }
  }
  *out << (c.matches ? " matches" : " does not match");
}

class RecordingName : public testing::TestWithParam<NameCase> {};

TEST_P(RecordingName, MatchesWholeNameWithAsciiDigits) {
  EXPECT_EQ(is_recording_name(GetParam().name), GetParam().matches) << GetParam().name;
}

// A match needs a non-empty prefix, an underscore, eight ASCII digits, an underscore, six ASCII
// digits and a lower-case .bin that ends the name; the prefix may itself contain underscores or be
// one. Wrong digit counts, a letter O, a full-width digit, a newline anywhere or a trailing suffix
// all fail.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordingName,
    testing::Values(NameCase{"a_20240101_120000.bin", true}, NameCase{"a_b_20240101_120000.bin", true},
                    NameCase{"0A1B2C3D4E5F-2_20240101_120000.bin", true}, NameCase{"__20240101_120000.bin", true},
                    NameCase{"_20240101_120000.bin", false}, NameCase{"a_2024010_120000.bin", false},
                    NameCase{"a_202401011_120000.bin", false}, NameCase{"a_20240101_1200000.bin", false},
                    NameCase{"a_20240101_120000.BIN", false}, NameCase{"a_20240101_120000.bin\n", false},
                    NameCase{"a\nb_20240101_120000.bin", false}, NameCase{"a_20240101_120000.bin.tmp", false},
                    NameCase{"x_123456789_120000.bin", false}, NameCase{"a_2024O101_120000.bin", false},
                    NameCase{"a_\xef\xbc\x92"
                             "0240101_120000.bin",
                             false},  // a full-width digit
                    NameCase{"", false}, NameCase{".bin", false}));

}  // namespace
