// How a context's clear() and its intake keep out of each other's way. The
// clear runs in two steps: it begins (the epoch turns odd) as it takes the
// waiting notifications out of the raw queue, and it ends (even again) once
// the decoder is empty, under the decoder's lock. The intake takes items,
// decodes them under the lock and hands the records on; it asks here at each
// step whether what it holds still belongs to the stream:
// - items taken before a clear began are never decoded after it;
// - items taken while a clear runs arrived after its take: they are decoded
//   once it has ended, so the decoder does not drop them with the old state;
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

  // The clear's two steps.
  void begin() { value_.fetch_add(1); }
  void end() { value_.fetch_add(1); }

  // Read before a take (the ticket of what is taken) and under the decoder's
  // lock (the ticket of what is decoded).
  Ticket ticket() const { return value_.load(); }

  // Under the decoder's lock, for items taken under `taken`. WaitForClear:
  // the clear that ran during the take has not emptied the decoder yet; let
  // go of the lock and ask again.
  AtDecode at_decode(Ticket taken) const {
    const Ticket now = value_.load();
    if (now == taken) return running(now) ? AtDecode::WaitForClear : AtDecode::Decode;
    if (running(taken) && now == taken + 1) return AtDecode::Decode;
    return AtDecode::Drop;
  }

  // Whether what was decoded under `decoded` may still be handed on: no clear began since.
  bool current(Ticket decoded) const { return value_.load() == decoded && !running(decoded); }

 private:
  static bool running(Ticket ticket) { return ticket % 2 != 0; }
  std::atomic<Ticket> value_{0};
};

}  // namespace sensor::core::data_context
