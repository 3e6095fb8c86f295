// A batch of records read straight from the bytes of its pickle, as the
// application's intake reads the worker's record batches, over arbitrary
// bytes. Bytes that read must hold records that, written again, read back the
// same; anything else is refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/worker/record_pickle.hpp"

namespace {

using namespace sensor::core::worker;

constexpr const char* kModule = "sensor.drovik";
constexpr const char* kFunction = "_lumet_from_state";

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<PickledRecord> read;
  if (!read_record_batch({data, size}, kModule, kFunction, read)) return 0;
  RecordBatchPickle again(kModule, kFunction);
  for (const PickledRecord& record : read) {
    const std::string_view mac(reinterpret_cast<const char*>(record.mac.data()), record.mac.size());
    again.add(
        mac, record.state.size(),
        [&](std::span<std::uint8_t> out) { std::copy(record.state.begin(), record.state.end(), out.begin()); },
        record.mark);
  }
  const std::span<const std::uint8_t> written = again.finish();
  std::vector<PickledRecord> reread;
  check(read_record_batch(written, kModule, kFunction, reread));
  check(reread.size() == read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    check(std::equal(reread[i].mac.begin(), reread[i].mac.end(), read[i].mac.begin(), read[i].mac.end()) &&
          std::equal(reread[i].state.begin(), reread[i].state.end(), read[i].state.begin(), read[i].state.end()));
    check(reread[i].mark.kind == read[i].mark.kind && reread[i].mark.tag == read[i].mark.tag);
  }
  return 0;
}
