// The records lane's batches: the plan keeps the records on their way within
// the bound at every bound, and no bound stays none.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/worker/record_batch.hpp"

namespace {

using sensor::core::worker::batch_plan;
using sensor::core::worker::BatchPlan;
using sensor::core::worker::kBatchRecords;

struct PlanCase {
  std::int64_t bound;
  BatchPlan plan;
};

TEST(RecordBatch, PlanKeepsWithinTheBound) {
  const PlanCase cases[] = {
      {2000, {50, 40}},  // the default: as many records as 2000 single slots held
      {2001, {50, 40}},  // a rest that does not fill a batch gets no slot
      {99, {50, 1}},
      {50, {50, 1}},
      {10, {10, 1}},  // a small bound makes small batches
      {1, {1, 1}},
      {0, {kBatchRecords, 0}},  // a queue of size 0 is unbounded, and stays so
      {-1, {kBatchRecords, 0}},
  };
  for (const PlanCase& c : cases) {
    const BatchPlan plan = batch_plan(c.bound);
    EXPECT_EQ(plan.records, c.plan.records) << c.bound;
    EXPECT_EQ(plan.slots, c.plan.slots) << c.bound;
    if (c.bound > 0) EXPECT_LE(plan.records * plan.slots, static_cast<std::size_t>(c.bound)) << c.bound;
    EXPECT_LE(plan.records, kBatchRecords) << c.bound;
  }
}

}  // namespace
