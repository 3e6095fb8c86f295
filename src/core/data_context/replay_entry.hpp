// Reading the replay configuration's values: the conversions a loaded value
// goes through, and one record entry turned into a template record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records/lumet_record.hpp"

namespace sensor::core::data_context {

// One value of the map as the loader found it.
struct ReplayScalar {
  enum class Kind { Absent, Bool, Int, Float, Text, Other };
  Kind kind = Kind::Absent;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;

  static ReplayScalar of_bool(bool value) {
    ReplayScalar scalar;
    scalar.kind = Kind::Bool;
    scalar.boolean = value;
    return scalar;
  }
  static ReplayScalar of_int(std::int64_t value) {
    ReplayScalar scalar;
    scalar.kind = Kind::Int;
    scalar.integer = value;
    return scalar;
  }
  static ReplayScalar of_float(double value) {
    ReplayScalar scalar;
    scalar.kind = Kind::Float;
    scalar.real = value;
    return scalar;
  }
  static ReplayScalar of_text(std::string value) {
    ReplayScalar scalar;
    scalar.kind = Kind::Text;
    scalar.text = std::move(value);
    return scalar;
  }
  static ReplayScalar other() {
    ReplayScalar scalar;
    scalar.kind = Kind::Other;
    return scalar;
  }
};

// Integers unchanged, floats truncated toward zero (when they fit), truth
// values as 0 or 1, decimal integer text; anything else has no value.
std::optional<std::int64_t> replay_int(const ReplayScalar& value);
// Any number, or decimal number text.
std::optional<double> replay_float(const ReplayScalar& value);

// A record entry, key by key.
struct ReplayEntry {
  ReplayScalar type_index;
  ReplayScalar data_type;
  ReplayScalar sample_rate;
  ReplayScalar channel_count;
  ReplayScalar package_sample_count;
  ReplayScalar min_package_sample_count;
  ReplayScalar package_index_length;
  ReplayScalar resolution_bits;
  ReplayScalar resolution_signed;
  ReplayScalar channel_mask;
  ReplayScalar k;
};

struct EntryOutcome {
  enum class Kind { Store, Skip, Fail };
  Kind kind = Kind::Fail;
  std::size_t slot = 0;
  records::LumetRecord record;  // Store: configured and cleared
  std::string fault;            // Fail: why
};

// Skip: a type index outside the slots; Fail: a missing or unconvertible
// value, a data type that is no member, or a layout outside the decoder's bounds.
EntryOutcome record_from_entry(const ReplayEntry& entry, std::string_view device_mac);

}  // namespace sensor::core::data_context
