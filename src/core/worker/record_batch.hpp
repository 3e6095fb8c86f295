// The records lane's batches: the worker sends the records that wait in its
// lane as one frame of the records pipe, so that a burst costs one frame, one
// pipe write and one wake of the application, not one per record. A batch takes
// what is waiting, oldest first, up to its size, and never waits for more.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sensor::core::worker {

// The "type" of a batch: its "records" are the lane's "drovik" messages, in order.
inline constexpr std::string_view kRecordBatchKind = "drovik_batch";

// The most records one batch carries.
inline constexpr std::size_t kBatchRecords = 50;

// The most records one batch carries for a bound of `records` on their way: a small bound makes small batches; a
// bound of 0 or less is none.
constexpr std::size_t batch_records(std::int64_t records) {
  if (records <= 0) return kBatchRecords;
  return std::min(static_cast<std::size_t>(records), kBatchRecords);
}

}  // namespace sensor::core::worker
