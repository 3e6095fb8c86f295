// How a context's clear() and its intake keep out of each other's way. The
// clear runs in three steps: it begins, it takes the waiting notifications out
// of the raw queue (taken), and it ends once the decoder is empty, under the
// decoder's lock. The intake takes items one call at a time (a Python queue's
// calls may let a clear run between any two of them, and within one), decodes
// them under the lock and hands the records on; it asks here at each step
// whether what it holds still belongs to the stream:
// - items taken before a clear's take are never decoded after it: they belong
//   to the stream that the clear drops;
// - items taken once a clear's take is done arrived after it: they are decoded
//   once it has ended, so the decoder does not drop them with the old state;
// - an item whose take a clear's step may have overlapped is dropped with the
//   clear's (a take stops at the first change it sees);
// - records and package counts decoded before a clear began are never handed
//   on or written back after it.
#pragma once

#include <atomic>
#include <cstdint>

namespace sensor::core::data_context {

class ClearEpoch {
 public:
  using Ticket = std::uint64_t;
  enum class AtDecode { Decode, Drop, WaitForClear };

  // The clear's three steps, in this order.
  void begin() { value_.fetch_add(1); }
  void taken() { value_.fetch_add(1); }
  void end() { value_.fetch_add(1); }

  // Read before a take (the ticket of what is taken) and under the decoder's
  // lock (the ticket of what is decoded).
  Ticket ticket() const { return value_.load(); }

  // Under the decoder's lock, for items taken under `taken`. WaitForClear:
  // the clear whose take came before has not emptied the decoder yet; let go
  // of the lock and ask again.
  AtDecode at_decode(Ticket taken) const {
    const Ticket now = value_.load();
    if (now == taken) {
      switch (step(now)) {
        case kQuiet: return AtDecode::Decode;
        case kTaking: return AtDecode::Drop;  // taken before the clear's own take
        default: return AtDecode::WaitForClear;
      }
    }
    if (step(taken) == kTakenByClear && now == taken + 1) return AtDecode::Decode;
    return AtDecode::Drop;
  }

  // Whether what was decoded under `decoded` may still be handed on: no clear began since.
  bool current(Ticket decoded) const { return value_.load() == decoded && step(decoded) == kQuiet; }

 private:
  enum Step { kQuiet, kTaking, kTakenByClear };
  static Step step(Ticket ticket) { return static_cast<Step>(ticket % 3); }
  std::atomic<Ticket> value_{0};
};

}  // namespace sensor::core::data_context
