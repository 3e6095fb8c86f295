// A frame's body of the records pipe read as the application's intake reads the
// worker's batches, over arbitrary bytes. A body that reads as records holds
// records that, written again, read back the same; anything else is refused.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "core/worker/record_frame.hpp"

namespace {

using namespace sensor::core::worker;

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<FramedRecord> read;
  if (!read_records({data, size}, read)) return 0;
  RecordFrameWriter again;
  again.begin_records();
  for (const FramedRecord& record : read) {
    const std::string_view mac(reinterpret_cast<const char*>(record.mac.data()), record.mac.size());
    again.add(
        mac, record.state.size(),
        [&](std::span<std::uint8_t> out) { std::copy(record.state.begin(), record.state.end(), out.begin()); },
        record.mark);
  }
  const auto frame = again.finish_records();
  check(frame.has_value());
  // Written again, the body is the same bytes.
  check(std::equal(frame->begin() + kFrameHeader, frame->end(), data, data + size));
  std::vector<FramedRecord> reread;
  check(read_records(frame->subspan(kFrameHeader), reread));
  check(reread.size() == read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    check(std::ranges::equal(reread[i].mac, read[i].mac) && std::ranges::equal(reread[i].state, read[i].state));
    check(reread[i].mark.kind == read[i].mark.kind && reread[i].mark.tag == read[i].mark.tag);
  }
  return 0;
}
