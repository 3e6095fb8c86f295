// The records lane's batches: the worker sends the records that wait in its
// lane as one message, so that a burst costs one pickle, one pipe write and
// one wake of the application, not one per record. A batch takes what is
// waiting, oldest first, up to its size, and never waits for more; the data
// queue gets as many slots as full batches fit in the records' bound, so that
// the records on their way stay within that bound as they did one per slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sensor::core::worker {

// The "type" of a batch: its "records" are the lane's "drovik" messages, in order.
inline constexpr std::string_view kRecordBatchKind = "drovik_batch";

// The most records one batch carries: with the default bound of 2000, 40 slots.
inline constexpr std::size_t kBatchRecords = 50;

struct BatchPlan {
  std::size_t records;  // the most records in one batch
  std::size_t slots;    // the data queue's size; 0: unbounded
};

// For a bound of `records` on the way, records * slots never passes the
// bound; a bound of 0 or less is none, as a queue of that size has none.
constexpr BatchPlan batch_plan(std::int64_t records) {
  if (records <= 0) return {kBatchRecords, 0};
  const std::size_t per_batch = std::min(static_cast<std::size_t>(records), kBatchRecords);
  return {per_batch, static_cast<std::size_t>(records) / per_batch};
}

}  // namespace sensor::core::worker
