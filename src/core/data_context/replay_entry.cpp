/*
 * Turns the values a replay-configuration loader found into numbers, and turns one record entry
 * into a template record for a data slot. number_text and parse_whole accept text only when all of
 * it, once trimmed, is one number. replay_int and replay_float pick the conversion by the value's
 * kind. record_from_entry reads the keys in a fixed order through EntryReader, which writes the
 * first failure into the outcome. It then checks the counts against the decoder's bounds and
 * clears the record.
 */
#include "core/data_context/replay_entry.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include "core/decoding/decoder_model.hpp"
#include "core/decoding/template_state.hpp"

namespace sensor::core::data_context {

namespace {

// The text between leading and trailing white space, with a leading '+' dropped.
std::string_view number_text(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Blank or all-white-space text yields the empty view, which parse_whole rejects.
  if (first == std::string_view::npos) return {};
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  // Only one '+' is dropped, because from_chars does not accept it. "+-5" and "++5" are refused
  // here, and " +42 " becomes "42".
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return {};
  }
  return text;
}

template <typename Number, typename... Format>
std::optional<Number> parse_whole(std::string_view text, Format... format) {
  text = number_text(text);
  if (text.empty()) return std::nullopt;
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format...);
  // The whole text must be consumed and the value must fit, so "12abc" and an overflowing integer
  // both give none. For integers "3.5" fails too, since parsing stops at the dot.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The decoder's bounds of a record's counts, named by the configuration's keys, or none.
std::optional<std::string> replay_bounds_fault(const records::LumetRecord& record) {
  const std::tuple<const char*, std::int64_t, std::int64_t> bounds[] = {
      {"channel_count", record.channel_count, decoding::kMaxTemplateChannels},
      {"package_sample_count", record.package_sample_count, decoding::kMaxPackageSampleCount},
      {"min_package_sample_count", record.min_package_sample_count, decoding::kMaxMinPackageSampleCount}};
  // The keys are tried in order, and the first one outside 1..most is reported with the record's
  // type name.
  for (const auto& [key, value, most] : bounds) {
    if (value < 1 || value > most) {
      return std::string(key) + " " + std::to_string(value) + " of " + decoding::data_type_name(record.data_type) +
             " out of range 1.." + std::to_string(most);
    }
  }
  return std::nullopt;
}

// Each method returns false after recording a failure, so record_from_entry chains them with ||.
// The fault then names the first bad key in that order.
class EntryReader {
 public:
  explicit EntryReader(EntryOutcome& out) : out_(out) {}

  // Absent values take the default; a present one must convert.
  bool integer(const ReplayScalar& value, const char* key, std::int64_t& target) {
    if (value.kind == ReplayScalar::Kind::Absent) return true;
    return required_integer(value, key, target);
  }
  // An absent value fails here as well, since replay_int gives none for it; a missing required key
  // therefore reads as "does not convert".
  bool required_integer(const ReplayScalar& value, const char* key, std::int64_t& target) {
    const auto converted = replay_int(value);
    if (!converted) return fail(std::string(key) + " does not convert");
    target = *converted;
    return true;
  }
  bool real(const ReplayScalar& value, const char* key, double& target) {
    if (value.kind == ReplayScalar::Kind::Absent) return true;
    const auto converted = replay_float(value);
    if (!converted) return fail(std::string(key) + " does not convert");
    target = *converted;
    return true;
  }
  bool fail(std::string text) {
    out_.kind = EntryOutcome::Kind::Fail;
    out_.fault = std::move(text);
    return false;
  }

 private:
  EntryOutcome& out_;
};

}  // namespace

std::optional<std::int64_t> replay_int(const ReplayScalar& value) {
  switch (value.kind) {
    case ReplayScalar::Kind::Int: return value.integer;
    case ReplayScalar::Kind::Bool: return value.boolean ? 1 : 0;
    case ReplayScalar::Kind::Float: {
      // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3. 1e19 lies past the bound and
      // gives none.
      const double truncated = std::trunc(value.real);
      // 2^63 is exact as a double; NaN fails both tests.
      if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) return std::nullopt;
      return static_cast<std::int64_t>(truncated);
    }
    // Only base 10 is read, so text such as "0x10" fails.
    case ReplayScalar::Kind::Text: return parse_whole<std::int64_t>(value.text, 10);
    default: return std::nullopt;
  }
}

std::optional<double> replay_float(const ReplayScalar& value) {
  switch (value.kind) {
    case ReplayScalar::Kind::Int: return static_cast<double>(value.integer);
    case ReplayScalar::Kind::Bool: return value.boolean ? 1.0 : 0.0;
    case ReplayScalar::Kind::Float: return value.real;
    // The general format accepts both "2.5" and "1e3".
    case ReplayScalar::Kind::Text: return parse_whole<double>(value.text, std::chars_format::general);
    default: return std::nullopt;
  }
}

EntryOutcome record_from_entry(const ReplayEntry& entry, std::string_view device_mac) {
  // The outcome starts as Fail, so any early return below leaves Fail with the fault the reader
  // set.
  EntryOutcome out;
  EntryReader read(out);
  std::int64_t type_index = 0;
  if (!read.required_integer(entry.type_index, "type_index", type_index)) return out;
  // An index outside the slots ends as Skip before data_type is even read, so an entry with such
  // an index is skipped rather than failed, whatever else is wrong with it.
  if (type_index < 0 || type_index >= static_cast<std::int64_t>(decoding::kTemplateCount)) {
    out.kind = EntryOutcome::Kind::Skip;
    return out;
  }
  records::LumetRecord& record = out.record;
  record.device_mac = std::string(device_mac);
  std::int64_t data_type = 0;
  if (!read.required_integer(entry.data_type, "data_type", data_type)) return out;
  if (!records::is_data_type(data_type)) {
    read.fail("data_type " + std::to_string(data_type) + " is no DataType");
    return out;
  }
  record.data_type = data_type;
  // The mask is read into a signed integer first, so a negative value is caught before the cast to
  // unsigned.
  std::int64_t mask = 0;
  record.package_index_length = 0;  // an absent index length is 0, not the fresh record's 2
  // Absent keys leave the fields' current values in place. The order of this chain decides which
  // key a fault names.
  if (!read.real(entry.sample_rate, "sample_rate", record.sample_rate) ||
      !read.integer(entry.channel_count, "channel_count", record.channel_count) ||
      !read.integer(entry.package_sample_count, "package_sample_count", record.package_sample_count) ||
      !read.integer(entry.min_package_sample_count, "min_package_sample_count", record.min_package_sample_count) ||
      !read.integer(entry.package_index_length, "package_index_length", record.package_index_length) ||
      !read.integer(entry.resolution_bits, "resolution_bits", record.resolution_bits) ||
      !read.integer(entry.resolution_signed, "resolution_signed", record.resolution_signed) ||
      !read.integer(entry.channel_mask, "channel_mask", mask) || !read.real(entry.k, "k", record.k)) {
    return out;
  }
  if (mask < 0) {
    read.fail("channel_mask " + std::to_string(mask) + " is negative");
    return out;
  }
  record.channel_mask = static_cast<std::uint64_t>(mask);
  if (auto fault = replay_bounds_fault(record)) {
    read.fail(*fault);
    return out;
  }
  // clear() runs only once every check has passed, and slot is set only for Store.
  record.clear();
  out.kind = EntryOutcome::Kind::Store;
  out.slot = static_cast<std::size_t>(type_index);
  return out;
}

}  // namespace sensor::core::data_context
