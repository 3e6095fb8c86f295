/*
 * Discovers sensors with a bleak scanner and answers each scan command with the records found. On
 * a host stack (_ble_backend not None), scan takes a dongle, waiting once for stopped scans to
 * hand theirs back. It then makes the worker's one scanner, runs discover under bounded_discovery,
 * turns the result into records through process_devices, publishes them or an error, and gives the
 * dongle back on every path. A connection's dongle is kept both in the sensor book and in
 * _dongle_assignments, and assign_dongle and release_dongle change the two together.
 */
#include "scanning.hpp"

#include <climits>
#include <optional>
#include <string>
#include <tuple>

#include "core/worker/command_answers.hpp"
#include "core/worker/scan_advice.hpp"
#include "core/worker/sensor_scan.hpp"
#include "device_calls.hpp"
#include "host.hpp"
#include "methods.hpp"
#include "publish.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/coroutine.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/guarded_step.hpp"
#include "pyglue/host_calls.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/texts.hpp"
#include "sensor_book.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using Ticket = ScanTasks::Ticket;

// The bytes of a service-data value: bytes or bytearray, viewed while `value` lives.
worker::Bytes bytes_of(const py::object& value, const char* name) {
  if (PyBytes_Check(value.ptr())) {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value.ptr())),
            static_cast<std::size_t>(PyBytes_GET_SIZE(value.ptr()))};
  }
  if (PyByteArray_Check(value.ptr())) {
    return {reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value.ptr())),
            static_cast<std::size_t>(PyByteArray_GET_SIZE(value.ptr()))};
  }
  // Any other type, a str say, goes to raise_incorrect_type, so a view is only made of raw bytes.
  glue::raise_incorrect_type(name, "bytes", value);
}

// The advertisement's MAC as text, or None.
py::object extract_mac(py::handle adv) {
  const py::object service_data = glue::get_attribute(adv, "service_data");
  const py::object ours = map_get(service_data, str_of(worker::kServiceGuid));
  const py::object other = map_get(service_data, str_of(worker::kRfstarServiceGuid));
  // A GUID whose value map_get gives as None reaches sensor_mac as no bytes; which of the two
  // yields the MAC is its choice.
  std::optional<worker::Bytes> ours_bytes, other_bytes;
  if (!ours.is_none()) ours_bytes = bytes_of(ours, "service_data");
  if (!other.is_none()) other_bytes = bytes_of(other, "service_data");
  const std::optional<std::string> mac = worker::sensor_mac(ours_bytes, other_bytes);
  return mac ? py::object(py::str(*mac)) : py::object(py::none());
}

bool lists_service(py::handle adv) {
  const py::object uuids = glue::get_attribute(adv, "service_uuids");
  // A result of -1 means an error, which is raised; otherwise 1 means the sensor service GUID is
  // listed.
  const int found = PySequence_Contains(uuids.ptr(), str_of(worker::kServiceGuid).ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

bool matches(py::handle device, py::handle adv) {
  // worker::is_sensor decides from two facts only: the device has a name, and the advertisement
  // lists the sensor service.
  return worker::is_sensor(!glue::get_attribute(device, "name").is_none(), lists_service(adv));
}

// The scan record, or None when the advertisement names no MAC.
py::object serialize(py::handle device, py::handle adv) {
  py::object mac = extract_mac(adv);
  if (mac.is_none()) return mac;
  py::dict record;
  record["address"] = glue::get_attribute(device, "address");
  record["name"] = glue::get_attribute(device, "name");
  record["rssi"] = glue::get_attribute(adv, "rssi");
  record["mac"] = mac;
  // PySequence_List makes a new list of the UUIDs, whatever kind of sequence the advertisement
  // holds them in.
  PyObject* uuids = PySequence_List(glue::get_attribute(adv, "service_uuids").ptr());
  if (uuids == nullptr) throw py::error_already_set();
  record["service_uuids"] = py::reinterpret_steal<py::object>(uuids);
  const py::object service_data = glue::get_attribute(adv, "service_data");
  if (!PyDict_Check(service_data.ptr())) glue::raise_incorrect_type("service_data", "dict", service_data);
  py::dict texts;
  PyObject *key = nullptr, *value = nullptr;
  Py_ssize_t at = 0;
  // Bytes and bytearray values become lowercase hex text through worker::lower_hex; any other
  // value goes into the record unchanged.
  while (PyDict_Next(service_data.ptr(), &at, &key, &value)) {
    const py::object held = py::reinterpret_borrow<py::object>(value);
    texts[key] = PyBytes_Check(value) || PyByteArray_Check(value)
                     ? py::object(py::str(worker::lower_hex(bytes_of(held, "service_data"))))
                     : held;
  }
  record["service_data"] = texts;
  return record;
}

// The recognised sensors of a discovery's result, registered in _devices when they name a MAC.
py::list process_devices(py::handle self, py::handle found) {
  const py::dict devices = map_of(self, "_devices");
  const py::object values = values_of(found);
  py::list records;
  for (const py::handle pair : values) {
    // Each value is a (device, advertisement) pair; a device without a name, or whose
    // advertisement lacks the sensor service, is skipped before it is serialized.
    const py::object device = pair[py::int_(0)];
    if (glue::get_attribute(device, "name").is_none()) continue;
    const py::object adv = pair[py::int_(1)];
    if (!lists_service(adv)) continue;
    const py::object record = serialize(device, adv);
    if (record.is_none()) continue;
    const py::object mac = record[py::str("mac")];
    // Only a non-empty MAC registers the device for a later connect; a record with an empty MAC is
    // still returned.
    if (PyUnicode_GetLength(mac.ptr()) > 0) devices[mac] = device;
    records.append(record);
  }
  return records;
}

// (spec, scanner kwargs) for one scan; nothing is recorded.
std::pair<py::object, py::object> scan_dongle(py::handle self) {
  const py::object backend = self.attr("_ble_backend");
  // There are three answers: (None, {}) on the platform stack, (None, None) when no dongle is
  // free, and otherwise the spec with its scan kwargs. scan tells the two Nones apart by
  // _ble_backend.
  if (backend.is_none()) return {py::none(), py::dict()};
  py::object spec = allocate_dongle(backend);
  if (spec.is_none()) return {py::none(), py::none()};
  return {spec, dongle_kwargs(backend, spec, DongleUse::Scan)};
}

// The scan's own keyword arguments over the worker's.
void merge(py::dict& keywords, const py::object& kwargs) {
  // PyDict_Update lets each key of `kwargs` replace the same key already set; None adds nothing.
  if (!kwargs.is_none() && PyDict_Update(keywords.ptr(), kwargs.ptr()) != 0) throw py::error_already_set();
}

void init_scanner(py::handle self, const py::object& kwargs) {
  // The scanner is made once: a later call keeps the first scanner, whatever its kwargs.
  if (!self.attr("_scanner").is_none()) return;
  py::dict keywords;
  // This is the worker-wide callback; a key of the same name in `kwargs` overrides it, and each
  // discover passes its own.
  keywords["detection_callback"] = host().tarnik.attr("_match_device");
  py::list uuids;
  uuids.append(str_of(worker::kRfstarServiceGuid));
  uuids.append(str_of(worker::kServiceGuid));
  keywords["service_uuids"] = uuids;
  merge(keywords, kwargs);
  const py::object scanner_class = glue::import_module("bleak").attr("BleakScanner");
  self.attr("_scanner") = glue::call_with_keywords(scanner_class, py::tuple(), keywords);
}

// The platform stack's failure in the terms the core reads; what cannot be read stays empty.
worker::PlatformScanFailure platform_failure(const py::error_already_set& error) {
  worker::PlatformScanFailure failure;
  const py::object value = error.value();
  glue::try_step([&] {
    // errno is kept only as an exact int from 0 to INT_MAX; None, an int subclass or an
    // overflowing value leaves os_error empty.
    if (PyErr_GivenExceptionMatches(value.ptr(), PyExc_OSError)) {
      const py::object number = glue::attribute_or_none(value, "errno");
      int overflow = 0;
      const long code = PyLong_CheckExact(number.ptr()) ? PyLong_AsLongAndOverflow(number.ptr(), &overflow) : -1;
      if (overflow == 0 && code >= 0 && code <= INT_MAX) failure.os_error = static_cast<int>(code);
    }
    if (const auto name = glue::exact_text(glue::attribute_or_none(value, "dbus_error"))) failure.dbus_error = *name;
    const py::object reason = glue::attribute_or_none(value, "reason");
    if (!reason.is_none()) {
      if (const auto name = glue::exact_text(glue::attribute_or_none(reason, "name"))) failure.unavailable = *name;
    }
  });
  return failure;
}

// A failed scan's text after its opening: on the platform stack, a cause the user can act on is said as such.
std::string scan_failure(py::handle self, const py::error_already_set& error) {
  const std::string text = failure_text(error).cast<std::string>();
  // On a host stack the text goes out as it is; only the platform stack's failures are checked for
  // missing Bluetooth.
  if (!self.attr("_ble_backend").is_none()) return text;
  const auto missing = worker::missing_bluetooth(platform_failure(error));
  // When missing_bluetooth finds a cause, scan_advice builds the text from that cause and the
  // error's own text.
  return missing ? worker::scan_advice(*missing, text) : text;
}

// asyncio.wait(futures, timeout=seconds): ends once every one of `futures` is done or the time is up, and raises
// for none of them.
py::object ended_within(py::handle futures, double seconds) {
  py::dict limit;
  limit["timeout"] = seconds;
  return glue::call_with_keywords(host().wait, py::make_tuple(futures), limit);
}

// What a discovery heard, as its own result gives it: (device, advertisement) by the device's address, from `heard`,
// which its scanner's detection callback filled with the latest advertisement of each device.
py::dict discovered(const py::dict& heard) {
  py::dict found;
  // heard is keyed by device, so when two device objects share one address, the one iterated last
  // wins.
  for (const auto [device, adv] : heard) found[glue::get_attribute(device, "address")] = py::make_tuple(device, adv);
  return found;
}

// The discovery, as a task of its own that gets `bound` seconds. One that overran, or whose scan's task was
// cancelled, gets SCAN_STOP_TIMEOUT to stop its scanner; then the scan goes on all the same, so its dongle always
// goes back. A scan that "stop_scan" ended (its `ticket` in the scan book says so) answers with what its discovery
// had heard by then.
glue::Coro bounded_discovery(py::object self, std::optional<Ticket> ticket, py::object discovery_call, double bound,
                             py::dict heard) {
  // The discovery gets its own task on the running loop, so the wait below can give up on it
  // without ending the scan, and a cancel of the scan's task reaches only that wait.
  const py::object discovery = glue::create_task(glue::call(host().get_running_loop), discovery_call);
  std::optional<py::error_already_set> cancelled;
  try {
    co_await ended_within(py::make_tuple(discovery), bound);
  } catch (py::error_already_set& error) {
    // The cancel is held, not rethrown, so the discovery below is still cancelled and waited for
    // before the scan goes on.
    cancelled = std::move(error);  // the scan's task was cancelled
  }
  // Overran means the whole bound passed without a cancel and the discovery is still running.
  const bool overran = !cancelled && !glue::future_done(discovery);
  if (!glue::future_done(discovery)) {
    glue::cancel(discovery);
    // Its end is taken whenever it comes: a scanner that never stops is left behind.
    glue::add_done_callback(discovery, py::cpp_function([](py::object done) {
                              if (!glue::future_cancelled(done)) glue::future_exception(done);
                            }));
    // The wait gives up after SCAN_STOP_TIMEOUT without raising, so a scanner that will not stop
    // does not hold the scan.
    co_await ended_within(py::make_tuple(discovery), setting("SCAN_STOP_TIMEOUT"));
  }
  if (cancelled) {
    // A cancel without a ticket, or one that the scan book does not mark stopped, goes on as the
    // cancel it is.
    if (!ticket || !scan_tasks(self).stopped(*ticket)) throw *cancelled;
    // Task.uncancel takes back the request, so the scan's task goes on as one not cancelled and
    // publishes its answer.
    glue::call_method(glue::call(host().current_task), "uncancel");  // a stop, which the scan answers
    const bool ended_by_itself = glue::future_done(discovery) && !glue::future_cancelled(discovery);
    // A discovery that ended by itself gives its own result; one cut short gives `heard` in the
    // same address-keyed shape.
    co_return ended_by_itself ? glue::future_result(discovery) : py::object(discovered(heard));
  }
  // discovery_overrun_text words `bound`; the TimeoutError reaches scan's handler like any other
  // failure.
  if (overran) glue::raise_error(PyExc_TimeoutError, worker::discovery_overrun_text(bound));
  // future_result raises the discovery's own failure, if it had one, into scan's handler.
  co_return glue::future_result(discovery);
}

// One scan; `ticket` is its entry in the worker's scan book, when it has one.
glue::Coro scan(py::object self, std::int64_t period, bool once, py::object scan_id, std::optional<Ticket> ticket) {
  auto [spec, kwargs] = scan_dongle(self);
  // A dongle that a stopped scan still holds comes back within moments.
  if (const py::object ended = stopped_scans_ended(self, spec); !ended.is_none()) {
    // This wait happens only on a host stack with no dongle claimed; afterwards a dongle is asked
    // for once more.
    co_await ended;
    std::tie(spec, kwargs) = scan_dongle(self);
  }
  // With still no dongle on a host stack, the scan ends with a warning and, unless a scan_id was
  // given, no message at all.
  if (!self.attr("_ble_backend").is_none() && spec.is_none()) {
    sdklog::warning(kTag, worker::kScanWithoutDongle);
    // A scan that waits for its answer by id learns at once why none comes.
    if (!scan_id.is_none()) {
      publish_scan_message(*worker_outbound(self), "error", "message",
                           py::str(worker::scan_failure_text(once, worker::kNoFreeDongle)), scan_id);
    }
    co_return py::none();
  }
  const auto give_back = [&] {
    if (!spec.is_none()) release_dongle_spec(self.attr("_ble_backend"), spec);
  };
  // The inner handler turns a failure into an "error" message. Whatever still escapes, a cancel
  // included, reaches the outer handler, which gives the dongle back and rethrows, so the dongle
  // goes back once on each path.
  try {
    try {
      init_scanner(self, kwargs);
      // A fresh map for each scan, filled by discover's own detection callback set below.
      const py::dict heard;
      py::dict keywords;
      keywords["timeout"] = worker::scan_seconds(period);
      keywords["return_adv"] = true;
      keywords["detection_callback"] = heard.attr("__setitem__");  // (device, advertisement) as the scanner hears
      // Merged last, so the dongle's kwargs can override these keys too.
      merge(keywords, kwargs);
      const py::object discover = glue::get_attribute(self.attr("_scanner"), "discover");
      const py::object found =
          co_await bounded_discovery(self, ticket, glue::call_with_keywords(discover, py::tuple(), keywords),
                                     worker::scan_seconds(period) + setting("SCAN_SLACK_TIMEOUT"), heard);
      const py::list records = process_devices(self, found);
      // scan_answer_kind picks the kind by `once`: "scan_once_result" or "devices", as the
      // declarations below say.
      publish_scan_message(*worker_outbound(self), worker::scan_answer_kind(once).data(), "devices", records, scan_id);
    } catch (py::error_already_set& error) {
      const std::string message = worker::scan_failure_text(once, scan_failure(self, error));
      // glue::log_or_rethrow either logs the error with this message, after which the "error"
      // message follows, or sends the error on to the outer handler.
      glue::log_or_rethrow(error, kTag, message);
      publish_scan_message(*worker_outbound(self), "error", "message", py::str(message), scan_id);
    }
  } catch (py::error_already_set&) {
    give_back();  // cancelled: the dongle still goes back
    throw;
  }
  give_back();
  co_return py::none();
}

// ---------------------------------------------------------------- Python-facing

constexpr char kScanOnceName[] = "_do_scan_once";
constexpr char kStartScanName[] = "_do_start_scan";

py::object extract_mac_function(glue::Arguments<2> arguments) {
  // The device is unused: the MAC comes from the advertisement's service data alone, and the pair
  // keeps the callback's shape.
  const auto [device, adv] = arguments;
  (void)device;
  return extract_mac(adv);
}

py::object serialize_function(glue::Arguments<2> arguments) {
  const auto [device, adv] = arguments;
  return serialize(device, adv);
}

py::object match_function(glue::Arguments<2> arguments) {
  const auto [device, adv] = arguments;
  return py::bool_(matches(device, adv));
}

py::object scan_dongle_method(glue::Arguments<1> arguments) {
  const auto [self] = arguments;
  auto [spec, kwargs] = scan_dongle(self);
  return py::make_tuple(spec, kwargs);
}

py::object assign_method(glue::Arguments<2> arguments) {
  const auto [self, mac] = arguments;
  auto [spec, kwargs] = assign_dongle(self, glue::exact_str(mac, "device_mac"));
  return py::make_tuple(spec, kwargs);
}

py::object release_method(glue::Arguments<2> arguments) {
  const auto [self, mac] = arguments;
  release_dongle(self, glue::exact_str(mac, "device_mac"));
  return py::none();
}

py::object init_scanner_method(glue::Arguments<2> arguments) {
  const auto [self, kwargs] = arguments;
  // Unlike merge, which lets None through, this refuses anything but a dict.
  if (!PyDict_Check(kwargs.ptr())) glue::raise_incorrect_type("kwargs", "dict", kwargs);
  init_scanner(self, py::reinterpret_borrow<py::object>(kwargs));
  return py::none();
}

py::object process_method(glue::Arguments<2> arguments) {
  const auto [self, found] = arguments;
  return process_devices(self, found);
}

py::object scan_method(py::handle self, py::handle period, py::handle scan_id, bool once) {
  const std::int64_t ms = glue::host_int64(period, "period");
  // A missing scan_id becomes None. With no ticket, a scan started this way is never answered as
  // stopped, so any cancel of it propagates.
  return scan(py::reinterpret_borrow<py::object>(self), ms, once,
              scan_id ? py::reinterpret_borrow<py::object>(scan_id) : py::object(py::none()), std::nullopt)
      .named(once ? kScanOnceName : kStartScanName)
      .to_python();
}

py::object scan_once_method(glue::Arguments<3> arguments) {
  const auto [self, period, scan_id] = arguments;
  return scan_method(self, period, scan_id, true);
}

py::object start_scan_method(glue::Arguments<3> arguments) {
  const auto [self, period, scan_id] = arguments;
  return scan_method(self, period, scan_id, false);
}

}  // namespace

py::object scan_coroutine(py::handle worker, bool once, std::int64_t period_ms, const py::object& scan_id,
                          Ticket ticket) {
  const char* name = once ? kScanOnceName : kStartScanName;
  // A method replaced under the worker's name is called instead, with the period and scan_id but
  // without the ticket.
  if (replaced(worker, name)) return call_replacement(worker, name, period_ms, scan_id);
  return scan(py::reinterpret_borrow<py::object>(worker), period_ms, once, scan_id, ticket).named(name).to_python();
}

void publish_scan_message(Outbound& outbound, const char* kind, const char* name, py::object value,
                          const py::object& scan_id) {
  if (scan_id.is_none()) return publish_message(outbound, kind, {{name, std::move(value)}});
  publish_message(outbound, kind, {{name, std::move(value)}}, {{"scan_id", scan_id}});
}

std::pair<py::object, py::object> assign_dongle(py::handle worker, const py::str& mac) {
  const py::object backend = worker.attr("_ble_backend");
  if (backend.is_none()) return {py::none(), py::dict()};
  // Releasing first puts the MAC's earlier dongle back before the new one is allocated.
  release_dongle(worker, mac);  // one dongle per MAC: an earlier one goes back first
  py::object spec = allocate_dongle(backend);
  if (spec.is_none()) return {py::none(), py::none()};
  // The spec must be a str; its text is what the sensor book records.
  const std::string moniker = glue::exact_str(spec, "spec").cast<std::string>();
  const std::string name = mac.cast<std::string>();
  // Should the book still give an earlier spec for this MAC, that one goes back too.
  if (const auto earlier = sensor_book(worker).dongles.record(name, moniker)) {
    release_dongle_spec(backend, py::str(*earlier));
  }
  map_of(worker, "_dongle_assignments")[mac] = spec;
  sdklog::info(kTag, worker::dongle_log(true, moniker, name));
  // These kwargs are the ones for a connection, not for a scan.
  return {spec, dongle_kwargs(backend, spec, DongleUse::Connection)};
}

void release_dongle(py::handle worker, const py::str& mac) {
  const std::string name = mac.cast<std::string>();
  // The MAC is taken from the book and popped from _dongle_assignments even on the platform stack,
  // so both forget it; a MAC that holds nothing changes nothing.
  const std::optional<std::string> spec = sensor_book(worker).dongles.take(name);
  map_pop(map_of(worker, "_dongle_assignments"), mac);
  const py::object backend = worker.attr("_ble_backend");
  if (!spec || backend.is_none()) return;
  release_dongle_spec(backend, py::str(*spec));
  sdklog::info(kTag, worker::dongle_log(false, *spec, name));
}

py::object stopped_scans_ended(py::handle worker, const py::object& claimed_spec) {
  // There is nothing to wait for on the platform stack, or once a dongle is claimed.
  if (worker.attr("_ble_backend").is_none() || !claimed_spec.is_none()) return py::none();
  py::list stopping;
  for (const py::object& task : scan_tasks(worker).stopping()) stopping.append(task);
  if (stopping.empty()) return py::none();
  // Returns an awaitable that ends when every stopping scan has ended or SCAN_STOP_TIMEOUT has
  // passed, and raises for none of them.
  return ended_within(stopping, setting("SCAN_STOP_TIMEOUT"));
}

void add_scanning(Methods& methods, py::module_& module) {
  // The three functions below are plain module functions with no self; _match_device is the
  // detection callback that init_scanner installs.
  glue::def_function<&extract_mac_function>(module, "_extract_mac", {"_device", "adv"},
                                            "The sensor's MAC from the advertisement's service data, or None.");
  glue::def_function<&serialize_function>(module, "_serialize_device", {"_device", "adv"},
                                          "The scan record of a device and its advertisement, or None.");
  glue::def_function<&match_function>(module, "_match_device", {"_device", "adv"},
                                      "Whether the advertiser is a sensor: a name and the sensor service.");
  add_method(methods, module,
             glue::declare_function<&scan_dongle_method>(
                 "_scan_dongle_kwargs", {"self"},
                 "A dongle for one scan: (spec, scanner kwargs); (None, {}) on the platform stack, (None, None) "
                 "when every dongle is held."));
  add_method(methods, module,
             glue::declare_function<&assign_method>("_assign_dongle", {"self", "device_mac"},
                                                    "A dongle for the sensor's connection, recorded: (spec, client "
                                                    "kwargs); an earlier one of the sensor goes back first."));
  add_method(methods, module,
             glue::declare_function<&release_method>("_release_dongle", {"self", "device_mac"},
                                                     "Gives back the sensor's dongle; nothing when it holds none."));
  add_method(methods, module,
             glue::declare_function<&init_scanner_method>(
                 "_init_scanner", {"self", "kwargs"}, "Makes the scanner with kwargs, once for the worker's life."));
  add_method(methods, module,
             glue::declare_function<&process_method>("_process_ble_devices", {"self", "found_devices"},
                                                     "The scan records of a discovery's result; sensors that name a "
                                                     "MAC are registered for a later connect."));
  // Both scan methods run one discovery; they differ only in the kind of their answer.
  add_method(methods, module,
             glue::declare_function<&scan_once_method>(
                 kScanOnceName, {"self", "period", "scan_id=None"},
                 "One discovery of period ms, answered by \"scan_once_result\" or \"error\", each with the scan_id "
                 "when given; without a free dongle, an \"error\" when the scan_id is given and nothing otherwise."));
  add_method(methods, module,
             glue::declare_function<&start_scan_method>(
                 kStartScanName, {"self", "period", "scan_id=None"},
                 "One discovery of period ms, answered by \"devices\" or \"error\", each with the scan_id when "
                 "given; without a free dongle, an \"error\" when the scan_id is given and nothing otherwise."));
}

}  // namespace sensor::tarnik
