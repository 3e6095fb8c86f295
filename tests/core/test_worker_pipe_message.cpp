/*
 * Checks the length-framed messages a worker exchanges over a pipe. write_pipe_message sends a
 * 4-byte big-endian length, then the payload, waiting on a full pipe in kSlice steps, and its
 * give-up callback can stop it only before the first byte goes. write_pipe_message_part writes
 * only what the pipe takes at once and keeps the unsent framed bytes in a caller's buffer, which
 * write_pipe_rest drains later. PipeReader::read_from pulls bytes from the read end, next hands
 * out each whole message, and the end is reported as Ended or Broken. Cases shrink the pipe to
 * force full-pipe waits and read on a second thread so a blocking write can finish.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/worker/pipe_message.hpp"

namespace {

using sensor::core::worker::PipeRead;
using sensor::core::worker::PipeReader;
using sensor::core::worker::PipeWrite;
using sensor::core::worker::write_pipe_message;
using sensor::core::worker::write_pipe_message_part;
using sensor::core::worker::write_pipe_rest;
using namespace std::chrono_literals;

// The wait slice given to every write call that may wait on a full pipe.
constexpr auto kSlice = 10ms;

// A pipe of `size` bytes, the smallest (one page) unless said, closed at the end.
struct Pipe {
  // Defaults to one page. The EXPECT requires the kernel to grant exactly the size asked, so the
  // byte counts in the cases match the real capacity.
  explicit Pipe(int size = 4096) {
    // Without this, a write to a pipe with no reader would kill the test process; ignored, the
    // write fails instead, and the Broken cases rely on that.
    std::signal(SIGPIPE, SIG_IGN);  // as in a Python process: a closed reader fails the write
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::fcntl(fds[1], F_SETPIPE_SZ, size), size);
  }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Setting -1 keeps the destructor from closing the descriptor a second time.
  void close_reader() {
    ::close(fds[0]);
    fds[0] = -1;
  }
  // Loops because one pipe read returns at most what is there. It stops short on end of file or
  // error and returns the shorter vector, which the comparisons then catch.
  std::vector<std::uint8_t> read_exactly(std::size_t size) const {
    std::vector<std::uint8_t> bytes(size);
    std::size_t done = 0;
    while (done < size) {
      const ssize_t got = ::read(fds[0], bytes.data() + done, size - done);
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
  }
  // The count of bytes waiting in the pipe, used to prove exactly how much a write put in.
  std::size_t unread() const {
    int count = 0;
    ::ioctl(fds[0], FIONREAD, &count);
    return static_cast<std::size_t>(count);
  }
  int fds[2] = {-1, -1};
};

// Each byte is i*7+3 cut to eight bits, e.g. 3, 10, 17, and at i = 37 it is 262 mod 256 = 6.
// Shifted or lost bytes therefore fail the comparisons.
std::vector<std::uint8_t> pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// The expected wire form: the size in four big-endian bytes, then the payload. For example, 300
// bytes give 00 00 01 2C followed by the 300 bytes.
std::vector<std::uint8_t> framed(const std::vector<std::uint8_t>& payload) {
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                     static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return bytes;
}

// Give-up callbacks: kNever lets a write wait as long as needed, and kAlways asks it to stop at
// the first chance.
const auto kNever = [] { return false; };
const auto kAlways = [] { return true; };

TEST(PipeMessage, WritesTheLengthBigEndianThenThePayload) {
  // A 4,092-byte payload framed is 4,096 bytes and exactly fills the one-page pipe; 4,093 is one
  // byte over, so the writer must wait for the reader.
  for (const std::size_t size : {0, 1, 300, 4092, 4093}) {
    Pipe pipe;
    const std::vector<std::uint8_t> payload = pattern(size);
    std::thread reader;
    std::vector<std::uint8_t> got;
    // The reader starts before the write so a write that blocks on a full pipe can still complete.
    reader = std::thread([&] { got = pipe.read_exactly(size + 4); });
    EXPECT_EQ(write_pipe_message(pipe.fds[1], payload, kNever, kSlice), PipeWrite::Sent) << size;
    reader.join();
    EXPECT_EQ(got, framed(payload)) << size;
  }
}

TEST(PipeMessage, AMessageLargerThanThePipeIsWrittenWholeAsTheReaderMakesRoom) {
  Pipe pipe;
  const std::vector<std::uint8_t> payload = pattern(100'000);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::this_thread::sleep_for(50ms);  // the writer meets a full pipe
    got = pipe.read_exactly(payload.size() + 4);
  });
  // Once begun, a message is never given up.
  EXPECT_EQ(write_pipe_message(pipe.fds[1], payload, kAlways, kSlice), PipeWrite::Sent);
  reader.join();
  EXPECT_EQ(got, framed(payload));
}

// The filler fills the page completely, so no byte of the message can go. The callback says give
// up on its third call, and the write must report NotStarted without touching the pipe.
TEST(PipeMessage, AFullPipeGivesUpBeforeTheFirstByte) {
  Pipe pipe;
  const std::vector<std::uint8_t> filler = pattern(4096);
  ASSERT_EQ(::write(pipe.fds[1], filler.data(), filler.size()), 4096);
  int asked = 0;
  const auto give_up_at_the_third = [&] { return ++asked == 3; };
  EXPECT_EQ(write_pipe_message(pipe.fds[1], pattern(10), give_up_at_the_third, kSlice), PipeWrite::NotStarted);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(pipe.unread(), 4096u);  // nothing of the message
}

// With no reader left, the write fails at once, and that failure is reported as Broken, not
// retried.
TEST(PipeMessage, AClosedReaderBreaksTheWrite) {
  Pipe pipe;
  pipe.close_reader();
  EXPECT_EQ(write_pipe_message(pipe.fds[1], pattern(10), kNever, kSlice), PipeWrite::Broken);
}

// write_pipe_message_part never waits. It reports Sent if the whole framed message went, Begun if
// part went, and NotStarted if none went.
TEST(PipeMessage, WithoutAWaitWhatThePipeTakesNowAndTheRestKept) {
  struct Case {
    std::size_t filled;  // bytes already in the pipe
    std::size_t payload;
    PipeWrite expected;
    std::size_t written;  // of the framed message
    int pipe_size = 4096;
  };
  const Case cases[] = {
      {0, 300, PipeWrite::Sent, 304},
      {0, 4092, PipeWrite::Sent, 4096},
      {0, 10'000, PipeWrite::Begun, 4096},  // a page, then no room
      {4096, 10, PipeWrite::NotStarted, 0},
      // An empty pipe of 16 pages takes what it holds at once, one that holds something page by page.
      {0, 10'000, PipeWrite::Sent, 10'004, 65'536},
      {0, 65'532, PipeWrite::Sent, 65'536, 65'536},
      {0, 70'000, PipeWrite::Begun, 65'536, 65'536},
      {100, 10'000, PipeWrite::Sent, 10'004, 65'536},
      {60'000, 10'000, PipeWrite::Begun, 4'096, 65'536},  // 15 pages hold the filler: one is left
  };
  for (const Case& c : cases) {
    Pipe pipe(c.pipe_size);
    const std::vector<std::uint8_t> filler = pattern(c.filled);
    ASSERT_EQ(::write(pipe.fds[1], filler.data(), filler.size()), static_cast<ssize_t>(c.filled));
    const std::vector<std::uint8_t> payload = pattern(c.payload);
    // Starting from stale bytes shows the call replaces the buffer's contents rather than
    // appending to them.
    std::vector<std::uint8_t> rest = {9, 9};  // what a reused buffer held before
    EXPECT_EQ(write_pipe_message_part(pipe.fds[1], payload, rest), c.expected) << c.payload;
    EXPECT_EQ(pipe.unread(), c.filled + c.written) << c.payload;
    const std::vector<std::uint8_t> whole = framed(payload);
    // What is left is the framed message past what the pipe took, the whole of it when nothing went.
    EXPECT_EQ(rest, std::vector<std::uint8_t>(whole.begin() + static_cast<std::ptrdiff_t>(c.written), whole.end()));
    // Draining the filler first lets the second reader receive only the framed message. A rest
    // sent with kNever must then leave the buffer empty.
    pipe.read_exactly(c.filled);
    std::thread reader;
    std::vector<std::uint8_t> got;
    reader = std::thread([&] { got = pipe.read_exactly(whole.size()); });
    EXPECT_EQ(write_pipe_rest(pipe.fds[1], rest, kNever, kSlice), PipeWrite::Sent);
    reader.join();
    EXPECT_TRUE(rest.empty());
    EXPECT_EQ(got, whole) << c.payload;
  }
  // A closed reader breaks even the non-waiting write.
  Pipe closed;
  closed.close_reader();
  std::vector<std::uint8_t> rest;
  EXPECT_EQ(write_pipe_message_part(closed.fds[1], pattern(10), rest), PipeWrite::Broken);
}

// 20,000 bytes frame to 20,004, and a one-page pipe takes 4,096 of them. A full pipe with kAlways
// moves nothing more. After one page is read, exactly one more page goes. Then a give-up on the
// third ask leaves the message still Begun. Finally a reader drains the rest while kNever sends it
// to the end.
TEST(PipeMessage, TheRestOfABegunMessageGoesAsFarAsThePipeTakesItUntilGivenUp) {
  Pipe pipe;
  std::vector<std::uint8_t> rest;
  const std::vector<std::uint8_t> whole = framed(pattern(20'000));
  ASSERT_EQ(write_pipe_message_part(pipe.fds[1], pattern(20'000), rest), PipeWrite::Begun);
  EXPECT_EQ(write_pipe_rest(pipe.fds[1], rest, kAlways, kSlice), PipeWrite::Begun);  // no room: nothing more
  EXPECT_EQ(rest.size(), whole.size() - 4096);
  std::vector<std::uint8_t> got = pipe.read_exactly(4096);
  EXPECT_EQ(write_pipe_rest(pipe.fds[1], rest, kAlways, kSlice), PipeWrite::Begun);  // the page read makes room
  EXPECT_EQ(rest.size(), whole.size() - 2 * 4096);
  int asked = 0;
  EXPECT_EQ(write_pipe_rest(pipe.fds[1], rest, [&] { return ++asked == 3; }, kSlice), PipeWrite::Begun);
  EXPECT_EQ(asked, 3);
  const std::vector<std::uint8_t> more = pipe.read_exactly(4096);
  got.insert(got.end(), more.begin(), more.end());
  std::thread reader([&] {
    const std::vector<std::uint8_t> last = pipe.read_exactly(whole.size() - got.size());
    got.insert(got.end(), last.begin(), last.end());
  });
  EXPECT_EQ(write_pipe_rest(pipe.fds[1], rest, kNever, kSlice), PipeWrite::Sent);
  reader.join();
  EXPECT_EQ(got, whole);
  // With the reader gone, a rest write reports Broken and leaves all three bytes in the buffer.
  pipe.close_reader();
  rest = {1, 2, 3};
  EXPECT_EQ(write_pipe_rest(pipe.fds[1], rest, kNever, kSlice), PipeWrite::Broken);
  EXPECT_EQ(rest.size(), 3u);
}

// Every whole message a reader takes from what it has read, until the next is not whole.
std::vector<std::vector<std::uint8_t>> taken_from(PipeReader& reader) {
  // Calls next until it yields nothing and copies each message into its own vector.
  std::vector<std::vector<std::uint8_t>> messages;
  while (const auto message = reader.next()) messages.emplace_back(message->begin(), message->end());
  return messages;
}

// What the reader makes of the bytes a writer left before it closed its end: the messages they hold, then how the
// pipe ended.
TEST(PipeMessage, ReadsWhatTheWriterFramedAndTellsHowItEnded) {
  const std::vector<std::uint8_t> payload = pattern(10'000);
  const std::vector<std::uint8_t> whole = framed(payload);
  // Four 0xff bytes stand in the length's place, and the real length follows in eight big-endian
  // bytes; the reader must accept this form too.
  std::vector<std::uint8_t> long_form = {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0x27, 0x10};  // 10,000
  long_form.insert(long_form.end(), payload.begin(), payload.end());
  // A zero length directly after the first message must yield an empty message, not end the
  // stream.
  std::vector<std::uint8_t> two = framed(pattern(3));
  const std::vector<std::uint8_t> empty = framed({});
  two.insert(two.end(), empty.begin(), empty.end());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> written;
    std::vector<std::vector<std::uint8_t>> messages;
    PipeRead end;
  };
  // The writer closing at a message boundary, even with no bytes at all, is Ended. Closing inside
  // a length or payload, or after a length with nothing following, is Broken.
  const Case cases[] = {
      {"whole", whole, {payload}, PipeRead::Ended},
      {"the 8-byte length", long_form, {payload}, PipeRead::Ended},
      {"two, the second empty", two, {pattern(3), {}}, PipeRead::Ended},
      {"nothing", {}, {}, PipeRead::Ended},
      {"part of the length", {0, 0}, {}, PipeRead::Broken},
      {"part of the 8-byte length", {0xff, 0xff, 0xff, 0xff, 0, 0}, {}, PipeRead::Broken},
      {"part of the payload", {whole.begin(), whole.begin() + 5000}, {}, PipeRead::Broken},
      {"a length that no bytes follow", {0x7f, 0xff, 0xff, 0xff}, {}, PipeRead::Broken},
  };
  for (const Case& c : cases) {
    // A 64 KiB pipe holds the largest case (10,012 bytes) in one write, so the write end can be
    // closed before any reading starts.
    Pipe pipe(65536);
    ASSERT_EQ(::write(pipe.fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(pipe.fds[1]);
    pipe.fds[1] = -1;
    PipeReader reader;
    std::vector<std::vector<std::uint8_t>> messages;
    PipeRead read = PipeRead::Message;
    // errno is set to a nonzero value first, so the final check proves the reader cleared it
    // rather than merely left it alone.
    errno = EINVAL;
    // While read_from keeps reporting Message, every whole message is taken before the next read.
    while ((read = reader.read_from(pipe.fds[0])) == PipeRead::Message) {
      for (auto& message : taken_from(reader)) messages.push_back(std::move(message));
    }
    EXPECT_EQ(messages, c.messages) << c.name;
    EXPECT_EQ(read, c.end) << c.name;
    EXPECT_EQ(errno, 0) << c.name;  // the writer went: no failure of the pipe's own
    // After the end, no leftover bytes may count as a message.
    EXPECT_FALSE(reader.holds_message()) << c.name;
  }
}

// The writer thread pushes a 100,000-byte message through a one-page pipe, then a small one, then
// closes. The reader must rebuild the large message over several reads and still deliver the small
// one after it.
TEST(PipeMessage, AMessageLargerThanThePipeComesWholeOverReadsAndTheOnesAfterItFollow) {
  Pipe pipe;
  const std::vector<std::uint8_t> large = pattern(100'000), small = pattern(10);
  std::thread writer([&] {
    EXPECT_EQ(write_pipe_message(pipe.fds[1], large, kNever, kSlice), PipeWrite::Sent);
    EXPECT_EQ(write_pipe_message(pipe.fds[1], small, kNever, kSlice), PipeWrite::Sent);
    ::close(pipe.fds[1]);
  });
  PipeReader reader;
  std::vector<std::vector<std::uint8_t>> messages;
  std::size_t reads = 0;
  while (reader.read_from(pipe.fds[0]) == PipeRead::Message) {
    ++reads;
    for (auto& message : taken_from(reader)) messages.push_back(std::move(message));
  }
  writer.join();
  // The writer thread has already closed this end, so -1 keeps the destructor from closing it
  // again.
  pipe.fds[1] = -1;
  EXPECT_EQ(messages, (std::vector<std::vector<std::uint8_t>>{large, small}));
  EXPECT_GT(reads, 1u);
}

}  // namespace
