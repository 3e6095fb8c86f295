/*
 * Wraps a FlatBufferBuilder in a state machine (Idle, Object, Vector, Finished) that checks each
 * call before passing it on, so misuse surfaces as WireBuilderError or WireIndexError rather than
 * reaching the builder's own assertions. start_object and end_object bracket a table's slots, and
 * start_vector and end_vector bracket a vector's elements. finish moves to Finished, after which
 * only output succeeds; prepend, prep and pad refuse only a finished buffer. Sizes arrive as
 * signed 64-bit values and are range-checked before they become the builder's unsigned sizes.
 */
#include "core/records/wire_builder.hpp"

#include <string>

namespace sensor::core::records {

namespace {

// Vtable entries are 16-bit: slot 32765 is the last one they can address.
constexpr std::int64_t kMaxFields = 32765;
// check_alignment refuses anything above this, on top of the power-of-two rule.
constexpr std::int64_t kMaxAlignment = 32;
constexpr std::int64_t kMaxBytes = FLATBUFFERS_MAX_BUFFER_SIZE;

// Opens a vector of `count` elements aligned to `alignment`. Newer builders
// take the alignment; older ones align to the element size, so there the
// vector is opened with alignment 1 and aligned here.
template <typename Builder>
void start_vector_aligned(Builder& builder, std::size_t count, std::size_t element_size, std::size_t alignment) {
  // The requires-expression picks the branch at compile time, so only the call this builder
  // version has is compiled.
  if constexpr (requires { builder.StartVector(count, element_size, alignment); }) {
    builder.StartVector(count, element_size, alignment);
  } else {
    // The vector is opened as bytes: 3 elements of 8 bytes open as 24 one-byte elements, then
    // PreAlign pads so those 24 bytes end up aligned to `alignment`.
    builder.StartVector(count * element_size, 1);
    builder.PreAlign(count * element_size, alignment);
  }
}

// The value > 0 test is needed because 0 & -1 is 0; for example, 8 & 7 is 0 and passes, while 12 &
// 11 is 8 and fails.
bool is_power_of_two(std::int64_t value) { return value > 0 && (value & (value - 1)) == 0; }

void check_alignment(std::int64_t alignment) {
  if (!is_power_of_two(alignment) || alignment > kMaxAlignment) {
    throw WireBuilderError("alignment must be a power of two up to 32, not " + std::to_string(alignment));
  }
}

}  // namespace

WireBuilder::WireBuilder(std::size_t initial_size) : builder_(initial_size == 0 ? 1 : initial_size) {}

// The check is done while the value is still signed, so a negative count is refused instead of
// being cast to an enormous size_t.
std::size_t WireBuilder::checked_size(std::int64_t value, const char* what) {
  if (value < 0 || value > kMaxBytes) {
    throw WireBuilderError(std::string(what) + " must lie between 0 and 2147483647, not " + std::to_string(value));
  }
  return static_cast<std::size_t>(value);
}

void WireBuilder::expect(State state, const char* operation) const {
  if (state_ == state) return;
  // Indexed in State's declaration order; the message names the state the builder is in, not the
  // one the operation needed.
  static constexpr const char* kNames[] = {"no object or vector is open", "a table is open", "a vector is open",
                                           "the buffer is finished"};
  throw WireBuilderError(std::string(operation) + ": not allowed while " + kNames[static_cast<int>(state_)]);
}

void WireBuilder::not_finished() const {
  if (state_ == State::Finished) throw WireBuilderError("the buffer is finished");
}

void WireBuilder::start_object(std::int64_t fields) {
  expect(State::Idle, "StartObject");
  if (fields < 0 || fields > kMaxFields) {
    throw WireBuilderError("a table has between 0 and 32765 fields, not " + std::to_string(fields));
  }
  // One flag per slot, cleared for each new table, so open_slot can refuse a second write to the
  // same slot.
  slots_set_.assign(static_cast<std::size_t>(fields), false);
  object_start_ = builder_.StartTable();
  state_ = State::Object;
}

std::uint32_t WireBuilder::end_object() {
  expect(State::Object, "EndObject");
  state_ = State::Idle;
  return builder_.EndTable(object_start_);
}

flatbuffers::voffset_t WireBuilder::open_slot(std::int64_t slot) const {
  expect(State::Object, "a slot");
  if (slot < 0 || slot >= static_cast<std::int64_t>(slots_set_.size())) {
    throw WireIndexError("slot " + std::to_string(slot) + " is outside the open table");
  }
  if (slots_set_[static_cast<std::size_t>(slot)]) {
    throw WireBuilderError("slot " + std::to_string(slot) + " is already set");
  }
  // Same layout as vtable_entry: slot 0 lies at byte 4, and slot 3 at byte 10.
  return static_cast<flatbuffers::voffset_t>(4 + 2 * slot);
}

void WireBuilder::prepend_offset_slot(std::int64_t slot, std::uint32_t offset, std::uint32_t default_value) {
  const auto field = open_slot(slot);
  // A default or 0 offset leaves the slot unmarked, so it can still be set later in the same
  // table.
  if (offset == default_value || offset == 0) return;
  // Offsets count back from the buffer's end, so one larger than the size built so far points at
  // nothing built yet.
  if (offset > builder_.GetSize()) {
    throw WireBuilderError("offset " + std::to_string(offset) + " lies beyond the buffer built so far");
  }
  mark(slot);
  builder_.AddOffset(field, flatbuffers::Offset<void>(offset));
}

std::uint32_t WireBuilder::start_vector(std::int64_t element_size, std::int64_t count, std::int64_t alignment) {
  expect(State::Idle, "StartVector");
  const std::size_t size = checked_size(element_size, "element size");
  const std::size_t elements = checked_size(count, "number of elements");
  check_alignment(alignment);
  // Dividing the limit instead of multiplying count by size keeps the check itself from
  // overflowing; a zero element size skips it.
  if (size != 0 && elements > static_cast<std::size_t>(kMaxBytes) / size) {
    throw WireBuilderError("the vector would exceed the largest buffer");
  }
  start_vector_aligned(builder_, elements, size, static_cast<std::size_t>(alignment));
  // end_vector passes this to EndVector as the element count.
  vector_count_ = elements;
  state_ = State::Vector;
  return builder_.GetSize();
}

std::uint32_t WireBuilder::end_vector() {
  expect(State::Vector, "EndVector");
  state_ = State::Idle;
  return builder_.EndVector(vector_count_);
}

void WireBuilder::prep(std::int64_t size, std::int64_t additional_bytes) {
  not_finished();
  check_alignment(size);
  const std::size_t additional = checked_size(additional_bytes, "additional bytes");
  // With no extra bytes the buffer is padded to `size` now; otherwise PreAlign pads so it is
  // aligned once `additional` more bytes are written.
  if (additional == 0) {
    builder_.Align(static_cast<std::size_t>(size));
  } else {
    builder_.PreAlign(additional, static_cast<std::size_t>(size));
  }
}

void WireBuilder::pad(std::int64_t bytes) {
  not_finished();
  builder_.Pad(checked_size(bytes, "padding"));
}

std::uint32_t WireBuilder::create_string(std::span<const std::uint8_t> bytes) {
  expect(State::Idle, "CreateString");
  // Only the range check matters here; the returned size is not used.
  checked_size(static_cast<std::int64_t>(bytes.size()), "string length");
  return builder_.CreateString(reinterpret_cast<const char*>(bytes.data()), bytes.size()).o;
}

void WireBuilder::finish(std::uint32_t root) {
  expect(State::Idle, "Finish");
  if (root == 0 || root > builder_.GetSize()) {
    throw WireBuilderError("root offset " + std::to_string(root) + " is not an object of this buffer");
  }
  builder_.Finish(flatbuffers::Offset<void>(root));
  state_ = State::Finished;
}

std::span<const std::uint8_t> WireBuilder::output() const {
  if (state_ != State::Finished) throw WireBuilderError("Output: the buffer is not finished");
  return {builder_.GetBufferPointer(), builder_.GetSize()};
}

}  // namespace sensor::core::records
