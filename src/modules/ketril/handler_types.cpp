#include "handler_types.hpp"

#include "record_queue.hpp"

#include "pyglue/arguments.hpp"

namespace sensor::ketril {

namespace {

// A subclass of logging.Handler, named as the module shows it. Its __init__
// is a cpp_function named "init": pybind11 takes one named "__init__" for the
// constructor of its own classes.
py::object handler_subclass(py::module_& module, py::handle base, const char* name, const char* doc) {
  py::dict namespace_;
  namespace_["__module__"] = module.attr("__name__");
  namespace_["__doc__"] = doc;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type(name, py::make_tuple(base), namespace_);
}

}  // namespace

py::object make_startup_buffer_handler_type(py::module_& module, py::handle logging) {
  py::object cls = handler_subclass(module, logging.attr("Handler"), "_StartupBufferHandler",
                                    "Keeps the records of a logger in memory until its first log file opens.");
  py::object handler_init = logging.attr("Handler").attr("__init__");
  py::object deque = py::module_::import("collections").attr("deque");
  cls.attr("__init__") = py::cpp_function(
      [handler_init, deque](py::handle self, py::handle capacity) {
        py::int_ bound = glue::host_int(capacity, "capacity");
        handler_init(self);
        self.attr("buffer") = deque(py::arg("maxlen") = bound);
        self.attr("active") = true;
      },
      py::name("init"), py::is_method(cls), py::arg("capacity"));
  cls.attr("emit") = py::cpp_function(
      [](py::handle self, py::handle record) {
        py::object active = self.attr("active");
        const int truth = PyObject_IsTrue(active.ptr());
        if (truth < 0) throw py::error_already_set();
        if (truth == 1) self.attr("buffer").attr("append")(record);
      },
      py::name("emit"), py::is_method(cls), py::arg("record"));
  return cls;
}

py::object make_record_queue_handler_type(py::module_& module, py::handle logging) {
  py::object cls = handler_subclass(module, logging.attr("Handler"), "_RecordQueueHandler",
                                    "Puts each record on a bounded queue without waiting; drops it when the queue is "
                                    "full.");
  py::object handler_init = logging.attr("Handler").attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [handler_init](py::handle self, py::handle queue) {
        py::cast<RecordQueue&>(queue);  // refuses anything else
        handler_init(self);
        self.attr("queue") = queue;
      },
      py::name("init"), py::is_method(cls), py::arg("queue"));
  // Kept unformatted: the writer's file handler formats it.
  cls.attr("emit") = py::cpp_function(
      [](py::handle self, py::handle record) { py::cast<RecordQueue&>(self.attr("queue")).offer(record); },
      py::name("emit"), py::is_method(cls), py::arg("record"));
  return cls;
}

py::object make_log_file_handler_type(py::module_& module, py::handle logging) {
  py::object base = logging.attr("FileHandler");
  py::object cls = handler_subclass(module, base, "_LogFileHandler",
                                    "A channel's log file. Its writer flushes once per batch of records instead of "
                                    "once per record.");
  cls.attr("flush_deferred") = false;
  py::object base_flush = base.attr("flush");
  cls.attr("flush") = py::cpp_function(
      [base_flush](py::handle self) {
        if (!self.attr("flush_deferred").cast<bool>()) base_flush(self);
      },
      py::name("flush"), py::is_method(cls));
  return cls;
}

py::object make_log_formatter_type(py::module_& module, py::handle logging) {
  py::object base = logging.attr("Formatter");
  py::object cls = handler_subclass(module, base, "_LogFormatter",
                                    "A logging.Formatter that formats the time stamp once per second: the log "
                                    "formats show no fractions of a second.");
  cls.attr("_stamp_second") = py::none();
  cls.attr("_stamp_text") = py::none();
  py::object base_format_time = base.attr("formatTime");
  cls.attr("formatTime") = py::cpp_function(
      [base_format_time](py::handle self, py::handle record, py::handle datefmt) -> py::object {
        // Without a date format the stamp shows milliseconds: nothing to share within a second.
        const bool cacheable = !datefmt.is_none() && datefmt.is(self.attr("datefmt"));
        py::object second = py::int_(record.attr("created"));
        if (cacheable && second.equal(self.attr("_stamp_second"))) {
          return self.attr("_stamp_text");
        }
        py::object text = base_format_time(self, record, datefmt);
        if (cacheable) {
          self.attr("_stamp_second") = second;
          self.attr("_stamp_text") = text;
        }
        return text;
      },
      py::name("formatTime"), py::is_method(cls), py::arg("record"), py::arg("datefmt") = py::none());
  return cls;
}

}  // namespace sensor::ketril
