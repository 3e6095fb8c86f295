/*
 * Each next() call reads one record into record_, counts it against the yield budget and turns it
 * into a Step whose kind tells the caller what to do with it. The caller reports back through
 * config_applied() and fed(), and those calls decide which later DATA payloads are fed and what
 * the tally counts. STREAM records go through stream_step, which tracks whether a marked stream is
 * open and, at a start, asks the budget lookup what the live stream handed on. The free functions
 * work out pacing waits and build the fixed texts of refusals, log lines and the final answer from
 * the tally.
 */
#include "core/worker/replay_feed.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/recording/recording_format.hpp"
#include "core/recording/stream_mark.hpp"

namespace sensor::core::worker {

ReplayFeed::ReplayFeed(recording::RecordReader& reader, Clock::time_point now, BudgetLookup budget_lookup)
    : reader_(reader),
      budget_lookup_(std::move(budget_lookup)),
      budget_(kReplayYieldRecords, std::chrono::duration_cast<Clock::duration>(kReplayYieldInterval), now),
      pacer_(std::chrono::duration_cast<Clock::duration>(kReplayGapCap)) {}

ReplayFeed::Step ReplayFeed::next(Clock::time_point now) {
  // The reader fills record_, and the Step's payload span points into it, so the next read
  // overwrites what an earlier Step refers to.
  switch (reader_.next(record_)) {
    case recording::ReadStep::End: return {Kind::End};
    case recording::ReadStep::Error: return {Kind::Error};
    case recording::ReadStep::Record: break;
  }
  // Every record read is counted against the yield budget, including skipped and STREAM records.
  // The step starts as Skip, so a record type not listed below falls through unchanged.
  Step step{Kind::Skip, record_.payload, record_.ts_ms, budget_.spend(now)};
  if (record_.record_type == recording::kRecordConfig) {
    step.kind = Kind::Config;
  } else if (record_.record_type == recording::kRecordData) {
    // A recording without STREAM records never sets marked_, so outside_stream() stays false and
    // every DATA payload after a config that took is fed.
    if (tally_.config_seen && !outside_stream()) {
      step.kind = Kind::Data;
    } else {
      ++tally_.skipped;
    }
  } else if (record_.record_type == recording::kRecordStream) {
    return stream_step(step);
  }
  return step;
}

ReplayFeed::Step ReplayFeed::stream_step(Step step) {
  auto decoded = recording::decode_stream_mark(record_.payload);
  // An undecodable mark leaves marked_ and streaming_ untouched, and refusal_ keeps the reason for
  // refusal().
  if (const std::string* why = std::get_if<std::string>(&decoded)) {
    refusal_ = *why;
    step.kind = Kind::Refused;
    return step;
  }
  const recording::StreamMark mark = std::get<recording::StreamMark>(decoded);
  marked_ = true;
  // Because exchange returns the old state, a start after a start yields StreamStart again, while
  // a stop outside any stream stays Skip, so repeated stops end a stream only once.
  const bool was_streaming = std::exchange(streaming_, mark.event == recording::StreamEvent::Start);
  if (streaming_) {
    step.kind = Kind::StreamStart;
    step.switches = mark.switches;
    // The position is taken just after the start record was read, which is where the lookup reads
    // ahead from. Without a lookup the budget stays empty, meaning every record is handed on.
    if (budget_lookup_) step.budget = budget_lookup_(reader_.position());
  } else if (was_streaming) {
    step.kind = Kind::StreamStop;
  }
  return step;
}

std::optional<std::uint64_t> recorded_stream_budget(recording::RecordReader& ahead) {
  recording::Record record;
  // Only the first STREAM record decides: a stop gives its count, and a start or an unreadable
  // mark gives none. Non-STREAM records are passed over, and the reader's End or Error leaves the
  // loop with none.
  while (ahead.next(record) == recording::ReadStep::Record) {
    if (record.record_type != recording::kRecordStream) continue;
    const auto decoded = recording::decode_stream_mark(record.payload);
    const auto* mark = std::get_if<recording::StreamMark>(&decoded);
    if (mark != nullptr && mark->event == recording::StreamEvent::Stop) return mark->records;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ReplayFeed::Clock::duration> pacing_wait(ReplayFeed::Clock::time_point due,
                                                       ReplayFeed::Clock::time_point now,
                                                       ReplayFeed::Clock::duration slice) {
  // With the payload due 250 ms from now and a 100 ms slice, this gives 100 ms and the caller asks
  // again. Once due is at or before now, it gives none.
  const ReplayFeed::Clock::duration left = due - now;
  if (left <= ReplayFeed::Clock::duration::zero()) return std::nullopt;
  return std::min(left, slice);
}

std::string replay_refusal(ReplayRefusal refusal, std::string_view detail) {
  switch (refusal) {
    case ReplayRefusal::AlreadyRunning: return "Error: replay already running";
    case ReplayRefusal::Streaming: return "Error: device is streaming, stop data notification before replay";
    case ReplayRefusal::NotRegular: return "Error: not a regular file: " + std::string(detail);
    case ReplayRefusal::Failed: return "Error: " + std::string(detail);
  }
  return {};
}

std::string replay_config_refusal(std::string_view fault) { return "config record refused: " + std::string(fault); }

std::string replay_stream_refusal(std::string_view why) { return "stream record refused: " + std::string(why); }

std::string replay_start_text(std::string_view mac, std::string_view shown_path, bool realtime) {
  return "Replay bin start: " + std::string(mac) + " file=" + std::string(shown_path) +
         " realtime=" + (realtime ? "True" : "False");
}

std::string replay_log(ReplayEvent event, std::string_view mac, std::string_view detail) {
  const std::string name(mac);
  switch (event) {
    case ReplayEvent::ConfigApplied: return "Replay config applied: " + name;
    case ReplayEvent::ConfigFailed: return "Replay config record failed: " + name;
    case ReplayEvent::ContextFailed: return "Create replay context failed: " + name;
    case ReplayEvent::Failed:
      // With no detail the line ends at the MAC, with no trailing space.
      return detail.empty() ? "Replay failed: " + name : "Replay failed: " + name + " " + std::string(detail);
    case ReplayEvent::DataLoopBusy: return "Replay data loop still busy, left to end by itself: " + name;
    case ReplayEvent::Finished: return "Replay bin finished: " + name + " " + std::string(detail);
  }
  return {};
}

ReplayEnd replay_end(std::string_view mac, const std::optional<std::string>& failure, const ReplayTally& tally,
                     const std::optional<std::string>& unfit) {
  // A reading failure answers with its own text and success false, without consulting the tally.
  // The finished line is built in every case from whichever result stands.
  ReplayEnd end{{false, failure.value_or("")}, std::nullopt, {}};
  if (!failure) {
    end.answer = replay_answer(tally, unfit);
    // Only a failure found from the tally is logged here, since a reading failure arrives already
    // logged.
    if (!end.answer.success) end.failure_log = replay_log(ReplayEvent::Failed, mac, end.answer.result);
  }
  end.finished_log = replay_log(ReplayEvent::Finished, mac, end.answer.result);
  return end;
}

}  // namespace sensor::core::worker
