// The storage of records that are gone (their MAC text and channel vectors,
// emptied), kept for the records to come. Steady streaming makes and frees
// the storage of every record it delivers; for blocks of this size the
// allocator's slow path costs more than decoding the samples does.
// Thread-safe; bounded in records and in bytes.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "core/records/lumet_record.hpp"

namespace sensor::core::records {

class RecordStorage {
 public:
  static constexpr std::size_t kMaxRecords = 1024;
  static constexpr std::size_t kMaxBytes = std::size_t{16} << 20;

  // Keeps the record's storage while there is room and it holds room for
  // samples (else it is freed); the record is left reset, without storage.
  void give_back(LumetRecord& record);

  // Swaps kept storage into `record` (reset, with room), when some is kept.
  void take(LumetRecord& record);

  std::size_t kept() const;

 private:
  static std::size_t sample_bytes_of(const LumetRecord& record);

  mutable std::mutex mutex_;
  std::vector<LumetRecord> kept_;  // guarded by mutex_
  std::size_t kept_bytes_ = 0;     // guarded by mutex_
};

}  // namespace sensor::core::records
