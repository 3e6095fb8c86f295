// get_param and set_param: a sensor's notification switches, filters, the
// worker's log file and data log, and two device-mode keys. A changed switch
// reaches the sensor within the same command: the function switch, the
// subscription, or a stop and start of a running stream, after which the
// stream runs with the switches the table holds, or ended (and the answer says
// so), or, when the sensor refused the stop, as it was, with the table back at
// its switches.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/data_context/data_templates.hpp"
#include "core/worker/device_rules.hpp"
#include "core/worker/parameter_steps.hpp"
#include "core/worker/protocol.hpp"
#include "device_calls.hpp"
#include "device_commands.hpp"
#include "host.hpp"
#include "methods.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"
#include "sensor_book.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using worker::NotifyFollowUp;
using worker::ParamStep;
using worker::PathChoice;
using worker::ReadKind;
using worker::SetBlock;
using worker::StreamStep;

// PyUnicode_Check accepts str and its subclasses; anything else, such as an int key, gives
// nullopt, which callers treat as an unsupported key.
std::optional<std::string> text_or_none(const py::object& value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  return value.cast<std::string>();
}

// A missing entry and a non-text one both read as "", so a switch stored as 1 compares unequal to
// "ON".
std::string entry_text(const py::object& table, std::string_view key) {
  return text_or_none(map_get(table, str_of(key))).value_or("");
}

// A table that is not a dict lists as empty; keys and values are both turned to text with str().
std::string listing_of(const py::object& table) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (PyDict_Check(table.ptr())) {
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(table)) {
      entries.emplace_back(py::str(key).cast<std::string>(), py::str(value).cast<std::string>());
    }
  }
  return worker::listing(std::move(entries));
}

// The entries of the table that the switch rules read.
worker::SwitchTable switches_of(const py::object& table) {
  // Only the keys in kSwitchesRead are copied, so the rules see nothing else of the table.
  worker::SwitchTable switches;
  for (const std::string_view key : worker::kSwitchesRead) switches.put(key, entry_text(table, key));
  return switches;
}

// Asks the context each time it is called: true when getChipType()'s value is 0.
bool chip_is_tav(const py::object& context) {
  const py::object chip = glue::call_method(context, "getChipType");
  return glue::host_int64(glue::get_attribute(chip, "value"), "chip type") == 0;
}

// Whether the answer succeeds is decided by parameter_succeeds on the same text it carries.
void answer_text(py::handle self, py::handle command, const std::string& text, Fields more = {}) {
  answer(*worker_outbound(self), command, worker::parameter_succeeds(text), py::str(text), std::move(more));
}

// The context when the sensor is connected and initialised; else the answer has been given.
py::object ready_context(py::handle self, py::handle command, const py::object& mac) {
  // A sensor with no entry in _data_ctxs gives None here, which parameter_refusal tells apart from
  // an uninitialised context.
  const py::object context = map_get(map_of(self, "_data_ctxs"), mac);
  const bool has_context = !context.is_none();
  // A None return tells the caller the refusal has already been answered and it must stop.
  if (const auto refusal = worker::parameter_refusal(has_context, has_context && context_initialised(context))) {
    answer_text(self, command, std::string(*refusal));
    return py::none();
  }
  return context;
}

// A missing key defaults to "", and a non-text key skips read_kind entirely and answers
// kNotSupported.
glue::Coro do_get_param(py::object self, py::object command) {
  const py::object mac = required(command, "device_mac");
  const std::optional<std::string> key = text_or_none(field_or(command, "key", py::str("")));
  const py::object context = ready_context(self, command, mac);
  if (context.is_none()) co_return py::none();
  const py::object table = glue::get_attribute(context, "notify_map");
  // Whether the key has a value in notify_map decides whether read_kind may treat it as a notify
  // entry.
  const bool in_table = key && !map_get(table, py::str(*key)).is_none();
  py::object result = py::str(worker::kNotSupported.data());
  switch (key ? worker::read_kind(*key, in_table) : ReadKind::Unsupported) {
    case ReadKind::FilterListing: result = py::str(listing_of(glue::get_attribute(context, "filter_map"))); break;
    case ReadKind::NotifyListing: result = py::str(listing_of(table)); break;
    case ReadKind::Imu: result = py::str(std::string(switches_of(table).imu_summary())); break;
    // The stored value is answered as it is, and it need not be text.
    case ReadKind::NotifyEntry: result = map_get(table, py::str(*key)); break;
    case ReadKind::LogPath: {
      const py::object path = glue::call(host().ketril.attr("get_log_path"));
      // A falsy path, None or "", is answered as "".
      result = glue::truth(path) ? path : py::str("");
      break;
    }
    case ReadKind::DataLogPath: {
      const bool on = glue::truth(glue::get_attribute(context, "_data_log_enabled"));
      result = on ? glue::get_attribute(context, "_data_log_path") : py::str("");
      break;
    }
    case ReadKind::Unsupported: break;
  }
  const std::optional<std::string> text = text_or_none(result);
  // A non-text result always counts as success; a text one succeeds or fails by
  // parameter_succeeds, as "Error: ..." answers fail.
  answer(*worker_outbound(self), command, !text || worker::parameter_succeeds(*text), result);
  co_return py::none();
}

// ------------------------------------------------------------------ set_param

// One set_param's working state.
struct Setting {
  // Held by a shared_ptr that every step coroutine receives, so this state outlives each
  // suspension and each step sees the flags the earlier ones set.
  py::object self, command, mac, context;
  std::string key, value;
  // The answer when no step runs or none sets it, for example when value_accepted rejects the
  // value.
  std::string text = std::string(worker::kNotSupported);
  // Taken once before any step, so later steps and the restart judge by the stream as it was when
  // the command came.
  bool was_streaming = false;
  bool restart = false;
  bool resubscribe = false;
  bool stream_ended = false;  // by a failed restart
};

// Converts the error's failure text to std::string.
std::string failure_of(const py::error_already_set& error) { return failure_text(error).cast<std::string>(); }

// Read from the context on each call rather than kept.
py::object zentor_of(const Setting& s) { return glue::get_attribute(s.context, "zentor"); }

// Sends the context's current notifyDataFlag, so it must come after _buildNotifyDataFlag has
// rebuilt the flag from the table.
py::object subscribe(const Setting& s) {
  return glue::call_method(zentor_of(s), "set_subscription", glue::get_attribute(s.context, "notifyDataFlag"));
}

// The failure of `step`: its log line and its answer; what is no Exception passes.
void step_failed(Setting& s, ParamStep step, const py::error_already_set& error) {
  // An error that is not an Exception is rethrown, so it passes up through the coroutine instead
  // of becoming an answer.
  if (!is_exception(error)) throw;
  const std::string failure = failure_of(error);
  const std::string mac = py::str(s.mac).cast<std::string>();
  sdklog::exception(kTag, worker::param_failure_log(step, {mac, s.key, s.value}, failure));
  // Each failure overwrites s.text, so a later step's failure replaces an earlier "OK" and the
  // last failure is the one answered.
  s.text = worker::param_failure_answer(step, failure);
}

// The table is written and the answer set to "OK" before the sensor is contacted; a context that
// is not initialised stops there with the table changed.
glue::Coro set_notify(std::shared_ptr<Setting> held) {
  Setting& s = *held;
  const std::string target(worker::notify_target(s.key));
  const py::object table = glue::get_attribute(s.context, "notify_map");
  const bool new_emg = glue::truth(glue::get_attribute(s.context, "isNewEMG"));
  worker::SwitchTable switches = switches_of(table);
  // switch_writes may change keys besides the target, and each is written back as text.
  for (const worker::SwitchWrite& write : worker::switch_writes(switches, new_emg, target, s.value)) {
    table[py::str(write.key)] = py::str(write.value);
  }
  s.text = "OK";
  if (!context_initialised(s.context)) co_return py::none();
  // Rebuilds the notify flag from the updated table before any subscription reads it.
  glue::call_method(s.context, "_buildNotifyDataFlag");
  const NotifyFollowUp follow_up = worker::notify_follow_up(new_emg, target, s.was_streaming, chip_is_tav(s.context));
  if (follow_up == NotifyFollowUp::FunctionSwitch) {
    try {
      const bool emg_on = entry_text(table, worker::kEmgKey) == "ON";
      const int value = core::data_context::emg_function_switch(emg_on, entry_text(table, worker::kGestureKey) == "ON");
      // The value is derived from the EMG and gesture entries as they stand after the writes.
      co_await glue::call_method(zentor_of(s), "set_function_switch", value);
      // Waits kFunctionSwitchPause after the switch before the next step talks to the sensor.
      co_await glue::call(host().sleep, worker::kFunctionSwitchPause);
    } catch (py::error_already_set& error) {
      // The failure is recorded, but the subscription below still runs.
      step_failed(s, ParamStep::FunctionSwitch, error);
    }
  }
  // The chip is asked for again only by a follow-up that may subscribe at the end.
  const bool may_resubscribe = follow_up == NotifyFollowUp::FunctionSwitch || follow_up == NotifyFollowUp::Restart;
  const worker::SwitchCarry carry = worker::switch_carry(follow_up, may_resubscribe && chip_is_tav(s.context));
  if (carry.subscribe_now) {
    try {
      co_await subscribe(s);
    } catch (py::error_already_set& error) {
      step_failed(s, ParamStep::Subscription, error);
    }
  }
  // Combined with OR so that a flag set by an earlier step is never cleared here.
  s.restart = s.restart || carry.restart;
  s.resubscribe = s.resubscribe || carry.resubscribe;
  co_return py::none();
}

glue::Coro set_filter(std::shared_ptr<Setting> held) {
  Setting& s = *held;
  try {
    // The answer is whatever setFilter returns, turned to text.
    const py::object answered = co_await glue::call_method(s.context, "setFilter", s.key, s.value);
    s.text = py::str(answered).cast<std::string>();
    // A restart is asked for only when the answer is exactly "OK" and the stream is transferring
    // now.
    if (s.text == "OK" && context_initialised(s.context) &&
        glue::truth(glue::get_attribute(s.context, "isDataTransfering"))) {
      s.restart = true;
    }
  } catch (py::error_already_set& error) {
    step_failed(s, ParamStep::Filter, error);
  }
  co_return py::none();
}

// Runs without awaiting, so do_set_param calls it directly.
void set_log_path(Setting& s) {
  try {
    const py::object ketril = host().ketril;
    py::object path = py::str(s.value);
    // Off logs nowhere (""), Default asks ketril for its default path, and Given uses the value as
    // it stands.
    switch (worker::path_choice(s.value)) {
      case PathChoice::Off: path = py::str(""); break;
      case PathChoice::Default: path = glue::call(ketril.attr("get_default_log_path")); break;
      case PathChoice::Given: break;
    }
    glue::call(ketril.attr("set_log_path"), path);
    s.text = "OK";
  } catch (py::error_already_set& error) {
    step_failed(s, ParamStep::LogPath, error);
  }
}

glue::Coro set_data_log(std::shared_ptr<Setting> held) {
  Setting& s = *held;
  try {
    const py::object ketril = host().ketril;
    const PathChoice choice = worker::path_choice(s.value);
    // Data logging is switched before setDebugCSV runs, so when that call raises the switch stays
    // as set here.
    glue::call(ketril.attr("set_data_log_enabled"), py::bool_(choice != PathChoice::Off));
    // Off gives "", and Given keeps the value; Default then replaces it with ketril's default
    // path.
    py::object path = py::str(choice == PathChoice::Off ? std::string() : s.value);
    if (choice == PathChoice::Default) path = glue::call(ketril.attr("get_default_data_log_path"));
    co_await glue::call_method(s.context, "setDebugCSV", path);
    s.text = "OK";
  } catch (py::error_already_set& error) {
    step_failed(s, ParamStep::DataLog, error);
  }
  co_return py::none();
}

glue::Coro set_device_mode(std::shared_ptr<Setting> held, SetBlock block) {
  Setting& s = *held;
  try {
    // A sensor missing from _zentors raises KeyError, which the catch below answers as a Mode or
    // AppControl failure.
    const py::object zentor = map_get(map_of(s.self, "_zentors"), s.mac);
    if (zentor.is_none()) glue::raise_error(PyExc_KeyError, s.mac);
    py::object accepted;
    if (block == SetBlock::Mode) {
      accepted = co_await set_mode(zentor, py::int_(worker::kAppRemoteMode));
    } else {
      const auto flags = *worker::app_control_flags(s.value);
      accepted = co_await set_app_control(zentor, py::bool_(flags[0]), py::bool_(flags[1]), py::bool_(flags[2]));
    }
    // The answer depends only on whether the sensor's reply is truthy.
    s.text = worker::device_setting_answer(glue::truth(accepted));
  } catch (py::error_already_set& error) {
    step_failed(s, block == SetBlock::Mode ? ParamStep::Mode : ParamStep::AppControl, error);
  }
  co_return py::none();
}

// A running stream's stop, subscription and start are the context's, under its stream hold. Their failure leaves
// the stream running as it was (the sensor refused the stop) or ended, which the answer then reports as a stop's
// does, so that the application closes the stream it has.
glue::Coro restart_stream(std::shared_ptr<Setting> held) {
  Setting& s = *held;
  try {
    // Resubscribing happens only on the chip that chip_is_tav reports, asked again after the
    // earlier steps.
    const bool resubscribe = s.resubscribe && chip_is_tav(s.context);
    const std::vector<StreamStep> steps = worker::restart_steps(s.was_streaming, resubscribe);
    // A plan that begins with Stop is handed whole to restart_with_switches; any other non-empty
    // plan only subscribes, and an empty plan does nothing.
    if (!steps.empty() && steps.front() == StreamStep::Stop) {
      co_await restart_with_switches(s.context, resubscribe);
    } else if (!steps.empty()) {
      co_await subscribe(s);
    }
  } catch (py::error_already_set& error) {
    step_failed(s, ParamStep::RestartStream, error);
    // If the sensor refused the stop the stream is still transferring, so this stays false and the
    // answer is a plain one.
    s.stream_ended = s.was_streaming && !glue::truth(glue::get_attribute(s.context, "isDataTransfering"));
  }
  co_return py::none();
}

// The answer; one whose restart ended the stream gives it as a stop's answer does: its tag and the records it sent.
void answer_setting(const Setting& s) {
  // An ended stream whose tally has no tag falls back to the plain answer.
  if (s.stream_ended) {
    const worker::StreamTally::Sent sent = sensor_book(s.self).stream_tally(text_of(s.mac))->sent();
    if (sent.tag) {
      return answer_ended_stream(*worker_outbound(s.self), s.command, worker::parameter_succeeds(s.text),
                                 py::str(s.text), sent);
    }
  }
  answer_text(s.self, s.command, s.text);
}

// The order is: context check, a snapshot of streaming, the one step chosen by the key, the
// restart if any step asked for it, then exactly one answer.
glue::Coro do_set_param(py::object self, py::object command) {
  const py::object mac = required(command, "device_mac");
  const std::optional<std::string> key = text_or_none(field_or(command, "key", py::str("")));
  const std::optional<std::string> value = text_or_none(field_or(command, "value", py::str("")));
  const py::object context = ready_context(self, command, mac);
  if (context.is_none()) co_return py::none();
  const auto held =
      std::make_shared<Setting>(Setting{self, command, mac, context, key.value_or(""), value.value_or("")});
  Setting& s = *held;
  s.was_streaming = glue::truth(glue::get_attribute(context, "isDataTransfering"));
  // A missing or non-text key or value makes the command unsupported.
  const SetBlock block = key && value ? worker::set_block(*key) : SetBlock::Unsupported;
  // A rejected value skips every step, so no restart flag is set and the answer stays
  // kNotSupported.
  if (worker::value_accepted(block, s.value)) {
    switch (block) {
      case SetBlock::Notify: co_await set_notify(held); break;
      case SetBlock::Filter: co_await set_filter(held); break;
      case SetBlock::LogPath: set_log_path(s); break;
      case SetBlock::DataLogPath: co_await set_data_log(held); break;
      case SetBlock::Mode:
      case SetBlock::AppControl: co_await set_device_mode(held, block); break;
      case SetBlock::Unsupported: break;
    }
  }
  // Runs once, after the step, however many flags the step set.
  if (s.restart || s.resubscribe) co_await restart_stream(held);
  answer_setting(s);
  co_return py::none();
}

// The method names come from the command kinds, so the handler table and the module methods share
// them.
constexpr const char* kGetName = worker::kHandlerName<worker::CommandKind::GetParam>;
constexpr const char* kSetName = worker::kHandlerName<worker::CommandKind::SetParam>;

}  // namespace

// The handler table and add_parameter_commands wrap the same coroutines under the same names.
const CommandHandler get_param_handler = &call_command_method<kGetName, do_get_param>;
const CommandHandler set_param_handler = &call_command_method<kSetName, do_set_param>;
void add_parameter_commands(Methods& methods, py::module_& module) {
  add_command_method<kGetName, do_get_param>(
      methods, module, "Reads cmd's parameter \"key\" of an initialised sensor; \"Error: ...\" answers fail.");
  add_command_method<kSetName, do_set_param>(
      methods, module,
      "Sets cmd's parameter \"key\" to \"value\" and carries a changed switch to the sensor; \"Error: ...\" "
      "answers fail, \"ERROR: ...\" answers of a later step succeed. A failed restart of the stream leaves it "
      "running as it was when the sensor refused the stop, else ended: the answer then gives its \"stream\" and "
      "\"records\" as a stop's does.");
}

}  // namespace sensor::tarnik
