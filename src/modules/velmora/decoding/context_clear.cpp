#include "modules/velmora/decoding/context_clear.hpp"

#include <exception>
#include <limits>
#include <vector>

#include "modules/velmora/decoding/bytes_queue.hpp"
#include "modules/velmora/context.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "modules/velmora/decoding/template_link.hpp"

namespace sensor::velmora {

namespace {

using Bytes = std::vector<std::uint8_t>;

constinit glue::Imported g_stdlib_queue{"queue", "Queue"};

// A payload's bytes, kept for the rescue of responses; an item that is not a
// payload is dropped all the same.
void keep_payload(py::handle item, std::vector<Bytes>& items) {
  Py_buffer view;
  if (PyObject_GetBuffer(item.ptr(), &view, PyBUF_SIMPLE) < 0) {
    PyErr_Clear();
    return;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(view.buf);
  items.emplace_back(bytes, bytes + view.len);
  PyBuffer_Release(&view);
}

class DiscardOutput final : public core::decoding::DecodeOutput {
 public:
  void record(core::decoding::LumetType, const core::decoding::RecordView&) override {}
  void error_text(std::string_view) override {}
};

// A queue.Queue, or a subclass, gives up every waiting payload in one step
// with respect to its producer and consumer: under its own mutex, settling its
// task count and waking its putters and joiners as its own calls would.
bool take_all_from_stdlib_queue(py::handle queue, std::vector<Bytes>& items) {
  const int is_stdlib = PyObject_IsInstance(queue.ptr(), g_stdlib_queue.get().ptr());
  if (is_stdlib < 0) PyErr_Clear();
  if (is_stdlib != 1) return false;
  py::object mutex = queue.attr("mutex");
  glue::call_method(mutex, "acquire");
  try {
    py::object waiting = queue.attr("queue");
    const py::list taken(waiting);
    glue::call_method(waiting, "clear");
    for (py::handle item : taken) keep_payload(item, items);
    const long long unfinished =
        queue.attr("unfinished_tasks").cast<long long>() - static_cast<long long>(taken.size());
    queue.attr("unfinished_tasks") = unfinished > 0 ? unfinished : 0;
    if (unfinished <= 0) glue::call_method(queue.attr("all_tasks_done"), "notify_all");
    glue::call_method(queue.attr("not_full"), "notify_all");
  } catch (...) {
    glue::call_method(mutex, "release");
    throw;
  }
  glue::call_method(mutex, "release");
  return true;
}

// Takes the payloads waiting in the raw queue out; the queue object stays. A
// BytesQueue or a queue.Queue gives them up in one step with respect to its
// producer and consumer. Another queue gives them up one by one through its
// own calls, each marked done, at most as many as it held at the start, so a
// producer that keeps putting cannot hold the caller here; an error of these
// calls ends the emptying quietly (another consumer may have taken the last item).
std::vector<Bytes> empty_raw_queue(py::handle queue) {
  std::vector<Bytes> items;
  if (BytesQueue* bytes = bytes_queue_of(queue)) {
    bytes->take_done(items, std::numeric_limits<std::size_t>::max(), [](std::size_t) { return true; });
    return items;
  }
  if (take_all_from_stdlib_queue(queue, items)) return items;
  try {
    for (std::size_t left = queue_size(queue); left > 0; --left) {
      const py::object item = glue::call_method(queue, "get_nowait");
      glue::call_method(queue, "task_done");
      keep_payload(item, items);
    }
  } catch (py::error_already_set& failure) {
    if (!failure.matches(PyExc_Exception)) throw;
  } catch (const py::cast_error&) {  // a size that is no count
  }
  return items;
}

// A universal stream carries command responses among its data frames: the
// ones waiting are taken out before the stream is dropped, so that a command
// in flight still gets its answer (the intake hands them over on its loop).
void rescue_responses(core::decoding::DecoderState& state, const std::vector<Bytes>& items, RescuedResponses& rescued) {
  core::decoding::BurstSettings settings;
  settings.dispatch_data = false;
  settings.report_errors = false;
  DiscardOutput discard;
  for (const Bytes& item : items) state.append(item);
  while (true) {
    core::decoding::BufferScan scan = state.begin_scan(core::decoding::FrameFormat::Universal);
    const auto payload = state.scan(settings, discard, scan);
    if (payload) rescued.add(Bytes(payload->begin(), payload->end()));
    state.end_scan(scan);
    if (!payload) break;
  }
}

bool responses_to_rescue(PyObject* self) {
  return field(self, "isUniversalStream").cast<bool>() && !field(self, "zentor").is_none();
}

}  // namespace

void clear_context(PyObject* self) {
  ContextState& state = state_of(self);
  state.clear_epoch.fetch_add(1);  // begun: an intake that took items before now drops them
  std::vector<Bytes> waiting;
  bool rescue = false;
  // The decoder is cleared and the epoch ends even when the host's part fails,
  // or the intake would drop everything from then on.
  std::exception_ptr failure;
  try {
    clear_template_records(self);
    waiting = empty_raw_queue(raw_queue(self));
    rescue = responses_to_rescue(self);
  } catch (const std::exception&) {  // a Python error included
    failure = std::current_exception();
  }
  glue::without_gil([&] {
    auto locked = state.decoder.lock();
    if (rescue) rescue_responses(*locked, waiting, state.rescued);
    locked->clear();
    state.clear_epoch.fetch_add(1);
  });
  // A stream starts from a clear: the time before it (init, or a stop) is no stall of its intake.
  state.decoder.mark_progress();
  if (state.rescued.waiting()) state.intake_wake->fire();
  if (failure) std::rethrow_exception(failure);
}

std::size_t discard_waiting_raw(PyObject* self) {
  ContextState& state = state_of(self);
  const std::vector<Bytes> waiting = empty_raw_queue(raw_queue(self));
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
  const std::size_t taken = empty_raw_queue(raw_queue(self)).size();
  ContextState& state = state_of(self);
  glue::without_gil([&] { state.decoder.lock()->clear_buffer(); });
  return taken;
}

}  // namespace sensor::velmora
