// get_param and set_param: a sensor's notification switches, filters, the
// worker's log file and data log, and two device-mode keys. A changed switch
// reaches the sensor within the same command: the function switch, the
// subscription, or a stop and start of a running stream.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/data_context/data_templates.hpp"
#include "core/worker/device_rules.hpp"
#include "device_calls.hpp"
#include "device_commands.hpp"
#include "host.hpp"
#include "methods.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/sdk_log.hpp"
#include "steps.hpp"
#include "worker_access.hpp"

namespace sensor::tarnik {

namespace {

namespace worker = core::worker;
using worker::NotifyFollowUp;
using worker::ReadKind;
using worker::SetBlock;

std::optional<std::string> text_or_none(const py::object& value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  return value.cast<std::string>();
}

std::string entry_text(const py::object& table, std::string_view key) {
  return text_or_none(map_get(table, py::str(key.data(), key.size()))).value_or("");
}

std::string listing_of(const py::object& table) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (PyDict_Check(table.ptr())) {
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(table)) {
      entries.emplace_back(py::str(key).cast<std::string>(), py::str(value).cast<std::string>());
    }
  }
  return worker::listing(std::move(entries));
}

std::string imu_entry(const py::object& table) {
  std::array<std::string, 4> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) texts[i] = entry_text(table, worker::kImuKeys[i]);
  return std::string(worker::imu_summary({texts[0], texts[1], texts[2], texts[3]}));
}

bool chip_is_tav(const py::object& context) {
  const py::object chip = glue::call_method(context, "getChipType");
  return glue::host_int64(glue::get_attribute(chip, "value"), "chip type") == 0;
}

void answer_text(py::handle self, py::handle command, const std::string& text) {
  answer(*worker_outbound(self), command, worker::parameter_succeeds(text), py::str(text));
}

// The context when the sensor is connected and initialised; else the answer has been given.
py::object ready_context(py::handle self, py::handle command, const py::object& mac) {
  const py::object context = map_get(map_of(self, "_data_ctxs"), mac);
  if (context.is_none()) {
    answer_text(self, command, std::string(worker::kPleaseConnect));
    return py::none();
  }
  if (!context_initialised(context)) {
    answer_text(self, command, std::string(worker::kNotInitialized));
    return py::none();
  }
  return context;
}

glue::Coro do_get_param(py::object self, py::object command) {
  const py::object mac = required(command, "device_mac");
  const std::optional<std::string> key = text_or_none(field_or(command, "key", py::str("")));
  const py::object context = ready_context(self, command, mac);
  if (context.is_none()) co_return py::none();
  const py::object table = glue::get_attribute(context, "notify_map");
  const bool in_table = key && !map_get(table, py::str(*key)).is_none();
  py::object result = py::str(worker::kNotSupported.data());
  switch (key ? worker::read_kind(*key, in_table) : ReadKind::Unsupported) {
    case ReadKind::FilterListing: result = py::str(listing_of(glue::get_attribute(context, "filter_map"))); break;
    case ReadKind::NotifyListing: result = py::str(listing_of(table)); break;
    case ReadKind::Imu: result = py::str(imu_entry(table)); break;
    case ReadKind::NotifyEntry: result = map_get(table, py::str(*key)); break;
    case ReadKind::LogPath: {
      const py::object path = glue::call(host().ketril.attr("get_log_path"));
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
  answer(*worker_outbound(self), command, !text || worker::parameter_succeeds(*text), result);
  co_return py::none();
}

// ------------------------------------------------------------------ set_param

// One set_param's working state.
struct Setting {
  py::object self, command, mac, context;
  std::string key, value;
  std::string text = std::string(worker::kNotSupported);
  bool was_streaming = false;
  bool restart = false;
  bool resubscribe = false;
};

std::string failure_of(const py::error_already_set& error) { return failure_text(error).cast<std::string>(); }

py::object zentor_of(const Setting& s) { return glue::get_attribute(s.context, "zentor"); }

py::object subscribe(const Setting& s) {
  return glue::call_method(zentor_of(s), "set_subscription", glue::get_attribute(s.context, "notifyDataFlag"));
}

glue::Coro set_notify(std::shared_ptr<Setting> held) {
  Setting& s = *held;
  const std::string target(worker::notify_target(s.key));
  const py::object table = glue::get_attribute(s.context, "notify_map");
  const py::str on_off(s.value);
  if (target == worker::kImuKey) {
    for (std::string_view key : worker::kImuKeys) table[py::str(key.data(), key.size())] = on_off;
  }
  const bool new_emg = glue::truth(glue::get_attribute(s.context, "isNewEMG"));
  if (const auto change = worker::emg_gesture_change(new_emg, target, s.value, entry_text(table, worker::kEmgKey),
                                                     entry_text(table, worker::kGestureKey))) {
    table[py::str(change->key.data(), change->key.size())] = py::str(change->value.data(), change->value.size());
  }
  table[py::str(target)] = on_off;
  s.text = "OK";
  for (std::string_view key : worker::kImuKeys) {
    if (target == key) table[py::str(worker::kImuKey.data(), worker::kImuKey.size())] = py::str(imu_entry(table));
  }
  if (!context_initialised(s.context)) co_return py::none();
  glue::call_method(s.context, "_buildNotifyDataFlag");
  const std::string name = py::str(s.mac).cast<std::string>();
  switch (worker::notify_follow_up(new_emg, target, s.was_streaming, chip_is_tav(s.context))) {
    case NotifyFollowUp::FunctionSwitch:
      try {
        const bool emg_on = entry_text(table, worker::kEmgKey) == "ON";
        const int value =
            core::data_context::emg_function_switch(emg_on, entry_text(table, worker::kGestureKey) == "ON");
        co_await glue::call_method(zentor_of(s), "set_function_switch", value);
        co_await glue::call(host().sleep, worker::kFunctionSwitchPause);
      } catch (py::error_already_set& error) {
        if (!is_exception(error)) throw;
        sdklog::exception(kTag, "_do_set_param set_function_switch failed: " + name);
        s.text = "ERROR: set_function_switch fail: " + failure_of(error);
      }
      if (chip_is_tav(s.context)) s.resubscribe = true;
      break;
    case NotifyFollowUp::Restart:
      s.restart = true;
      s.resubscribe = chip_is_tav(s.context);
      break;
    case NotifyFollowUp::SubscribeNow: try { co_await subscribe(s);
      } catch (py::error_already_set& error) {
        if (!is_exception(error)) throw;
        sdklog::exception(kTag, "_do_set_param set_subscription failed: " + name);
        s.text = "ERROR: set_subscription fail: " + failure_of(error);
      }
      break;
    case NotifyFollowUp::Nothing: break;
  }
  co_return py::none();
}

glue::Coro set_filter(std::shared_ptr<Setting> held) {
  Setting& s = *held;
  try {
    const py::object answered = co_await glue::call_method(s.context, "setFilter", s.key, s.value);
    s.text = py::str(answered).cast<std::string>();
    if (s.text == "OK" && context_initialised(s.context) &&
        glue::truth(glue::get_attribute(s.context, "isDataTransfering"))) {
      s.restart = true;
    }
  } catch (py::error_already_set& error) {
    if (!is_exception(error)) throw;
    sdklog::exception(
        kTag, "_do_set_param setFilter failed: " + py::str(s.mac).cast<std::string>() + " " + s.key + "=" + s.value);
    s.text = "ERROR: " + failure_of(error);
  }
  co_return py::none();
}

bool switched_off(const std::string& value) { return value == "False" || value.empty(); }

void set_log_path(Setting& s) {
  try {
    const py::object ketril = host().ketril;
    py::object path = py::str(s.value);
    if (switched_off(s.value)) {
      path = py::str("");
    } else if (s.value == "True") {
      path = glue::call(ketril.attr("get_default_log_path"));
    }
    glue::call(ketril.attr("set_log_path"), path);
    s.text = "OK";
  } catch (py::error_already_set& error) {
    if (!is_exception(error)) throw;
    sdklog::exception(kTag, "_do_set_param DEBUG_LOG_PATH failed: " + failure_of(error));
    s.text = "ERROR: " + failure_of(error);
  }
}

glue::Coro set_data_log(std::shared_ptr<Setting> held) {
  Setting& s = *held;
  try {
    const py::object ketril = host().ketril;
    const bool on = !switched_off(s.value);
    glue::call(ketril.attr("set_data_log_enabled"), py::bool_(on));
    py::object path = py::str(on ? s.value : std::string());
    if (s.value == "True") path = glue::call(ketril.attr("get_default_data_log_path"));
    co_await glue::call_method(s.context, "setDebugCSV", path);
    s.text = "OK";
  } catch (py::error_already_set& error) {
    if (!is_exception(error)) throw;
    sdklog::exception(kTag,
                      "_do_set_param setDebugCSV failed: " + py::str(s.mac).cast<std::string>() + " path=" + s.value);
    s.text = "ERROR: " + failure_of(error);
  }
  co_return py::none();
}

glue::Coro set_device_mode(std::shared_ptr<Setting> held, SetBlock block) {
  Setting& s = *held;
  const std::string name = py::str(s.mac).cast<std::string>();
  try {
    const py::object zentor = map_get(map_of(s.self, "_zentors"), s.mac);
    if (zentor.is_none()) glue::raise_error(PyExc_KeyError, s.mac);
    py::object accepted;
    if (block == SetBlock::Mode) {
      accepted = co_await set_mode(zentor, py::int_(worker::kAppRemoteMode));
    } else {
      const auto flags = *worker::app_control_flags(s.value);
      accepted = co_await set_app_control(zentor, py::bool_(flags[0]), py::bool_(flags[1]), py::bool_(flags[2]));
    }
    s.text = worker::device_setting_answer(glue::truth(accepted));
  } catch (py::error_already_set& error) {
    if (!is_exception(error)) throw;
    sdklog::exception(kTag, block == SetBlock::Mode
                                ? "_do_set_param KORDIL_SET_MODE failed: " + name
                                : "_do_set_param KORDIL_APP_CONTROL failed: " + name + " " + s.value);
    s.text = "ERROR: " + failure_of(error);
  }
  co_return py::none();
}

// Stop, the subscription again, start: the first failure ends it, and what it stopped stays stopped.
glue::Coro restart_stream(std::shared_ptr<Setting> held) {
  Setting& s = *held;
  try {
    if (s.was_streaming) co_await turn_stream(s.context, false);
    if (s.resubscribe && chip_is_tav(s.context)) co_await subscribe(s);
    if (s.was_streaming) co_await turn_stream(s.context, true);
  } catch (py::error_already_set& error) {
    if (!is_exception(error)) throw;
    sdklog::exception(kTag, "_do_set_param restart stream failed: " + py::str(s.mac).cast<std::string>());
    s.text = "ERROR: restart stream fail: " + failure_of(error);
  }
  co_return py::none();
}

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
  const SetBlock block = key && value ? worker::set_block(*key) : SetBlock::Unsupported;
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
  if (s.restart || s.resubscribe) co_await restart_stream(held);
  answer_text(self, command, s.text);
  co_return py::none();
}

constexpr char kGetName[] = "_do_get_param";
constexpr char kSetName[] = "_do_set_param";

}  // namespace

const CommandHandler get_param_handler = &call_command_method<kGetName, do_get_param>;
const CommandHandler set_param_handler = &call_command_method<kSetName, do_set_param>;
void add_parameter_commands(Methods& methods, py::module_& module) {
  add_command_method<kGetName, do_get_param>(
      methods, module, "Reads cmd's parameter \"key\" of an initialised sensor; \"Error: ...\" answers fail.");
  add_command_method<kSetName, do_set_param>(
      methods, module,
      "Sets cmd's parameter \"key\" to \"value\" and carries a changed switch to the sensor; \"Error: ...\" "
      "answers fail, \"ERROR: ...\" answers of a later step succeed.");
}

}  // namespace sensor::tarnik
