// One message written to the pipe of an inter-process queue, framed as its
// reader (a multiprocessing connection) reads it: a 4-byte big-endian length,
// then the bytes. The worker writes its record batches itself, so that no
// feeder thread has to be woken for each batch.
//
// The pipe is its writers' alone, one at a time. Until its first byte, a write
// can be given up (the stop asked, or no room within a slice): nothing is sent.
// After it the message is written whole, however long the reader takes, as a
// half message would leave the reader waiting for bytes that never come; only a
// broken pipe ends it. A writer that may not wait writes what the pipe takes now
// and leaves the rest to the pipe's next write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace sensor::core::worker {

// The longest message the 4-byte header frames.
inline constexpr std::size_t kMaxPipeMessage = 0x7fffffff;

enum class PipeWrite {
  Sent,
  NotStarted,  // nothing written: the stop asked before the pipe had room
  Broken,      // the write failed (errno tells why); part of the message may be in the pipe
  Begun,       // part of the message is in the pipe; the rest must follow before anything else
};

// Writes the framed `payload` to the blocking pipe `fd`. While nothing is
// written it waits for room in slices of `slice`, asking `give_up` after each
// slice without room. The payload is at most kMaxPipeMessage bytes.
PipeWrite write_pipe_message(int fd, std::span<const std::uint8_t> payload, const std::function<bool()>& give_up,
                             std::chrono::milliseconds slice);

// Writes the framed `payload` to the blocking pipe `fd` as far as the pipe
// takes it without a wait: at once when the pipe is empty and holds it all,
// else in writes of at most PIPE_BUF bytes, each made only while the pipe has
// room for one, which it then takes whole at once. Begun
// leaves in `rest` the framed bytes not written, which the pipe's next write
// must begin with (write_pipe_rest); NotStarted wrote nothing and leaves the
// whole framed message there, to be written later without framing it again.
PipeWrite write_pipe_message_part(int fd, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& rest);

// Writes `rest`, what a begun message left, to `fd`, as the reader makes room:
// while the pipe has none it waits in slices of `slice`, asking `give_up`
// before each wait. Begun when `give_up` said so with some left, which `rest`
// keeps; Broken (errno set) when the pipe failed.
PipeWrite write_pipe_rest(int fd, std::vector<std::uint8_t>& rest, const std::function<bool()>& give_up,
                          std::chrono::milliseconds slice);

enum class PipeRead {
  Message,  // bytes came
  Ended,    // the writer is gone, and no message had begun
  Broken,   // the read failed (errno set) or the writer went in the middle of a message (errno 0)
};

// The messages of an inter-process queue's pipe, taken as its connection
// frames them: a 4-byte big-endian length (-1 for an 8-byte one after it), then
// the bytes. One read takes what the pipe holds, which may be several messages
// and part of the next; whole messages are then taken one at a time without a
// read, and a message that has not come whole waits for the next read. The
// bytes kept grow only as bytes arrive, so a length that no bytes follow holds
// no memory.
class PipeReader {
 public:
  // The most one read takes.
  static constexpr std::size_t kReadChunk = std::size_t{1} << 16;

  // One read of `fd`, which has something to read (poll said so), so the read does not wait.
  PipeRead read_from(int fd);
  // The next whole message's bytes, valid until the next call of either; none while none is whole.
  std::optional<std::span<const std::uint8_t>> next();
  // Whether a whole message waits, read already.
  bool holds_message() const;

 private:
  // The next message's payload: where it starts and how long it is, once its length has come.
  std::optional<std::pair<std::size_t, std::uint64_t>> next_payload() const;

  std::vector<std::uint8_t> bytes_;  // room; what was read and not taken lies from taken_ to filled_
  std::size_t taken_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace sensor::core::worker
