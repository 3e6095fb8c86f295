// Bytes of an inter-process queue's pipe, read message by message as the
// application's intake reads the worker's: a length that no bytes follow, an
// 8-byte length, a message cut short. Every read ends, and a message is as
// long as its length said.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/worker/pipe_message.hpp"

using namespace sensor::core::worker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  // What the pipe takes of the input, without a wait.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const ssize_t taken = size == 0 ? 0 : ::write(fds[1], data, size);
  const std::size_t written = taken > 0 ? static_cast<std::size_t>(taken) : 0;
  ::close(fds[1]);  // the reader meets the end instead of waiting
  std::size_t consumed = 0;
  PipeReader reader;
  while (reader.read_from(fds[0]) == PipeRead::Message) {
    while (const auto message = reader.next()) {
      consumed += 4 + message->size();
      if (consumed > written) __builtin_trap();
    }
  }
  if (reader.holds_message()) __builtin_trap();
  ::close(fds[0]);
  return 0;
}
