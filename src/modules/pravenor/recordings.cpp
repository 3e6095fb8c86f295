// Recordings through the controller: inspection, replay through the worker,
// the replay's pause, resume and stop, and the cleanup of old recordings.
// Every command goes through the controller's own proxy, so a profile made
// elsewhere (with no proxy, or another one) still gets its replay's answer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "controller.hpp"
#include "core/controller/recording_survey.hpp"
#include "core/controller/replay_answer.hpp"
#include "core/controller/sensor_mac.hpp"
#include "core/profile/stop_wait.hpp"
#include "core/recording/byte_source.hpp"
#include "host.hpp"
#include "modules/ombrel/ombrel_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/interruptible_wait.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"
#include "pyglue/unlocked_fd_source.hpp"

namespace sensor::pravenor {

namespace {

constexpr double kControlSeconds = 10.0;
// Of a stop's kControlSeconds: what the replay call it cut short is left to close its stream in.
constexpr std::chrono::milliseconds kCutReplayCallEnd{500};

using Clock = std::chrono::steady_clock;

const char* truth_text(bool value) { return value ? "True" : "False"; }

bool is_regular_file(const std::string& path) {
  if (path.empty()) return false;
  struct stat status{};
  return glue::without_gil([&] { return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode); });
}

// The inspection map, or None. A file that cannot be read, or that breaks off,
// gives what its records before the break give.
py::object inspect(const std::string& path) {
  if (!is_regular_file(path)) return py::none();
  // Non-blocking, so that a file swapped for a FIFO since the check cannot hang the caller.
  const int fd = glue::without_gil([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return py::none();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  glue::UnlockedFdSource source(fd);
  const py::object decode = glue::get_attribute(g_quillet.get(), "decode_bin_config");
  py::object config = py::none();
  const auto survey = core::controller::survey_recording(source, [&](std::span<const std::uint8_t> payload) {
    py::object decoded = glue::call(decode, py::bytes(reinterpret_cast<const char*>(payload.data()), payload.size()));
    if (decoded.is_none()) return false;
    config = std::move(decoded);
    return true;
  });
  if (config.is_none()) return config;
  if (!PyDict_Check(config.ptr())) return py::none();
  const py::float_ duration(survey.duration_seconds());
  if (PyDict_SetItemString(config.ptr(), "replay_duration", duration.ptr()) != 0) throw py::error_already_set();
  return config;
}

std::string profile_address(py::handle profile) {
  return glue::exact_str(glue::get_attribute(glue::get_attribute(profile, "BLEDevice"), "Address"), "Address")
      .cast<std::string>();
}

// Sends `command` for the sensor `mac` through the controller's proxy and waits up to `seconds` for its answer.
py::dict send_for(const Session& session, const std::string& mac, py::dict command, double seconds) {
  command["device_mac"] = mac;
  py::object reply = glue::call_method(session.proxy, "send_command_sync", command, seconds);
  if (!PyDict_Check(reply.ptr())) return py::dict();
  return py::reinterpret_steal<py::dict>(reply.release());
}

// The profile that replays a recording with no sensor given: the one registered under its MAC, else a new one.
py::object profile_for_recording(Session& session, const std::string& path, py::handle info) {
  const py::object mac_value = glue::item_or_none(info, "device_mac");
  const auto mac = glue::exact_text(mac_value);
  if (const auto error = core::controller::recording_owner_error(!info.is_none(), mac, path)) {
    sdklog::error(kTag, *error);
    return py::none();
  }
  // The profile names the sensor as the worker does, whatever the case of the MAC its recording holds.
  const std::string key = core::controller::upper_case_mac(*mac).value_or(std::string(*mac));
  if (auto known = session.registry.find(key)) return *known;
  const auto name = glue::exact_text(glue::item_or_none(info, "device_name"));
  const py::object device = glue::call(g_ble_device.get(), name ? std::string(*name) : std::string(), key, 0);
  const auto registered = session.registry.add_if_missing(key, new_profile(session, "device", device));
  if (!registered) glue::raise_error(PyExc_RuntimeError, "too many sensors: the registry is full");
  return *registered;
}

// A given profile receives its replay's records only when it is the one registered under its MAC.
void register_given(Session& session, const std::string& mac, py::handle sensor) {
  const auto registered = session.registry.add_if_missing(mac, py::reinterpret_borrow<py::object>(sensor));
  const auto standing = core::controller::given_standing(registered.has_value(), registered && registered->is(sensor));
  if (const auto warning = core::controller::given_standing_warning(standing, mac)) sdklog::warning(kTag, *warning);
}

// A replay waits at most the controller's longest wait, which would cut a longer one short.
const std::string kTimeoutRange = "from 0 to " + std::to_string(static_cast<std::int64_t>(kLongestWaitSeconds)) + " s";

std::optional<double> checked_timeout(py::handle timeout) {
  if (!timeout || timeout.is_none()) return std::nullopt;
  return glue::float_within(timeout, "timeout", 0.0, kLongestWaitSeconds, kTimeoutRange);
}

// A profile to replay through or to steer: an Ombrel, or None.
void check_sensor(py::handle sensor) {
  if (!sensor || sensor.is_none()) return;
  const py::object profile_type = glue::get_attribute(g_profile_module.get(), "Ombrel");
  if (!PyObject_TypeCheck(sensor.ptr(), reinterpret_cast<PyTypeObject*>(profile_type.ptr()))) {
    glue::raise_incorrect_type("sensor", "Ombrel or None", sensor);
  }
}

// The state of a profile, through which a replay streams.
core::profile::SensorProfile& sensor_state(py::handle profile) {
  core::profile::SensorProfile* state = ombrel::ombrel_api().sensor_of(profile.ptr());
  if (state == nullptr) throw py::error_already_set();
  return *state;
}

// A replay call: the replay streams through the profile that receives its records (the one registered under its
// MAC, else the one given) as a stream of the profile's own, from before its command until the call is over,
// however that ends; none while a stream is on, which the worker refuses to replay over. A stop waits for the
// call's end.
class ReplayCall {
 public:
  ReplayCall(Session& session, const std::string& mac, py::handle given)
      : receiver_(session.registry.find(mac).value_or(py::reinterpret_borrow<py::object>(given))),
        profile_(sensor_state(receiver_)),
        stream_(profile_.open_replay()),
        watching_(session.replay_watch, mac, stream_ ? stream_->delivered : nullptr) {}
  ~ReplayCall() {
    if (stream_) profile_.replay_ended(*stream_);
  }
  ReplayCall(const ReplayCall&) = delete;
  ReplayCall& operator=(const ReplayCall&) = delete;

  // Its epoch, which the command carries for the worker to tag the records with, and their count.
  const std::optional<core::profile::CountedStream>& stream() const { return stream_; }
  // Records of the replay that the worker dropped: they never reach the data callback.
  void dropped(std::uint64_t count) const { profile_.count_dropped_records(count); }

 private:
  py::object receiver_;
  core::profile::SensorProfile& profile_;
  std::optional<core::profile::CountedStream> stream_;
  core::controller::ReplayWatch::Watching watching_;  // ends after the destructor's body has closed the stream
};

double steady_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// A count of records that the reply reports under `key`.
std::optional<std::uint64_t> reported(const py::dict& reply, const char* key) {
  const py::object count = glue::item_or_none(reply, key);
  return core::controller::reported_records(PyLong_CheckExact(count.ptr()) ? std::optional(glue::host_int64(count, key))
                                                                           : std::nullopt);
}

// The replay's answer comes on the result queue, which the proxy reads ahead of the data queue, so it overtakes
// the replay's last records: the stream stays on until the profile was handed as many records as the answer
// reports, the worker ends or a stop cuts the wait short; while they come, as long as the call's time-out
// (`seconds`, of which `waited` are over) allows, and until none came for the drain bound.
void await_records(const core::profile::CountedStream& stream, const py::dict& reply, const std::string& mac,
                   double seconds, double waited) {
  const std::optional<std::uint64_t> sent = reported(reply, "records");
  if (!sent) return;  // a worker that counts nothing leaves nothing to wait for
  // The worker's drain bound: how long a replay's end waits for its records while none moves.
  const double quiet =
      std::clamp(glue::host_float(glue::get_attribute(g_tarnik.get(), "REPLAY_DRAIN_TIMEOUT"), "REPLAY_DRAIN_TIMEOUT"),
                 0.0, kLongestWaitSeconds);
  const double began = steady_seconds();
  const double deadline = began + std::clamp(seconds - waited, 0.0, kLongestWaitSeconds);
  using Look = core::profile::StopWait::Look;
  core::profile::StopWait wait(stream.delivered, *sent, began, deadline, quiet);
  Look look = Look::Wait;
  glue::retry_in_slices(std::nullopt, [&](std::chrono::nanoseconds slice) {
    glue::without_gil([&] { stream.delivered->wait(*sent, slice); });
    look = wait.look(steady_seconds());
    return look != Look::Wait;
  });
  if (look != Look::GaveUp) return;
  using core::controller::RecordsWaitEnd;
  const bool timed_out = steady_seconds() >= deadline;
  sdklog::warning(kTag,
                  core::controller::drain_shortfall_line(stream.delivered->seen(), *sent, mac,
                                                         timed_out ? RecordsWaitEnd::TimedOut : RecordsWaitEnd::Quiet,
                                                         glue::str_text(py::float_(timed_out ? seconds : quiet))));
}

// Records that the replay's end dropped in the worker count as the profile's, and are said.
void count_dropped(const ReplayCall& call, const py::dict& reply, const std::string& mac) {
  const std::optional<std::uint64_t> dropped = reported(reply, "dropped");
  if (!dropped) return;
  call.dropped(*dropped);
  sdklog::warning(kTag, core::controller::replay_dropped_line(*dropped, mac));
}

py::object replay(PyObject* self, py::handle path_argument, py::handle sensor, bool realtime, py::handle timeout) {
  const std::string path = glue::exact_str(path_argument, "file_path").cast<std::string>();
  const std::optional<double> given_timeout = checked_timeout(timeout);
  check_sensor(sensor);
  sdklog::controller(kTag, "replayBinFile called: " + path + " realtime=" + truth_text(realtime));
  if (!is_regular_file(path)) {
    sdklog::error(kTag, "replayBinFile: file not found: " + path);
    return py::none();
  }
  if (refused_after_terminate("replayBinFile")) return py::none();
  const std::shared_ptr<Session> session = session_of(self);
  ensure_proxy(self, session);
  const py::object info = inspect(path);
  const double duration =
      info.is_none() ? 0.0 : glue::host_float(glue::item_or_none(info, "replay_duration"), "replay_duration");
  const double seconds = core::controller::replay_wait_seconds(given_timeout, realtime, duration, kLongestWaitSeconds);

  py::object profile = py::reinterpret_borrow<py::object>(sensor);
  if (sensor.is_none()) {
    profile = profile_for_recording(*session, path, info);
    if (profile.is_none()) return profile;
  }
  const std::string mac = profile_address(profile);
  if (!sensor.is_none()) register_given(*session, mac, sensor);

  py::dict command;
  command["type"] = "replay_bin";
  command["path"] = glue::call(g_abspath.get(), path);
  command["realtime"] = realtime;
  const ReplayCall call(*session, mac, profile);
  if (call.stream()) command["stream"] = call.stream()->epoch;
  const auto sent = std::chrono::steady_clock::now();
  const py::dict reply = send_for(*session, mac, command, seconds);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  if (call.stream()) {
    await_records(*call.stream(), reply, mac, seconds, waited);
    count_dropped(call, reply, mac);
  }
  using core::controller::ReplayEnd;
  const std::string result = glue::str_text(glue::item_or_none(reply, "result"));
  const bool success = !reply.empty() && glue::truth(glue::item_or_none(reply, "success"));
  const ReplayEnd end = core::controller::judge_replay(!reply.empty(), success, waited, seconds);
  const std::string line = core::controller::replay_end_line(end, result, glue::str_text(py::float_(seconds)));
  switch (end) {
    case ReplayEnd::StillRunning: sdklog::warning(kTag, line); break;
    case ReplayEnd::Finished: sdklog::controller(kTag, line); break;
    case ReplayEnd::NoAnswer:
    case ReplayEnd::Failed: sdklog::error(kTag, line); break;
  }
  return core::controller::replay_returns_profile(end) ? profile : py::object(py::none());
}

// The answer of a pause, resume or stop, sent once the trace line is written.
py::object control(PyObject* self, py::handle sensor, py::dict command) {
  using core::controller::ControlAnswer;
  const auto error = [](ControlAnswer answer) {
    const std::string_view text = core::controller::control_error_text(answer);
    return py::str(text.data(), text.size());
  };
  if (sensor.is_none()) return error(ControlAnswer::NoSensor);
  const std::shared_ptr<Session> session = session_of(self);
  if (terminated() || !session->proxy_started.load()) return error(ControlAnswer::HostNotStarted);
  const py::dict reply = send_for(*session, profile_address(sensor), std::move(command), kControlSeconds);
  const py::object result = glue::item_or_none(reply, "result");
  const ControlAnswer answer = core::controller::control_answer(!reply.empty(), !result.is_none());
  return answer == ControlAnswer::Result ? glue::exact_str(result, "result") : error(answer);
}

// Waits until no replay call of this process on `mac` is watched, or `until`; whether none is.
bool await_unwatched(const Session& session, const std::string& mac, Clock::time_point until) {
  const auto left =
      std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()));
  return glue::retry_in_slices(left, [&](std::chrono::nanoseconds slice) {
    return glue::without_gil([&] { return session.replay_watch.wait_unwatched(mac, slice); });
  });
}

// The worker answers a stop once the replay ended there; the replay call of this process on the sensor still
// hands its profile the last records and closes its stream. A stop answers after that, so that a replay started
// next has the profile to itself, and by `deadline`, the end of its bound: a replay call still waiting for
// records then is told to wait no more, and closes its stream.
void await_replay_call(Session& session, const std::string& mac, Clock::time_point deadline) {
  if (await_unwatched(session, mac, deadline - kCutReplayCallEnd)) return;
  session.replay_watch.cut(mac);
  sdklog::warning(kTag, core::controller::stop_cut_line(mac, glue::str_text(py::float_(kControlSeconds))));
  await_unwatched(session, mac, deadline);
}

std::string address_or_none(py::handle sensor) { return sensor.is_none() ? "None" : profile_address(sensor); }

py::object set_paused(PyObject* self, py::handle sensor, bool paused) {
  check_sensor(sensor);
  sdklog::controller(kTag, std::string("setBinReplayPaused: ") + truth_text(paused) + " " + address_or_none(sensor));
  py::dict command;
  command["type"] = "pause_replay_bin";
  command["paused"] = paused;
  return control(self, sensor, std::move(command));
}

}  // namespace

py::object method_bin_file_info(PyObject*, glue::Arguments<1> arguments) {
  const auto [path] = arguments;
  return inspect(glue::exact_str(path, "file_path").cast<std::string>());
}

py::object method_replay_bin_file(PyObject* self, glue::Arguments<4> arguments) {
  const auto [path, sensor, realtime, timeout] = arguments;
  return replay(self, path, sensor ? sensor : py::none(), realtime ? glue::truth(realtime) : true, timeout);
}

py::object method_set_replay_paused(PyObject* self, glue::Arguments<2> arguments) {
  const auto [sensor, paused] = arguments;
  return set_paused(self, sensor, glue::truth(paused));
}

py::object method_pause_replay(PyObject* self, glue::Arguments<1> arguments) {
  const auto [sensor] = arguments;
  return set_paused(self, sensor, true);
}

py::object method_resume_replay(PyObject* self, glue::Arguments<1> arguments) {
  const auto [sensor] = arguments;
  return set_paused(self, sensor, false);
}

py::object method_stop_replay(PyObject* self, glue::Arguments<1> arguments) {
  const auto [sensor] = arguments;
  check_sensor(sensor);
  sdklog::controller(kTag, "stopBinReplay: " + address_or_none(sensor));
  py::dict command;
  command["type"] = "stop_replay_bin";
  // One bound for the whole stop: the worker's answer, then the end of the replay call in what is left of it.
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kControlSeconds));
  py::object answer = control(self, sensor, std::move(command));
  if (glue::str_text(answer) == core::controller::kControlTook)
    await_replay_call(*session_of(self), profile_address(sensor), deadline);
  return answer;
}

py::object method_clean_bin_files(PyObject*, glue::Arguments<1> arguments) {
  const auto [max_age] = arguments;
  const py::object age =
      (!max_age || max_age.is_none()) ? py::object(py::none()) : py::float_(glue::host_float(max_age, "max_age_days"));
  const py::object log_dir = glue::call_method(g_ketril.get(), "get_log_dir");
  const py::object outcome = glue::call(glue::get_attribute(g_quillet.get(), "clean_bin_files"), log_dir, age);
  if (!PyTuple_Check(outcome.ptr()) || PyTuple_GET_SIZE(outcome.ptr()) != 2) {
    glue::raise_error(PyExc_TypeError, "clean_bin_files must return (deleted, freed)");
  }
  const py::int_ deleted = glue::host_int(PyTuple_GET_ITEM(outcome.ptr(), 0), "deleted");
  const py::handle freed = PyTuple_GET_ITEM(outcome.ptr(), 1);
  sdklog::controller(kTag, "cleanBinFiles: deleted " + glue::str_text(deleted) + " files, freed " +
                               glue::str_text(freed) + " bytes in " + glue::str_text(log_dir));
  return deleted;
}

}  // namespace sensor::pravenor
