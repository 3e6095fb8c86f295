// The lifecycle of one sensor link, shared by connect, disconnect, the stack's
// link-end callback and the command path, which may run on different threads:
//
//   Idle --come_up--> Up --establish--> Established
//     \________________\_______________\__end__> Ended (for good)
//
// plus a mark, set at any time, that this side is ending the link. The phase
// and the mark are one atomic word changed by compare-and-swap, so every
// transition sees the other's effect whole:
// - an end that lands while connect brings the link up leaves it ended, never up;
// - the end of a link that was being established is reported by exactly one of
//   connect (its establish() fails) and the end (report), never by both;
// - an end is handled once, however many callers race on it.
#pragma once

#include <atomic>
#include <cstdint>

namespace sensor::core::device_link {

enum class LinkPhase : std::uint8_t { Idle, Up, Established, Ended };

class LinkLifecycle {
 public:
  // The radio link is up. False (and nothing changes) unless it was Idle:
  // in particular when an end came first.
  bool come_up();
  // Connect finished. False (and nothing changes) unless the link was Up:
  // connect then owns the report of the end that came meanwhile.
  bool establish();
  // This side ends the link (disconnect, or the cleanup of a failed connect):
  // its end is no loss to report.
  void mark_user_ending();

  struct End {
    bool first;   // this call moved the link to Ended; every later one is told it was handled
    bool report;  // an established link lost without this side ending it: tell the application
  };
  End end();

  LinkPhase phase() const { return phase_of(word_.load()); }
  // Commands may go: the link is up and has not ended.
  bool up() const {
    const LinkPhase now = phase();
    return now == LinkPhase::Up || now == LinkPhase::Established;
  }
  bool user_ending() const { return (word_.load() & kUserEnding) != 0; }

 private:
  static constexpr std::uint8_t kPhaseMask = 0x03;
  static constexpr std::uint8_t kUserEnding = 0x04;
  static LinkPhase phase_of(std::uint8_t word) { return static_cast<LinkPhase>(word & kPhaseMask); }

  // Moves phase `from` to `to`, keeping the mark; false when the phase is another.
  bool advance(LinkPhase from, LinkPhase to);

  std::atomic<std::uint8_t> word_{static_cast<std::uint8_t>(LinkPhase::Idle)};
};

}  // namespace sensor::core::device_link
