// A FlatBuffers builder with the operations and semantics of the reference
// Python library's Builder, checked so that no sequence of calls can trip the
// C++ builder's assertions: misuse raises WireBuilderError, a slot outside the
// open table raises WireIndexError.
#pragma once

#include "core/records/lumet_wire.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace sensor::core::records {

class WireBuilderError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class WireBuilder {
 public:
  explicit WireBuilder(std::size_t initial_size);

  void start_object(std::int64_t fields);
  std::uint32_t end_object();

  // PrependXSlot: stores `value` in `slot` unless it equals `default_value`.
  template <typename T>
  void prepend_slot(std::int64_t slot, T value, T default_value) {
    const auto field = open_slot(slot);
    if (!(value != default_value)) return;
    mark(slot);
    builder_.AddElement<T>(field, value);
  }
  void prepend_offset_slot(std::int64_t slot, std::uint32_t offset, std::uint32_t default_value);

  std::uint32_t start_vector(std::int64_t element_size, std::int64_t count, std::int64_t alignment);
  std::uint32_t end_vector();

  // PrependX: one scalar, aligned to its size.
  template <typename T>
  void prepend(T value) {
    not_finished();
    builder_.PushElement<T>(value);
  }
  void prep(std::int64_t size, std::int64_t additional_bytes);
  void pad(std::int64_t bytes);

  std::uint32_t offset() const { return builder_.GetSize(); }
  std::uint32_t create_string(std::span<const std::uint8_t> bytes);
  void finish(std::uint32_t root);
  // The finished buffer.
  std::span<const std::uint8_t> output() const;

 private:
  enum class State { Idle, Object, Vector, Finished };

  void expect(State state, const char* operation) const;
  void not_finished() const;
  flatbuffers::voffset_t open_slot(std::int64_t slot) const;
  void mark(std::int64_t slot) { slots_set_[static_cast<std::size_t>(slot)] = true; }
  static std::size_t checked_size(std::int64_t value, const char* what);

  flatbuffers::FlatBufferBuilder builder_;
  State state_ = State::Idle;
  std::uint32_t object_start_ = 0;
  std::vector<bool> slots_set_;
  std::size_t vector_count_ = 0;
};

}  // namespace sensor::core::records
