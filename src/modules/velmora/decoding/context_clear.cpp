#include "modules/velmora/decoding/context_clear.hpp"

#include <exception>
#include <iterator>
#include <vector>

#include "modules/velmora/context_fields.hpp"
#include "modules/velmora/context.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/name.hpp"
#include "modules/velmora/decoding/config_commits.hpp"
#include "modules/velmora/decoding/template_link.hpp"

namespace sensor::velmora {

namespace {

using Bytes = std::vector<std::uint8_t>;

class DiscardOutput final : public core::decoding::DecodeOutput {
 public:
  void record(core::decoding::LumetType, const core::decoding::RecordView&) override {}
  void error_text(std::string_view) override {}
};

// A universal stream carries command responses among its data frames: the
// ones waiting are taken out before the stream is dropped, so that a command
// in flight still gets its answer (the intake hands them over on its loop).
// Nothing more arrives for that stream, so its scans hold nothing back.
void rescue_responses(core::decoding::DecoderState& state, const std::vector<Bytes>& items, RescuedResponses& rescued) {
  core::decoding::BurstSettings settings;
  settings.dispatch_data = false;
  settings.report_errors = false;
  DiscardOutput discard;
  for (const Bytes& item : items) state.append(item);
  while (true) {
    core::decoding::BufferScan scan = state.begin_scan(core::decoding::FrameFormat::Universal, true);
    const auto payload = state.scan(settings, discard, scan);
    if (payload) rescued.add(Bytes(payload->begin(), payload->end()));
    state.end_scan(scan);
    if (!payload) break;
  }
}

bool responses_to_rescue(PyObject* self) { return universal_stream(self) && !field(self, "zentor").is_none(); }

}  // namespace

namespace {

constinit glue::Name g_mark_stream{"_mark_stream"};

}  // namespace

static_assert(std::size(kNotifyKeys) == core::recording::kStreamSwitchCount,
              "a stream start's mark holds one bit per notify switch");

void mark_stream(PyObject* self, core::recording::StreamEvent event, std::uint64_t records,
                 std::optional<std::uint16_t> switches) {
  try {
    const py::object zentor = field(self, "zentor");
    if (zentor.is_none()) return;
    const py::object mark = glue::attribute_or_none(zentor, g_mark_stream.get());
    if (mark.is_none()) return;
    glue::call(mark, static_cast<int>(event), records, switches ? py::object(py::int_(*switches)) : py::none());
  } catch (py::error_already_set& failure) {
    glue::log_or_rethrow(failure, kTag, "Marking the stream in the recording failed");
  }
}

namespace {

struct StreamStart {
  std::uint64_t budget;
  bool switched = false;
};

// clear(), and with `start` the stream's start in the same steps: its switches
// held and its mark just before the take, and the switch before the clear's
// end, so that what the intake takes after the take is decoded in the stream.
void clear_and_maybe_start(PyObject* self, StreamStart* start) {
  ContextState& state = state_of(self);
  state.clear_epoch.begin();
  std::vector<Bytes> waiting;
  bool rescue = false;
  // The take and the clear's end are told even when the host's part fails, or
  // the intake would drop everything from then on. What the intake took since
  // the clear began, before the take below, is the old stream's: a Python
  // queue's calls let it run in between.
  std::exception_ptr failure;
  bool taken = false;
  try {
    clear_template_records(self);
    if (start != nullptr) {
      const auto switches = static_cast<std::uint16_t>(hold_stream_switches(self));
      mark_stream(self, core::recording::StreamEvent::Start, 0, switches);
    }
    waiting = raw_queue_of(self)->take_all();
    note_raw_taken(self, waiting.size());
    state.clear_epoch.taken();
    taken = true;
    rescue = responses_to_rescue(self);
  } catch (const std::exception&) {  // a Python error included
    failure = std::current_exception();
  }
  if (!taken) state.clear_epoch.taken();
  glue::without_gil([&] {
    auto locked = state.decoder.lock();
    if (rescue) rescue_responses(*locked, waiting, state.rescued);
    locked->clear();
    if (start != nullptr) {
      state.stream_records.begin(start->budget);
      start->switched = state.stream.switch_on();
    }
    state.clear_epoch.end();
  });
  // A stream starts from a clear: the time before it (init, or a stop) is no stall of its intake.
  state.decoder.mark_progress();
  if (state.rescued.waiting()) state.intake_wake->fire();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void clear_context(PyObject* self) { clear_and_maybe_start(self, nullptr); }

bool begin_stream(PyObject* self, std::uint64_t budget) {
  StreamStart start{budget};
  clear_and_maybe_start(self, &start);
  return start.switched;
}

std::size_t discard_waiting_raw(PyObject* self) {
  ContextState& state = state_of(self);
  const std::vector<Bytes> waiting = raw_queue_of(self)->take_all();
  note_raw_taken(self, waiting.size());
  if (!waiting.empty() && responses_to_rescue(self)) {
    glue::without_gil([&] {
      auto locked = state.decoder.lock();
      rescue_responses(*locked, waiting, state.rescued);
    });
    if (state.rescued.waiting()) state.intake_wake->fire();
  }
  return waiting.size();
}

std::size_t purge_raw_queue(PyObject* self) {
  const std::size_t taken = raw_queue_of(self)->take_all().size();
  note_raw_taken(self, taken);
  ContextState& state = state_of(self);
  glue::without_gil([&] { state.decoder.lock()->clear_buffer(); });
  return taken;
}

}  // namespace sensor::velmora
