// The replay configuration's conversions and its record entries.
#include "core/data_context/replay_entry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace sensor::core::data_context {
namespace {

using S = ReplayScalar;

// Each row is one conversion by replay_int: floats truncate toward zero (2.9 gives 2, -2.9 gives
// -2), bools give 1 or 0, and text must be a whole integer, with surrounding whitespace and one
// leading sign allowed. Fractional or empty text, a doubled sign, values past the int64 range (the
// 20-digit text, and 1e19 against a maximum near 9.22e18), NaN, infinity, the other kind and a
// default scalar all give nullopt.
TEST(ReplayConversions, Integers) {
  struct Case {
    ReplayScalar value;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {S::of_int(-7), -7},
      {S::of_float(2.9), 2},
      {S::of_float(-2.9), -2},
      {S::of_bool(true), 1},
      {S::of_bool(false), 0},
      {S::of_text("42"), 42},
      {S::of_text(" -13\n"), -13},
      {S::of_text("+5"), 5},
      {S::of_text("x"), std::nullopt},
      {S::of_text("1.5"), std::nullopt},
      {S::of_text(""), std::nullopt},
      {S::of_text("+-5"), std::nullopt},
      {S::of_text("99999999999999999999"), std::nullopt},
      {S::of_float(std::nan("")), std::nullopt},
      {S::of_float(std::numeric_limits<double>::infinity()), std::nullopt},
      {S::of_float(1e19), std::nullopt},
      {S::other(), std::nullopt},
      {S{}, std::nullopt},
  };
  // Both text and real are printed because rows differ in one or the other, so a failure shows
  // which row it was.
  for (const Case& c : cases) EXPECT_EQ(replay_int(c.value), c.want) << c.value.text << " " << c.value.real;
}

// replay_float widens ints and bools and parses decimal and exponent text with surrounding
// whitespace (" 1e3 " gives 1000.0), but refuses hex text such as "0x10".
TEST(ReplayConversions, Floats) {
  struct Case {
    ReplayScalar value;
    std::optional<double> want;
  };
  const Case cases[] = {
      {S::of_float(15.625), 15.625},     {S::of_int(500), 500.0},       {S::of_bool(true), 1.0},
      {S::of_text("2.5"), 2.5},          {S::of_text(" 1e3 "), 1000.0}, {S::of_text("0x10"), std::nullopt},
      {S::of_text("abc"), std::nullopt}, {S::other(), std::nullopt},    {S{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(replay_float(c.value), c.want) << c.value.text;
}

// Baseline that each ReplayEntry test below changes one field of; a stored record must carry each
// of these values back unchanged.
ReplayEntry eeg_entry() {
  return {.type_index = S::of_int(0),
          .data_type = S::of_int(16),
          .sample_rate = S::of_float(250),
          .channel_count = S::of_int(8),
          .package_sample_count = S::of_int(10),
          .min_package_sample_count = S::of_int(16),
          .package_index_length = S::of_int(2),
          .resolution_bits = S::of_int(24),
          .resolution_signed = S::of_int(1),
          .channel_mask = S::of_int(255),
          .k = S::of_float(0.5)};
}

TEST(ReplayEntry, AWellFormedEntryGivesACleanRecord) {
  // type_index 0 becomes slot 0 and the MAC passed in becomes device_mac; last_package_counter is
  // not taken from the entry and starts at -1.
  const EntryOutcome out = record_from_entry(eeg_entry(), "AA:BB");
  ASSERT_EQ(out.kind, EntryOutcome::Kind::Store);
  EXPECT_EQ(out.slot, 0U);
  EXPECT_EQ(out.record.device_mac, "AA:BB");
  EXPECT_EQ(out.record.data_type, 16);
  EXPECT_EQ(out.record.sample_rate, 250.0);
  EXPECT_EQ(out.record.channel_count, 8);
  EXPECT_EQ(out.record.package_sample_count, 10);
  EXPECT_EQ(out.record.min_package_sample_count, 16);
  EXPECT_EQ(out.record.package_index_length, 2);
  EXPECT_EQ(out.record.resolution_bits, 24);
  EXPECT_EQ(out.record.resolution_signed, 1);
  EXPECT_EQ(out.record.channel_mask, 255U);
  EXPECT_EQ(out.record.k, 0.5);
  EXPECT_EQ(out.record.last_package_counter, -1);
}

// A default package_index_length is stored as 0, while the absence of the fields in the table
// below fails the entry.
TEST(ReplayEntry, AbsentIndexLengthIsZero) {
  ReplayEntry entry = eeg_entry();
  entry.package_index_length = {};
  const EntryOutcome out = record_from_entry(entry, "");
  ASSERT_EQ(out.kind, EntryOutcome::Kind::Store);
  EXPECT_EQ(out.record.package_index_length, 0);
}

TEST(ReplayEntry, MalformedEntries) {
  struct Case {
    const char* name;
    // A plain function pointer, so each change lambda in the table must capture nothing.
    void (*change)(ReplayEntry&);
    EntryOutcome::Kind want;
  };
  // The outcome splits three ways: an integer type_index outside the slots (14, -1) is Skip, the
  // numeric text "3" still converts and is Store, and a missing or unparsable type_index,
  // data_type 3, a negative mask, oversized counts or a k of the other kind is Fail.
  const Case cases[] = {
      {"type_index 14", [](ReplayEntry& e) { e.type_index = S::of_int(14); }, EntryOutcome::Kind::Skip},
      {"type_index -1", [](ReplayEntry& e) { e.type_index = S::of_int(-1); }, EntryOutcome::Kind::Skip},
      {"type_index text", [](ReplayEntry& e) { e.type_index = S::of_text("3"); }, EntryOutcome::Kind::Store},
      {"type_index missing", [](ReplayEntry& e) { e.type_index = {}; }, EntryOutcome::Kind::Fail},
      {"type_index x", [](ReplayEntry& e) { e.type_index = S::of_text("x"); }, EntryOutcome::Kind::Fail},
      {"data_type missing", [](ReplayEntry& e) { e.data_type = {}; }, EntryOutcome::Kind::Fail},
      {"data_type 3", [](ReplayEntry& e) { e.data_type = S::of_int(3); }, EntryOutcome::Kind::Fail},
      {"rate text", [](ReplayEntry& e) { e.sample_rate = S::of_text("fast"); }, EntryOutcome::Kind::Fail},
      {"mask negative", [](ReplayEntry& e) { e.channel_mask = S::of_int(-1); }, EntryOutcome::Kind::Fail},
      {"channels missing", [](ReplayEntry& e) { e.channel_count = {}; }, EntryOutcome::Kind::Fail},
      {"channels huge", [](ReplayEntry& e) { e.channel_count = S::of_int(1 << 30); }, EntryOutcome::Kind::Fail},
      {"per package huge", [](ReplayEntry& e) { e.package_sample_count = S::of_int(5000); }, EntryOutcome::Kind::Fail},
      {"per record huge", [](ReplayEntry& e) { e.min_package_sample_count = S::of_int(70000); },
       EntryOutcome::Kind::Fail},
      {"k other", [](ReplayEntry& e) { e.k = S::other(); }, EntryOutcome::Kind::Fail},
  };
  for (const Case& c : cases) {
    ReplayEntry entry = eeg_entry();
    c.change(entry);
    const EntryOutcome out = record_from_entry(entry, "");
    EXPECT_EQ(out.kind, c.want) << c.name;
    // Only a Fail must explain itself; Skip and Store are not checked for a fault text.
    if (c.want == EntryOutcome::Kind::Fail) {
      EXPECT_FALSE(out.fault.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace sensor::core::data_context
