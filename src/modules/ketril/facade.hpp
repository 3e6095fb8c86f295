// The state of the logging facade `Ketril`: one instance per process, made when
// sensor.ketril loads and never freed (it holds Python objects that must not be
// released after the interpreter has finalised). Every operation runs with the
// GIL held, which serialises access to it.
#pragma once

#include "record_queue.hpp"

#include "pyglue/declaration.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace sensor::ketril {

namespace py = pybind11;

inline constexpr long kDataLogLevel = 15;
inline constexpr std::size_t kLogQueueMaxsize = 10000;
inline constexpr std::size_t kStartupBufferCapacity = kLogQueueMaxsize;

// One log channel: the main one ("sensor_sdk") or the controller's.
struct Channel {
  // Fixed at load.
  const char* writer_thread_name;
  const char* overflow_notice;
  const char* open_failure;  // the failure warning's text before "<path>: <error>"
  py::object logger;
  py::object queue_object;  // the _RecordQueue
  std::shared_ptr<RecordQueue> queue;
  py::object startup_handler;
  // Changed by the file operations; None when absent.
  py::object file_handler = py::none();
  py::object listener = py::none();       // the _RecordWriter
  py::object queue_handler = py::none();  // the _RecordQueueHandler attached to logger
  bool startup_replayed = false;
};

struct Facade {
  py::module_ module;
  py::object module_dict;
  py::object ketril;  // the class
  py::object logging;
  py::object startup_buffer_handler_type;
  py::object record_queue_handler_type;
  py::object log_file_handler_type;
  py::object record_writer_type;
  py::object file_lock;  // a threading.RLock around the file operations
  py::object log_path = py::none();
  py::list held_for_fork;  // the file handlers' locks that the forking thread holds across fork()
  Channel main;
  Channel controller;
};

// The GIL is held; valid once the module has loaded.
Facade& facade();
void create_facade(py::module_& module);

// Adds the operation of a declared function (glue::declare_function) to the
// Ketril class: a builtin that pickles by reference.
void add_operation(const PyMethodDef& row);

// A class attribute of Ketril whose value is read from the facade's state at each access.
void add_state_member(const char* name, py::object (*read)());

}  // namespace sensor::ketril
