// The records lane's batches: never more records than the bound on their way, and no bound stays none.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/worker/record_batch.hpp"

namespace {

using sensor::core::worker::batch_records;
using sensor::core::worker::kBatchRecords;

TEST(RecordBatch, ABatchKeepsWithinTheBound) {
  const struct {
    std::int64_t bound;
    std::size_t records;
  } cases[] = {
      {2000, 50},  // the default
      {50, 50},
      {10, 10},  // a small bound makes small batches
      {1, 1},
      {0, kBatchRecords},  // no bound
      {-1, kBatchRecords},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_records(c.bound), c.records) << c.bound;
}

}  // namespace
