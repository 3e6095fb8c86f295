// The controller Pravenor: the SDK's entry object, one per process. Each
// initialisation makes a Session: the proxy of the worker, the registry of
// profiles, the scan chain and the device-found pool. The handlers bound to a
// proxy hold its own session, so a message of an earlier proxy never reaches a
// later registry.
//
// Threads: the application's (every public call), "Dorvalt result" (the
// handlers, the scan timers, each profile's message intake), the pool
// "Pravenor callback" (the device-found callback).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/controller/one_shot_scans.hpp"
#include "core/controller/profile_registry.hpp"
#include "core/controller/replay_watch.hpp"
#include "core/controller/scan_chain.hpp"
#include "core/controller/scan_failure.hpp"
#include "core/controller/shutdown.hpp"
#include "modules/callback_pool/callback_pool.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_hook.hpp"
#include "pyglue/loop_hub.hpp"
#include "pyglue/shutdown_waits.hpp"

namespace sensor::pravenor {

namespace py = pybind11;

inline constexpr const char* kTag = "Pravenor";
inline constexpr const char* kServiceGuid = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline constexpr const char* kRfstarServiceGuid = "00001812-0000-1000-8000-00805f9b34fb";
// Longer waits are cut to this: every wait has a bound.
inline constexpr double kLongestWaitSeconds = 7.0 * 24 * 3600;

// Python objects here are touched with the GIL only; the last reference to a
// session is dropped with the GIL (the controller holds it; the proxy's
// handlers hold it weakly, and strongly only for the length of one call).
struct Session {
  core::controller::ProfileRegistry<py::object> registry;
  core::controller::ScanChain chain;
  core::controller::ReplayWatch replay_watch;  // the replay calls under way
  std::atomic<bool> proxy_started{false};
  std::timed_mutex start_mutex;  // one first start of the worker

  py::object proxy;
  std::unique_ptr<callbacks::CallbackPool> found_callbacks;  // the device-found callback's threads
  std::string backend_name = "ziziv";

  // One-shot scans in flight, and the device list of each that was answered until its caller takes it (GIL).
  core::controller::OneShotScans scans;
  std::unordered_map<core::controller::OneShotScans::Id, py::list> scan_answers;
  // The log of failed discoveries: the periodic chain's told once per cause.
  core::controller::ScanFailureLog scan_failures;

  // The shutdown at exit, registered after this session's proxy so that it runs first; gone with the session.
  std::shared_ptr<glue::ExitCloser> exit_shutdown;
};

struct ControllerObject {
  PyObject_HEAD PyObject* dict;
  std::shared_ptr<Session>* session;  // null until the first initialisation
};

// The controller's current session; raises RuntimeError before the first initialisation. The GIL is held.
std::shared_ptr<Session> session_of(PyObject* self);
// A plain attribute of the instance dict: a new reference, None when absent. The GIL is held.
py::object field(PyObject* self, const char* name);
void set_field(PyObject* self, const char* name, py::handle value);

// The process's one shutdown (shutdown.cpp).
bool terminated();
// False, doing nothing, once the process's shutdown was claimed. Ctrl-C in it is raised once every step has run.
bool terminate(PyObject* self, std::chrono::nanoseconds release_bound);
// Releases the sensors of `session` that are connected or ready, all at once, within `bound`.
void release_connected(const Session& session, std::chrono::nanoseconds bound);
// Ends what a session runs: its connected sensors, its scan chain, its pool and its proxy; every step guarded,
// Ctrl-C kept in `interrupts` for the caller to raise.
void end_session(Session& session, std::chrono::nanoseconds release_bound, glue::Interruptions& interrupts);
void add_exit_hook(PyObject* self, Session& session);
// A forked child's SDK is terminated from the start (registered once, as the module loads).
void end_in_forked_children();

// Session pieces (session.cpp).
std::shared_ptr<Session> make_session();
// Whether the profile's state is Connected or Ready. The GIL is held.
bool is_linked(const py::object& profile);
// The profiles of `session` whose state is Connected or Ready, in registry order. The GIL is held.
std::vector<py::object> connected_profiles(const Session& session);

// Scanning (scanning.cpp).
void ensure_proxy(PyObject* self, const std::shared_ptr<Session>& session);
void on_scan_once_answer(const std::shared_ptr<Session>& session, py::handle message);
void on_periodic_answer(PyObject* self, const std::shared_ptr<Session>& session, py::handle message);
// The worker died, `why` says how (after the proxy routed what it had sent and ended its waits): the replays and
// one-shot scans that it ran end, and a periodic scan asks again, on a fresh worker.
void on_worker_ended(const std::shared_ptr<Session>& session, const std::string& why);
// A scan's failure, which names no sensor: it ends the one-shot scan that it names, or retries the periodic chain.
void on_scan_error(const std::shared_ptr<Session>& session, py::handle message);

// Once the SDK was terminated, or in a forked process: true, and at `operation`'s first refusal the warning that
// says why it did nothing.
bool refused_after_terminate(std::string_view operation);

// Registry and routing (registry.cpp).
// A new profile of `session` from the constructor keyword `identity` ("device" or "serialized"). The GIL is held.
py::object new_profile(const Session& session, const char* identity, py::handle value);
void route_device_message(const std::shared_ptr<Session>& session, py::handle mac, py::handle message);
void on_backend_info(Session& session, py::handle message);
// Merges a scan answer's records into the registry (refreshing the RSSI of known sensors when asked) and
// returns their device list, in the answer's order. A bad record is skipped. The GIL is held.
py::list merge_answer(Session& session, py::handle message, bool refresh_rssi);

// Method bodies, added to the type's table (controller_type.cpp).
py::object method_scan(PyObject* self, glue::Arguments<1> arguments);
py::object method_async_scan(PyObject* self, glue::Arguments<1> arguments);
py::object method_start_scan(PyObject* self, glue::Arguments<1> arguments);
py::object method_stop_scan(PyObject* self);
py::object method_ensure_proxy(PyObject* self);
py::object method_scan_once_result(PyObject* self, glue::Arguments<1> arguments);
py::object method_scan_result(PyObject* self, glue::Arguments<1> arguments);
py::object method_device_message(PyObject* self, glue::Arguments<2> arguments);
py::object method_backend_info(PyObject* self, glue::Arguments<1> arguments);
py::object method_require_sensor(PyObject* self, glue::Arguments<1> arguments);
py::object method_get_sensor(PyObject* self, glue::Arguments<1> arguments);
py::object method_connected_sensors(PyObject* self);
py::object method_connected_devices(PyObject* self);
py::object method_backend_name(PyObject* self);
py::object method_terminate(PyObject* self);
py::object method_set_debug_enabled(PyObject* self, glue::Arguments<1> arguments);
py::object method_set_log_path(PyObject* self, glue::Arguments<1> arguments);
py::object method_enable_file_log(PyObject* self, glue::Arguments<1> arguments);
py::object method_set_controller_log_path(PyObject* self, glue::Arguments<1> arguments);
py::object method_enable_controller_log(PyObject* self, glue::Arguments<1> arguments);
py::object method_sync_log_path(PyObject* self);
py::object method_bin_file_info(PyObject* self, glue::Arguments<1> arguments);
py::object method_replay_bin_file(PyObject* self, glue::Arguments<4> arguments);
py::object method_set_replay_paused(PyObject* self, glue::Arguments<2> arguments);
py::object method_pause_replay(PyObject* self, glue::Arguments<1> arguments);
py::object method_resume_replay(PyObject* self, glue::Arguments<1> arguments);
py::object method_stop_replay(PyObject* self, glue::Arguments<1> arguments);
py::object method_clean_bin_files(PyObject* self, glue::Arguments<1> arguments);

void add_controller_type(py::module_& module);

}  // namespace sensor::pravenor
