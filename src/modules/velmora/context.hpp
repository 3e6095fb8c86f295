// The data context object: its C++ decoding state and the Python fields the
// rest of the SDK reads and writes by name.
//
// Fields that several threads share and the intake reads between bursts
// without the GIL (running, transferring, progress and jump clocks, the
// reassembly buffer, the impedance lists) live in the decoder core and are
// properties; so are the fields the intake reads at every burst (BurstFields).
// Every other field is a plain attribute in the instance dict, so later
// operations add fields and methods without reshaping the object.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_context/clear_epoch.hpp"
#include "pyglue/name.hpp"
#include "core/data_context/deferred_log.hpp"
#include "core/data_context/stream_lifecycle.hpp"
#include "core/data_context/stream_records.hpp"
#include "core/one_shot_wake.hpp"
#include "core/decoding/decoder_core.hpp"
#include "core/stream_watchdog/settable_clock.hpp"
#include "core/stream_watchdog/tick_source.hpp"
#include "core/stream_watchdog/watchdog_rules.hpp"
#include "modules/velmora/burst_fields.hpp"
#include "pyglue/data_path_queue.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/owned_thread.hpp"

namespace sensor::velmora {

namespace py = pybind11;
using core::decoding::kTemplateCount;
using core::records::LumetRecord;

inline constexpr const char* kTag = "OmbrelDataCtx";

// Command responses rescued by clear() from a universal stream, waiting for the
// intake to hand them to the device object on its own loop.
class RescuedResponses {
 public:
  // Oldest first; responses are rare, so the bound only guards against a flood.
  static constexpr std::size_t kMax = 256;
  void add(std::vector<std::uint8_t> payload) {
    std::lock_guard guard(mutex_);
    if (payloads_.size() >= kMax) payloads_.pop_front();
    payloads_.push_back(std::move(payload));
    waiting_.store(true, std::memory_order_relaxed);
  }
  bool waiting() const { return waiting_.load(std::memory_order_relaxed); }
  std::deque<std::vector<std::uint8_t>> take() {
    std::lock_guard guard(mutex_);
    waiting_.store(false, std::memory_order_relaxed);
    return std::exchange(payloads_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<std::vector<std::uint8_t>> payloads_;
  std::atomic<bool> waiting_{false};
};

class DataLogChannel;

struct ContextState {
  ContextState();

  core::stream_watchdog::SettableClock clock;
  core::data_context::DeferredLog log;  // written under the decoder's lock
  core::decoding::DecoderCore decoder;
  // Stepped by clear() as it begins and once it has taken the raw queue (GIL), ended under
  // the decoder's lock: the intake asks it whether what it took or decoded still belongs to the stream.
  core::data_context::ClearEpoch clear_epoch;
  RescuedResponses rescued;
  glue::DataPathQueuePtr raw_queue;  // the way to _rawDataBuffer, chosen by its setter (GIL)
  std::atomic<bool> wrap_logged{false};
  bool parsed_row_failure_logged = false;  // GIL
  std::shared_ptr<glue::OwnedThread> watchdog;
  core::stream_watchdog::TickSource watchdog_ticks{
      std::chrono::duration<double>(core::stream_watchdog::WATCHDOG_INTERVAL)};
  core::stream_watchdog::LinkEpisode link;  // the watchdog's
  // Start, stop and the restart: the switch of the decoder's flag, the hold
  // that keeps a restart from interleaving with the user's start or stop, and
  // the epoch by which a restart planned before one of them gives up.
  core::data_context::StreamLifecycle stream{decoder.transferring()};
  core::data_context::StreamRecords stream_records;  // what the stream handed to the data callback
  std::atomic<int> intakes_running{0};               // intake coroutines between their first step and their end
  // A stop's drain: it asks by raising `drain_asked`; the intake, idle with
  // everything it took handed on, acknowledges by raising `drain_done` to what
  // it read as asked before it found itself idle.
  std::atomic<std::uint64_t> drain_asked{0};
  std::atomic<std::uint64_t> drain_done{0};
  // Ends the intake's idle wait: fired by its raw queue when an item arrives,
  // and here by whatever changes what the idle intake tests (close, the stream
  // switched, responses rescued by a clear).
  std::shared_ptr<core::OneShotWake> intake_wake = std::make_shared<core::OneShotWake>();
  // The context object while it lives (borrowed, GIL): the watchdog reaches it through this.
  PyObject* object = nullptr;
  // The CSV data log's current writer and the rate limit of its drop warnings (GIL).
  std::shared_ptr<DataLogChannel> data_log;
  double raw_drop_warned_at = -1e300;
  double parsed_drop_warned_at = -1e300;
  // What the host's template records and the decoder last agreed on
  // (configuration and package count; never samples). GIL.
  std::array<LumetRecord, kTemplateCount> agreed{};
  BurstFields fields;  // GIL
};

struct ConfigCommits;

struct ContextObject {
  PyObject_HEAD PyObject* dict;
  std::shared_ptr<ContextState>* state;
  ConfigCommits* commits;  // where the decoder takes each new configuration (decoding/config_commits.hpp)
  // The template records the decoder was last brought up to, by identity (strong references).
  std::array<PyObject*, kTemplateCount> linked;
  BurstObjects burst_objects;
};

ContextObject& context_of(PyObject* self);
ContextState& state_of(PyObject* self);
bool is_context(PyObject* object);

// hasInit(): whether the context holds a usable configuration.
py::object method_has_init(PyObject* self, glue::Arguments<0>);

// The type, made at module init.
void add_context_type(py::module_& module);
PyTypeObject* context_type();

// A field of the instance dict (a new reference), or an AttributeError. The path of every notification reads
// its fields by a glue::Name, whose str is made and hashed once.
py::object field(PyObject* self, const char* name);
py::object field(PyObject* self, glue::Name& name);
void set_field(PyObject* self, const char* name, py::handle value);

// The context's MAC as text (log lines, thread names).
std::string mac_text(PyObject* self);

// str() of a Python failure, as texts that carry an error's own text show it.
std::string error_text(py::error_already_set& failure);

// sensor.mossun._terminated, read at each use.
bool sdk_terminated();

}  // namespace sensor::velmora
