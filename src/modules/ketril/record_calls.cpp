#include "record_calls.hpp"

#include "facade.hpp"
#include "handler_types.hpp"

#include "pyglue/exit_safe.hpp"
#include "pyglue/imported.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::ketril {

namespace {

using sdklog::Record;

// The host's logging levels.
constexpr long kDebugLevel = 10;
constexpr long kInfoLevel = 20;
constexpr long kWarningLevel = 30;
constexpr long kErrorLevel = 40;

void require_text(py::handle value, const char* name) {
  if (!PyUnicode_CheckExact(value.ptr())) glue::raise_incorrect_type(name, "str", value);
}

constinit glue::Imported g_environ{"os", "environ"};

// Made at their first use, under the GIL; they live as long as the process.
PyObject* g_log_name = nullptr;
PyObject* g_exc_info = nullptr;
PyObject* g_extra = nullptr;
PyObject* g_data_level_name = nullptr;

PyObject* interned(const char* text) {
  PyObject* name = PyUnicode_InternFromString(text);
  if (name == nullptr) throw py::error_already_set();
  return name;
}

// logger.log(level, text[, <keyword>=value]): the logger finds the caller,
// makes the record and hands it to its handlers and its ancestors'. `keyword`
// is a tuple of the one keyword's name.
void log(py::handle logger, PyObject* level, PyObject* text, PyObject* keyword = nullptr, PyObject* value = nullptr) {
  if (g_log_name == nullptr) g_log_name = interned("log");
  PyObject* arguments[] = {logger.ptr(), level, text, value};
  // The handlers are the application's: a record made on a daemon thread at exit may never return.
  PyObject* result = glue::vectorcall_method_parking(g_log_name, arguments, 3, value != nullptr ? keyword : nullptr);
  if (result == nullptr) throw py::error_already_set();
  Py_DECREF(result);
}

void log_at(py::handle logger, long level, PyObject* text) {
  py::int_ number(level);
  log(logger, number.ptr(), text);
}

void log_exception(py::handle logger, PyObject* text, PyObject* exception) {
  if (g_exc_info == nullptr) g_exc_info = py::make_tuple("exc_info").release().ptr();
  py::int_ number(kErrorLevel);
  log(logger, number.ptr(), text, g_exc_info, exception);
}

// The record of a line already on stderr, marked so that the startup buffer
// hands it to no last resort. A logger without handlers would hand it only to
// the host's last resort, which writes to stderr: it is not made then.
void log_notice(py::handle logger, PyObject* text) {
  if (!glue::truth(glue::call_method(logger, "hasHandlers"))) return;
  if (g_extra == nullptr) g_extra = py::make_tuple("extra").release().ptr();
  py::dict extra;
  extra[kSaidOnStderr] = true;
  py::int_ number(kWarningLevel);
  log(logger, number.ptr(), text, g_extra, extra.ptr());
}

// The module's DATA_LOG_LEVEL as it stands now.
py::object current_data_level() {
  if (g_data_level_name == nullptr) g_data_level_name = interned("DATA_LOG_LEVEL");
  PyObject* level = PyDict_GetItemWithError(facade().module_dict.ptr(), g_data_level_name);
  if (level == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    glue::raise_error(PyExc_NameError, "name 'DATA_LOG_LEVEL' is not defined");
  }
  return py::reinterpret_borrow<py::object>(level);
}

template <Record record>
py::object record_call(glue::Arguments<2> arguments) {
  const auto [tag, msg] = arguments;
  require_text(tag, "tag");
  if (msg) require_text(msg, "msg");  // absent only for exception(), where it is ""
  if constexpr (record == Record::Debug) {
    if (!sdklog::debug_enabled()) return py::none();
  }
  if constexpr (record == Record::Data) {
    if (!sdklog::data_enabled()) return py::none();
  }
  PyObject* text =
      msg ? PyUnicode_FromFormat("[%U] %U", tag.ptr(), msg.ptr()) : PyUnicode_FromFormat("[%U] ", tag.ptr());
  if (text == nullptr) throw py::error_already_set();
  auto owned_text = py::reinterpret_steal<py::object>(text);
  py::object handled;
  if constexpr (record == Record::Exception) {
    handled = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    if (handled.is_none()) handled = py::object();
  }
  make_record(record, text, handled.ptr());
  return py::none();
}

py::object set_debug_enabled(glue::Arguments<1> arguments) {
  const auto [enabled] = arguments;
  sdklog::set_debug_enabled(glue::truth(enabled));
  return py::none();
}

py::object is_debug_enabled() { return py::bool_(sdklog::debug_enabled()); }

py::object set_data_log_enabled(glue::Arguments<1> arguments) {
  const auto [enabled] = arguments;
  sdklog::set_data_enabled(glue::truth(enabled));
  // Through os.environ, so that it and the process environment that children inherit agree.
  glue::call_method(g_environ.get(), "__setitem__", "SENSORSKD_DATA_LOG_ENABLED", sdklog::data_enabled() ? "1" : "0");
  return py::none();
}

py::object is_data_log_enabled() { return py::bool_(sdklog::data_enabled()); }

}  // namespace

void make_record(Record record, PyObject* text, PyObject* exception) {
  Facade& state = facade();
  switch (record) {
    case Record::Debug: return log_at(state.main.logger, kDebugLevel, text);
    case Record::Data: return log(state.main.logger, current_data_level().ptr(), text);
    case Record::Info: return log_at(state.main.logger, kInfoLevel, text);
    case Record::Warning: return log_at(state.main.logger, kWarningLevel, text);
    case Record::Error: return log_at(state.main.logger, kErrorLevel, text);
    case Record::Exception: return log_exception(state.main.logger, text, exception);
    case Record::Controller: return log_at(state.controller.logger, kInfoLevel, text);
    case Record::Notice: return log_notice(state.main.logger, text);
  }
}

void add_switches() {
  add_operation(glue::declare_function<&set_debug_enabled>("set_debug_enabled", {"enabled"},
                                                           "Turns the debug records of d() on or off."));
  add_operation(glue::declare_function<&is_debug_enabled>("is_debug_enabled", "Whether d() makes records."));
  add_operation(glue::declare_function<&set_data_log_enabled>(
      "set_data_log_enabled", {"enabled"},
      "Turns the DATA records of data() on or off and sets SENSORSKD_DATA_LOG_ENABLED to \"1\" or \"0\" for child "
      "processes."));
  add_operation(glue::declare_function<&is_data_log_enabled>("is_data_log_enabled", "Whether data() makes records."));
}

void add_record_calls() {
  add_operation(glue::declare_function<&record_call<Record::Controller>>(
      "controller", {"tag", "msg"}, "INFO record \"[tag] msg\" on the controller channel."));
  add_operation(glue::declare_function<&record_call<Record::Debug>>(
      "d", {"tag", "msg"}, "DEBUG record \"[tag] msg\", while debug records are on."));
  add_operation(glue::declare_function<&record_call<Record::Data>>(
      "data", {"tag", "msg"}, "DATA record \"[tag] msg\", while DATA records are on."));
  add_operation(glue::declare_function<&record_call<Record::Info>>("i", {"tag", "msg"}, "INFO record \"[tag] msg\"."));
  add_operation(
      glue::declare_function<&record_call<Record::Warning>>("w", {"tag", "msg"}, "WARNING record \"[tag] msg\"."));
  add_operation(
      glue::declare_function<&record_call<Record::Error>>("e", {"tag", "msg"}, "ERROR record \"[tag] msg\"."));
  add_operation(glue::declare_function<&record_call<Record::Exception>>(
      "exception", {"tag", "msg=''"}, "ERROR record \"[tag] msg\" with the exception being handled attached."));
}

}  // namespace sensor::ketril
