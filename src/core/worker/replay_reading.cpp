/*
 * Drives a replay's reading as a state machine that the caller steps with next(). Each call loops
 * through the states until one yields an action: records are read from the feed, DATA payloads are
 * paced to their due time in real-time mode, and then they are offered to the raw queue. The
 * caller reports the queue's answer with offered(), which moves Offer to Taken or Full. Once the
 * reading is done, the stored final action comes back on every later call.
 */
#include "core/worker/replay_reading.hpp"

#include <utility>

namespace sensor::core::worker {

namespace {

using Kind = ReplayAction::Kind;

ReplayAction action(Kind kind, ReplayFeed::Clock::duration wait = {}, std::span<const std::uint8_t> payload = {},
                    int error = 0) {
  // Budget and switches stay empty here; only the BeginStream case sets them.
  return {kind, wait, payload, error, std::nullopt, std::nullopt};
}

ReplayAction sleep_for(ReplayFeed::Clock::duration wait) { return action(Kind::Sleep, wait); }

}  // namespace

ReplayReading::ReplayReading(recording::RecordReader& reader, bool realtime, Clock::time_point now,
                             ReplayFeed::BudgetLookup budget_lookup)
    : feed_(reader, now, std::move(budget_lookup)), realtime_(realtime) {}

ReplayAction ReplayReading::finish(const ReplaySignals& signals) {
  feed_.ended(signals.stopped);
  state_ = State::Done;
  done_ = action(Kind::Finished);
  return done_;
}

void ReplayReading::resume(Clock::duration length) {
  feed_.paused(length);
  // Only a hold that broke into pacing shifts the due time. For example, a 2 s pause while a
  // payload was due 1 s ahead makes it due 3 s ahead.
  if (held_from_ == State::Pace) due_ += length;
  state_ = held_from_;
}

std::optional<ReplayAction> ReplayReading::read(Clock::time_point now) {
  step_ = feed_.next(now);
  if (step_.kind == ReplayFeed::Kind::End) {
    state_ = State::Done;
    done_ = action(Kind::Ended);
    return done_;
  }
  if (step_.kind == ReplayFeed::Kind::Error) {
    state_ = State::Done;
    done_ = action(Kind::Failed, {}, {}, feed_.error());
    return done_;
  }
  state_ = State::Act;
  // state_ is already Act, so after the zero sleep the next call acts on this record without
  // reading another.
  if (step_.yield) return sleep_for(Clock::duration::zero());
  return std::nullopt;
}

ReplayAction ReplayReading::next(const ReplaySignals& signals, Clock::time_point now) {
  while (true) {
    switch (state_) {
      case State::Done: return done_;
      case State::Top:
      case State::Pace:
        // Between records and while pacing, a stop ends the reading and a pause holds it.
        if (signals.ending) return finish(signals);
        if (signals.paused) {
          hold_start_ = now;
          held_from_ = state_;
          state_ = State::Hold;
        } else if (state_ == State::Top) {
          if (const auto first = read(now)) return *first;
        } else if (const auto wait = pacing_wait(due_, now, kReplaySlice)) {
          return sleep_for(*wait);
        } else {
          state_ = State::Offer;
        }
        continue;
      case State::Act:
        state_ = State::Top;
        switch (step_.kind) {
          case ReplayFeed::Kind::Config: return action(Kind::Apply, {}, step_.payload);
          case ReplayFeed::Kind::StreamStart: {
            ReplayAction begin = action(Kind::BeginStream);
            begin.budget = step_.budget;
            begin.switches = step_.switches;
            return begin;
          }
          case ReplayFeed::Kind::StreamStop: return action(Kind::EndStream);
          case ReplayFeed::Kind::Refused:
            state_ = State::Done;
            done_ = action(Kind::Refused);
            return done_;
          case ReplayFeed::Kind::Data: break;
          case ReplayFeed::Kind::End:  // read() ends the reading on these
          case ReplayFeed::Kind::Error:
          // Skip goes back to Top to read on. End and Error never reach Act, because read() sets
          // Done on them.
          case ReplayFeed::Kind::Skip: continue;
        }
        if (realtime_) {
          due_ = feed_.due(step_, now);
          state_ = State::Pace;
        } else {
          state_ = State::Offer;
        }
        continue;
      case State::Hold:
        if (signals.paused && !signals.ending) return sleep_for(kReplaySlice);
        resume(now - hold_start_);
        continue;
      case State::Offer:
        if (signals.ending) return finish(signals);
        return action(Kind::Offer, {}, step_.payload);
      // The retry sleep leads back to Offer, where an ending is checked before the payload is
      // offered again.
      case State::Full: state_ = State::Offer; return sleep_for(kReplayFullRetry);
      case State::Taken:
        if (signals.ending) return finish(signals);  // a payload taken as the reading ends is not counted
        feed_.fed();
        state_ = State::Top;
        continue;
    }
  }
}

void ReplayReading::offered(bool taken) {
  // An answer that arrives outside Offer changes nothing.
  if (state_ == State::Offer) state_ = taken ? State::Taken : State::Full;
}

}  // namespace sensor::core::worker
