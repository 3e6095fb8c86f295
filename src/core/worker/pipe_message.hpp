// One message written to the pipe of an inter-process queue, framed as its
// reader (a multiprocessing connection) reads it: a 4-byte big-endian length,
// then the bytes. The mover that sends record batches writes them itself, so
// that no feeder thread has to be woken for each batch.
//
// The pipe is the writer's alone. Until its first byte, a write can be given
// up (the stop asked, or no room within a slice): nothing is sent. After it the
// message is written whole, however long the reader takes, as a half message
// would leave the reader waiting for bytes that never come; only a broken pipe
// ends it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace sensor::core::worker {

// The longest message the 4-byte header frames.
inline constexpr std::size_t kMaxPipeMessage = 0x7fffffff;

enum class PipeWrite {
  Sent,
  NotStarted,  // nothing written: the stop asked before the pipe had room
  Broken,      // the write failed (errno tells why); part of the message may be in the pipe
};

// Writes the framed `payload` to the blocking pipe `fd`. While nothing is
// written it waits for room in slices of `slice`, asking `give_up` after each
// slice without room. The payload is at most kMaxPipeMessage bytes.
PipeWrite write_pipe_message(int fd, std::span<const std::uint8_t> payload, const std::function<bool()>& give_up,
                             std::chrono::milliseconds slice);

// Writes the framed `payload` to `fd` only when that takes one write and no
// wait: the message within PIPE_BUF and room in the pipe now. NotStarted
// otherwise, with nothing written.
PipeWrite write_pipe_message_now(int fd, std::span<const std::uint8_t> payload);

}  // namespace sensor::core::worker
