#include "handler_types.hpp"

#include "record_queue.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"

namespace sensor::ketril {

namespace {

// The host's functions that the classes build on; made at load and never freed
// (they must not be released after the interpreter has finalised).
struct HostParts {
  py::object handler_init;        // logging.Handler.__init__
  py::object file_handler_flush;  // logging.FileHandler.flush
  py::object format_time;         // logging.Formatter.formatTime
  py::object deque;               // collections.deque
  py::object logging;             // the logging module: lastResort and getLogger are read at each use
};

HostParts* g_host = nullptr;

// Adds a subclass of `base`, written in C++. No state of its own: the instances'
// __dict__, weak references and collection come from the host class.
void add_subclass(py::module_& module, PyType_Spec& spec, const char* name, py::handle base) {
  py::object cls = glue::add_type(module, spec, name, base);
  // Named as a class statement names its class: the host's messages say
  // '_LogFileHandler', not the dotted path.
  cls.attr("__name__") = name;
}

// --- _StartupBufferHandler -----------------------------------------------------

constexpr glue::Constructor<1> kStartupConstructor{
    "_StartupBufferHandler",
    {"capacity"},
    "Keeps the records of a logger in memory until its first log file opens. While last_resort is true, a record "
    "that no other handler takes goes on to logging.lastResort as well, as it would without this handler, unless "
    "the SDK wrote its line to stderr itself."};

int startup_buffer_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    const auto [capacity] = glue::bind_arguments<1>(kStartupConstructor.signature(), args, kwargs);
    const py::int_ bound = glue::host_int(capacity, "capacity");
    glue::call(g_host->handler_init, self);
    py::dict keywords;
    keywords["maxlen"] = bound;
    py::setattr(self, "buffer", glue::call_with_keywords(g_host->deque, py::tuple(), keywords));
    py::setattr(self, "active", py::bool_(true));
    py::setattr(self, "last_resort", py::bool_(true));
    return 0;
  });
}

// Whether a handler other than `self` takes records of the logger `name`: the
// search the host makes before it falls back to logging.lastResort.
bool other_handler_for(PyObject* self, py::handle name) {
  py::object logger = glue::call_method(g_host->logging, "getLogger", name);
  while (!logger.is_none()) {
    for (const py::handle handler : py::list(py::getattr(logger, "handlers"))) {
      if (handler.ptr() != self) return true;
    }
    if (!glue::truth(py::getattr(logger, "propagate"))) break;
    logger = py::getattr(logger, "parent");
  }
  return false;
}

// A library's records reach stderr through the host's last resort while the
// application configures no logging; being a handler, the buffer would hide
// them, so it hands them on as the host would have.
void hand_to_last_resort(PyObject* self, py::handle record) {
  if (py::hasattr(record, kSaidOnStderr)) return;
  const py::object resort = py::getattr(g_host->logging, "lastResort");
  if (resort.is_none()) return;
  const py::object level = py::getattr(record, "levelno");
  if (level < py::getattr(resort, "level")) return;
  if (other_handler_for(self, py::getattr(record, "name"))) return;
  glue::call_method(resort, "handle", record);
}

py::object startup_buffer_emit(PyObject* self, glue::Arguments<1> arguments) {
  const auto [record] = arguments;
  if (glue::truth(py::getattr(self, "active"))) glue::call_method(py::getattr(self, "buffer"), "append", record);
  if (glue::truth(py::getattr(self, "last_resort"))) hand_to_last_resort(self, record);
  return py::none();
}

PyMethodDef kStartupBufferMethods[] = {
    glue::declare_method<&startup_buffer_emit>("emit", {"record"}, "Keeps the record while active."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kStartupBufferSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(startup_buffer_init)},
    {Py_tp_methods, kStartupBufferMethods},
    {Py_tp_doc, const_cast<char*>(kStartupConstructor.type_doc())},
    {0, nullptr},
};

// Size, flags for the collector and dealloc are the host class's.
PyType_Spec kStartupBufferSpec = {"sensor.ketril._StartupBufferHandler", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                  kStartupBufferSlots};

// --- _RecordQueueHandler -------------------------------------------------------

constexpr glue::Constructor<1> kQueueHandlerConstructor{
    "_RecordQueueHandler",
    {"queue"},
    "Puts each record on a bounded queue without waiting; drops it when the queue is full."};

int record_queue_handler_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    const auto [queue] = glue::bind_arguments<1>(kQueueHandlerConstructor.signature(), args, kwargs);
    record_queue_of(queue, "queue");
    glue::call(g_host->handler_init, self);
    py::setattr(self, "queue", queue);
    return 0;
  });
}

// Kept unformatted: the writer's file handler formats it.
py::object record_queue_handler_emit(PyObject* self, glue::Arguments<1> arguments) {
  const auto [record] = arguments;
  record_queue_of(py::getattr(self, "queue"), "queue")->offer(record);
  return py::none();
}

PyMethodDef kRecordQueueHandlerMethods[] = {
    glue::declare_method<&record_queue_handler_emit>("emit", {"record"}, "Queues the record; drops it when full."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kRecordQueueHandlerSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(record_queue_handler_init)},
    {Py_tp_methods, kRecordQueueHandlerMethods},
    {Py_tp_doc, const_cast<char*>(kQueueHandlerConstructor.type_doc())},
    {0, nullptr},
};

PyType_Spec kRecordQueueHandlerSpec = {"sensor.ketril._RecordQueueHandler", 0, 0,
                                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kRecordQueueHandlerSlots};

// --- _LogFileHandler -----------------------------------------------------------

py::object log_file_flush(PyObject* self) {
  if (!glue::truth(py::getattr(self, "flush_deferred"))) glue::call(g_host->file_handler_flush, self);
  return py::none();
}

PyMethodDef kLogFileHandlerMethods[] = {
    glue::declare_method<&log_file_flush>("flush", "Flushes the file unless flush_deferred is set."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kLogFileHandlerSlots[] = {
    {Py_tp_methods, kLogFileHandlerMethods},
    {Py_tp_doc, const_cast<char*>("A channel's log file. Its writer flushes once per batch of records instead of "
                                  "once per record.")},
    {0, nullptr},
};

PyType_Spec kLogFileHandlerSpec = {"sensor.ketril._LogFileHandler", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                   kLogFileHandlerSlots};

// --- _LogFormatter -------------------------------------------------------------

py::object format_time(PyObject* self, glue::Arguments<2> arguments) {
  const auto [record, datefmt_argument] = arguments;
  const py::handle datefmt = datefmt_argument ? datefmt_argument : py::none();
  // Without a date format the stamp shows milliseconds: nothing to share within a second.
  const bool cacheable = !datefmt.is_none() && datefmt.is(py::getattr(self, "datefmt"));
  py::object second = py::int_(py::getattr(record, "created"));
  if (cacheable && second.equal(py::getattr(self, "_stamp_second"))) return py::getattr(self, "_stamp_text");
  py::object text = glue::call(g_host->format_time, self, record, datefmt);
  if (cacheable) {
    py::setattr(self, "_stamp_second", second);
    py::setattr(self, "_stamp_text", text);
  }
  return text;
}

PyMethodDef kLogFormatterMethods[] = {
    glue::declare_method<&format_time>("formatTime", {"record", "datefmt=None"},
                                       "logging.Formatter.formatTime, made once per second of record creation."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kLogFormatterSlots[] = {
    {Py_tp_methods, kLogFormatterMethods},
    {Py_tp_doc, const_cast<char*>("A logging.Formatter that formats the time stamp once per second: the log formats "
                                  "show no fractions of a second.")},
    {0, nullptr},
};

PyType_Spec kLogFormatterSpec = {"sensor.ketril._LogFormatter", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                                 kLogFormatterSlots};

}  // namespace

void add_handler_types(py::module_& module, py::handle logging) {
  py::object handler = logging.attr("Handler");
  py::object file_handler = logging.attr("FileHandler");
  py::object formatter = logging.attr("Formatter");
  g_host = new HostParts{handler.attr("__init__"), file_handler.attr("flush"), formatter.attr("formatTime"),
                         glue::import_module("collections").attr("deque"), py::reinterpret_borrow<py::object>(logging)};

  add_subclass(module, kStartupBufferSpec, "_StartupBufferHandler", handler);
  add_subclass(module, kRecordQueueHandlerSpec, "_RecordQueueHandler", handler);
  add_subclass(module, kLogFileHandlerSpec, "_LogFileHandler", file_handler);
  module.attr("_LogFileHandler").attr("flush_deferred") = false;
  add_subclass(module, kLogFormatterSpec, "_LogFormatter", formatter);
  module.attr("_LogFormatter").attr("_stamp_second") = py::none();
  module.attr("_LogFormatter").attr("_stamp_text") = py::none();
}

}  // namespace sensor::ketril
