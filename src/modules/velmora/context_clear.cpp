#include "context_clear.hpp"

#include <limits>
#include <vector>

#include "bytes_queue.hpp"
#include "context.hpp"
#include "pyglue/exit_safe.hpp"
#include "template_link.hpp"

namespace sensor::velmora {

namespace {

using Bytes = std::vector<std::uint8_t>;

class DiscardOutput final : public core::decoding::DecodeOutput {
 public:
  void record(core::decoding::LumetType, const core::decoding::RecordView&) override {}
  void error_text(std::string_view) override {}
};

// Takes every waiting payload out of the raw queue in one step with respect to
// its producer and consumer (a BytesQueue, or a queue.Queue under its own
// mutex); the queue object stays. Another kind of queue is emptied item by item.
std::vector<Bytes> empty_raw_queue(py::handle queue) {
  std::vector<Bytes> items;
  if (BytesQueue* bytes = bytes_queue_of(queue)) {
    bytes->take_done(items, std::numeric_limits<std::size_t>::max(), [](const Bytes&) { return true; });
    return items;
  }
  auto keep = [&](py::handle item) {
    Py_buffer view;
    if (PyObject_GetBuffer(item.ptr(), &view, PyBUF_SIMPLE) < 0) {
      PyErr_Clear();  // not a payload; dropped all the same
      return;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(view.buf);
    items.emplace_back(bytes, bytes + view.len);
    PyBuffer_Release(&view);
  };
  if (!py::hasattr(queue, "mutex") || !py::hasattr(queue, "queue")) {
    static PyObject* empty =
        py::object(py::module_::import("queue").attr("Empty")).release().ptr();  // lives as long as the process
    while (true) {
      try {
        keep(glue::call_method(queue, "get_nowait"));
        glue::call_method(queue, "task_done");
      } catch (py::error_already_set& failure) {
        if (failure.matches(empty)) break;
        throw;
      }
    }
    return items;
  }
  py::object mutex = queue.attr("mutex");
  glue::call_method(mutex, "acquire");
  try {
    py::object waiting = queue.attr("queue");
    const py::list taken(waiting);
    glue::call_method(waiting, "clear");
    for (py::handle item : taken) keep(item);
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
  clear_template_records(self);
  const std::vector<Bytes> waiting = empty_raw_queue(field(self, "_rawDataBuffer"));
  const bool rescue = responses_to_rescue(self);
  glue::without_gil([&] {
    auto locked = state.decoder.lock();
    if (rescue) rescue_responses(*locked, waiting, state.rescued);
    locked->clear();
    state.clear_epoch.fetch_add(1, std::memory_order_relaxed);
  });
}

std::size_t discard_waiting_raw(PyObject* self) {
  ContextState& state = state_of(self);
  const std::vector<Bytes> waiting = empty_raw_queue(field(self, "_rawDataBuffer"));
  if (!waiting.empty() && responses_to_rescue(self)) {
    glue::without_gil([&] {
      auto locked = state.decoder.lock();
      rescue_responses(*locked, waiting, state.rescued);
    });
  }
  return waiting.size();
}

std::size_t purge_raw_queue(PyObject* self) {
  const std::size_t taken = empty_raw_queue(field(self, "_rawDataBuffer")).size();
  ContextState& state = state_of(self);
  glue::without_gil([&] { state.decoder.lock()->clear_buffer(); });
  return taken;
}

}  // namespace sensor::velmora
