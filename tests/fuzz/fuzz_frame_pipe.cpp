// Bytes of the records pipe, read frame by frame as the application's intake
// reads the worker's: a length that no bytes follow, one that no frame has, a
// frame cut short. Every read ends, and a frame is as long as its length said.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/worker/frame_pipe.hpp"
#include "core/worker/record_frame.hpp"

using namespace sensor::core::worker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK) != 0) return 0;
  // What the pipe takes of the input, without a wait.
  const ssize_t taken = size == 0 ? 0 : ::write(fds[1], data, size);
  const std::size_t written = taken > 0 ? static_cast<std::size_t>(taken) : 0;
  ::close(fds[1]);  // the reader meets the end instead of waiting
  std::size_t consumed = 0;
  FrameReader reader;
  while (reader.read_from(fds[0]) == FrameRead::Bytes) {
    while (const auto body = reader.next()) {
      consumed += kFrameHeader + body->size();
      if (consumed > written || body->size() > kMaxFrameBody) __builtin_trap();
    }
  }
  if (reader.holds_frame()) __builtin_trap();
  ::close(fds[0]);
  return 0;
}
