// The command reader's state: "terminate" switches to the queued burst, whose
// first empty get ends the reading; the parent is checked only while waiting.
#include <gtest/gtest.h>

#include "core/worker/command_reading.hpp"

namespace {

using sensor::core::worker::CommandReading;
using Read = CommandReading::Read;

// Trace: a command and "terminate" both go on, terminate turning on burst_only; a command sent
// with it is still read, and the first empty get ends the reading without a parent check.
TEST(CommandReading, TerminateReadsTheBurstThenEnds) {
  CommandReading reading;
  EXPECT_FALSE(reading.burst_only());
  EXPECT_FALSE(reading.after(Read::Command, false).done);
  EXPECT_FALSE(reading.after(Read::Terminate, false).done);
  EXPECT_TRUE(reading.burst_only());
  EXPECT_FALSE(reading.after(Read::Command, true).done);  // sent with "terminate": still read
  const CommandReading::Next last = reading.after(Read::Empty, true);
  EXPECT_TRUE(last.done);
  EXPECT_FALSE(last.check_parent);
}

// Each row starts from a fresh reading, so burst mode comes only from the argument. An ended lane
// both ends and asks for a parent check, letting the caller tell the parent's end from a failure;
// a gone pipe fails without one.
TEST(CommandReading, OutcomesTable) {
  struct Case {
    const char* name;
    Read read;
    bool burst_only;
    bool done, check_parent, report_failure, report_unreadable;
  } cases[] = {
      {"an empty wait checks the parent", Read::Empty, false, false, true, false, false},
      {"an empty burst ends", Read::Empty, true, true, false, false, false},
      {"a failed pipe ends and fails the run", Read::PipeGone, false, true, false, true, false},
      {"a failed pipe in the burst too", Read::PipeGone, true, true, false, true, false},
      {"a lane whose writer is gone ends: as the parent's end, or a failure", Read::Ended, false, true, true, true,
       false},
      {"the same in the burst", Read::Ended, true, true, true, true, false},
      {"an unreadable item is reported and the reading goes on", Read::Unreadable, false, false, false, false, true},
      {"a command goes on", Read::Command, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    CommandReading reading;
    const CommandReading::Next next = reading.after(c.read, c.burst_only);
    EXPECT_EQ(next.done, c.done) << c.name;
    EXPECT_EQ(next.check_parent, c.check_parent) << c.name;
    EXPECT_EQ(next.report_failure, c.report_failure) << c.name;
    EXPECT_EQ(next.report_unreadable, c.report_unreadable) << c.name;
  }
}

// A stop request and a vanished parent each switch to burst-only reading, just as terminate does.
TEST(CommandReading, AStopOrTheParentsEndSwitchesToTheBurst) {
  CommandReading stopped;
  stopped.stop_after_burst();
  EXPECT_TRUE(stopped.burst_only());
  CommandReading orphaned;
  orphaned.parent_gone();
  EXPECT_TRUE(orphaned.burst_only());
}

// Each drop kind gets its own prefix before the reason text, and a queue failure is prefixed
// alike.
TEST(CommandReading, DropAndFailureTexts) {
  using namespace sensor::core::worker;
  EXPECT_EQ(command_drop_text(CommandDrop::Unreadable, "EOFError: Ran out of input"),
            "Ignored a command that could not be read: EOFError: Ran out of input");
  EXPECT_EQ(command_drop_text(CommandDrop::NotAMap, "list"), "Ignored a command that is not a map: list");
  EXPECT_EQ(queue_failure_text("[Errno 32] Broken pipe"), "command queue failed: [Errno 32] Broken pipe");
}

}  // namespace
