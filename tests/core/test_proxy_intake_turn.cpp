// The intake's turn: which queue it reads, when it gives the loop its turn or
// looks at the worker's end, and how unreadable messages are reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/proxy/intake_turn.hpp"

namespace {

using sensor::core::proxy::IntakeTurn;
using Read = IntakeTurn::Read;
using After = IntakeTurn::After;

TEST(ProxyIntakeTurn, ResultsGoBeforeRecords) {
  EXPECT_EQ(IntakeTurn::what_to_read(true, true), Read::Results);
  EXPECT_EQ(IntakeTurn::what_to_read(true, false), Read::Results);
  EXPECT_EQ(IntakeTurn::what_to_read(false, true), Read::Records);
  EXPECT_EQ(IntakeTurn::what_to_read(false, false), Read::Nothing);
}

TEST(ProxyIntakeTurn, AFullBurstYieldsAndOnlyEmptyPipesLookAtTheWorker) {
  const std::tuple<std::size_t, bool, After> cases[] = {
      {IntakeTurn::kBurst, false, After::Wait},
      {IntakeTurn::kBurst + 40, false, After::Wait},  // a batch may overshoot
      {IntakeTurn::kBurst, true, After::Wait},        // the run's end is seen at the next call
      {IntakeTurn::kBurst - 1, false, After::LookAtWorker},
      {0, false, After::LookAtWorker},
      {0, true, After::Finish},
      {7, true, After::Finish},
  };
  for (const auto& [taken, run_over, after] : cases) {
    EXPECT_EQ(IntakeTurn::after(taken, run_over), after) << taken << " " << run_over;
  }
}

TEST(ProxyIntakeTurn, UnreadableMessagesAreReportedAFewAtATime) {
  IntakeTurn turn;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(turn.unreadable(t0), "Dropped 1 message(s) that could not be read");
  EXPECT_EQ(turn.unreadable(t0 + std::chrono::milliseconds(10)), std::nullopt);
  EXPECT_EQ(turn.unreadable(t0 + IntakeTurn::kUnreadableReportInterval), "Dropped 2 message(s) that could not be read");
}

// A pipe whose ends close with the test.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    close_writer();
    if (fds[0] >= 0) ::close(fds[0]);
  }
  int reader() const { return fds[0]; }
  void put() { ASSERT_EQ(::write(fds[1], "x", 1), 1); }
  void close_writer() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

using Source = sensor::core::proxy::IntakePipes::Source;

TEST(ProxyIntakePipes, AReadableResultGoesFirstAndAnEndCountsAsReadable) {
  Pipe results, records, process;
  sensor::core::proxy::IntakePipes pipes(results.reader(), records.reader(), process.reader());
  EXPECT_EQ(pipes.what_to_read(false, false), Read::Nothing);
  EXPECT_FALSE(pipes.worker_ended());
  records.put();
  EXPECT_EQ(pipes.what_to_read(false, false), Read::Records);
  results.put();
  EXPECT_EQ(pipes.what_to_read(false, false), Read::Results);
  process.close_writer();  // the worker's sentinel reads as ended
  EXPECT_TRUE(pipes.worker_ended());
}

// A whole message read already counts as something to read, as a readable pipe does; results still go first.
TEST(ProxyIntakePipes, AMessageReadAlreadyCountsAsReadable) {
  Pipe results, records, process;
  sensor::core::proxy::IntakePipes pipes(results.reader(), records.reader(), process.reader());
  EXPECT_EQ(pipes.what_to_read(false, true), Read::Records);
  records.put();
  EXPECT_EQ(pipes.what_to_read(false, true), Read::Records);
  EXPECT_EQ(pipes.what_to_read(true, true), Read::Results);  // a result read already, its pipe empty
  results.put();
  EXPECT_EQ(pipes.what_to_read(false, true), Read::Results);
}

TEST(ProxyIntakePipes, AnEndedSourceIsForgottenOnceAndSkipped) {
  Pipe results, records, process;
  sensor::core::proxy::IntakePipes pipes(results.reader(), records.reader(), process.reader());
  results.close_writer();  // the worker is gone: its pipe reads as ended
  EXPECT_EQ(pipes.what_to_read(false, false), Read::Results);
  EXPECT_EQ(pipes.end(Source::Results), results.reader());
  EXPECT_EQ(pipes.end(Source::Results), std::nullopt);
  EXPECT_EQ(pipes.fd(Source::Results), -1);
  EXPECT_EQ(pipes.what_to_read(false, false), Read::Nothing);
  process.close_writer();
  pipes.end(Source::Process);
  EXPECT_FALSE(pipes.worker_ended());
}

}  // namespace
