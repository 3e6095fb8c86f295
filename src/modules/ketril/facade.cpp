#include "facade.hpp"

#include "record_writer.hpp"

#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/sdk_log.hpp"
#include "pyglue/sdk_log_facade.hpp"
#include "pyglue/stdlib_private.hpp"

#include <pthread.h>

#include <system_error>

namespace sensor::ketril {

namespace {

Facade* g_facade = nullptr;  // never freed, see facade.hpp

// How long a fork waits for a channel's writer to finish the write it is in.
constexpr double kForkWaitSeconds = 5.0;

// A class attribute read through a function: Ketril.<name> shows the state as it is now.
struct StateMember {
  py::object (*read)();
};

PyObject* g_state_member_type = nullptr;  // _StateMember, made once with the module

PyObject* read_state(PyObject* self, PyObject*, PyObject*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return glue::value_of<StateMember>(self).read().release().ptr(); });
}

PyMethodDef kStateMemberMethods[] = {
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kStateMemberSlots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(read_state)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<StateMember>)},
    {Py_tp_methods, kStateMemberMethods},
    {Py_tp_members, glue::native_members<StateMember>},
    {Py_tp_doc, const_cast<char*>("A class attribute of Ketril that shows the facade's state.")},
    {0, nullptr},
};

PyType_Spec kStateMemberSpec = {"sensor.ketril._StateMember", sizeof(glue::NativeObject<StateMember>), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                kStateMemberSlots};

// Only class-level state and operations, all added at load.
PyType_Slot kKetrilSlots[] = {
    {Py_tp_doc, const_cast<char*>("The SDK's logging facade: class-level only, never instantiated. Records go to the "
                                  "loggers \"sensor_sdk\" and \"sensor_sdk_controller\" as \"[tag] msg\".")},
    {0, nullptr},
};

PyType_Spec kKetrilSpec = {"sensor.ketril.Ketril", 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, kKetrilSlots};

void set_up_channel(Channel& channel, py::handle logging, const char* logger_name) {
  channel.logger = glue::call_method(logging, "getLogger", logger_name);
  glue::call_method(channel.logger, "setLevel", logging.attr("DEBUG"));
}

void set_up_queue(Channel& channel, py::handle queue_type, const char* logger_name) {
  channel.queue_object = glue::call(queue_type, kLogQueueMaxsize, logger_name);
  channel.queue = record_queue_of(channel.queue_object, "queue");
}

void attach_startup_buffer(Channel& channel) {
  channel.startup_handler = glue::call(facade().startup_buffer_handler_type, kStartupBufferCapacity);
  glue::call_method(channel.logger, "addHandler", channel.startup_handler);
}

// fork(): the child gets consistent queues and files and its own writer
// threads (the parent's do not exist there). A writer that is inside a write
// holds the file buffer's own lock, which would stay taken in the child; so the
// forking thread takes each file handler's lock (the writer holds it for every
// write) and flushes the file, which also keeps the child from writing the
// parent's buffered lines a second time.
void hold_files_for_fork() {
  Facade& state = facade();
  for (Channel* channel : {&state.main, &state.controller}) {
    py::object handler = channel->file_handler;
    if (handler.is_none()) continue;
    try {
      py::object lock = handler.attr("lock");
      // Waits with the GIL released; a writer stalled on a dead disk is not waited for beyond the bound.
      if (lock.is_none() || !glue::call_method(lock, "acquire", true, kForkWaitSeconds).cast<bool>()) continue;
      state.held_for_fork.append(lock);
      glue::call_method(state.logging.attr("StreamHandler"), "flush",
                        handler);  // not deferred, whatever the writer set
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("sensor.ketril before fork");
    }
  }
}

// The queues' locks are held across fork() by pthread_atfork handlers, which
// run inside fork() itself. The host's own before and after hooks run Python
// code in between, during which the host may end a daemon thread that forks
// while the interpreter exits: locks taken there would stay taken in the parent
// and hang its next log call.
void lock_queues_before_fork() {
  g_facade->main.queue->lock_for_fork();
  g_facade->controller.queue->lock_for_fork();
}

void unlock_queues_in_parent() {
  g_facade->controller.queue->unlock_in_parent();
  g_facade->main.queue->unlock_in_parent();
}

void reset_queue_locks_in_child() {
  g_facade->main.queue->reset_locks_in_child();
  g_facade->controller.queue->reset_locks_in_child();
}

void hold_for_fork() { hold_files_for_fork(); }

void release_in_parent() {
  Facade& state = facade();
  for (py::handle lock : state.held_for_fork) glue::call_method(lock, "release");
  glue::call_method(state.held_for_fork, "clear");
}

void restart_writers_in_child() {
  Facade& state = facade();
  glue::call_method(state.held_for_fork, "clear");  // logging has given every handler a fresh lock
  glue::stdlib_private::free_lock_in_child(state.file_lock);
  for (Channel* channel : {&state.main, &state.controller}) {
    channel->queue->discard_in_child();
    if (!channel->listener.is_none()) record_writer_of(channel->listener).restart_in_child();
  }
}

constexpr glue::Signature kHoldForFork{"_hold_for_fork", {}, 0};
constexpr glue::Signature kReleaseInParent{"_release_in_parent", {}, 0};
constexpr glue::Signature kRestartInChild{"_restart_writers_in_child", {}, 0};

// A hook of os.register_at_fork.
template <const glue::Signature& signature, void (*Hook)()>
py::object fork_hook(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  glue::bind_arguments<0>(signature, args, nargs, kwnames);
  Hook();
  return py::none();
}

}  // namespace

Facade& facade() { return *g_facade; }

void add_state_member(const char* name, py::object (*read)()) {
  facade().ketril.attr(name) = glue::make_native(g_state_member_type, std::make_unique<StateMember>(StateMember{read}));
}

void add_operation(const PyMethodDef& row) {
  Facade& state = facade();
  state.ketril.attr(row.ml_name) = glue::declaration::builtin(row, state.ketril, state.module.attr("__name__"));
}

void create_facade(py::module_& module) {
  g_state_member_type = glue::add_type(module, kStateMemberSpec, "_StateMember").release().ptr();  // for the process
  auto* state = new Facade();
  state->module = module;
  state->module_dict = module.attr("__dict__");
  state->logging = glue::import_module("logging");
  state->startup_buffer_handler_type = module.attr("_StartupBufferHandler");
  state->record_queue_handler_type = module.attr("_RecordQueueHandler");
  state->log_file_handler_type = module.attr("_LogFileHandler");
  state->record_writer_type = module.attr("_RecordWriter");
  state->file_lock = glue::call_method(glue::import_module("threading"), "RLock");
  state->main.writer_thread_name = "Ketril-writer";
  state->main.overflow_notice = "SDK startup log buffer overflowed, earliest logs were dropped";
  state->main.open_failure = "Failed to create log file ";
  state->controller.writer_thread_name = "Ketril-controller-writer";
  state->controller.overflow_notice = "SDK controller startup log buffer overflowed, earliest logs were dropped";
  state->controller.open_failure = "Failed to create controller log file ";

  state->ketril = glue::add_type(module, kKetrilSpec, "Ketril");
  state->ketril.attr("__name__") = "Ketril";  // as a class statement names its class, in the host's messages
  g_facade = state;

  // The class state, in its documented order.
  py::object ketril = state->ketril;
  sdklog::set_debug_enabled(true);
  sdklog::set_data_enabled(false);
  add_state_member("_debug_enabled", []() -> py::object { return py::bool_(sdklog::debug_enabled()); });
  add_state_member("_data_log_enabled", []() -> py::object { return py::bool_(sdklog::data_enabled()); });
  set_up_channel(state->main, state->logging, "sensor_sdk");
  ketril.attr("_logger") = state->main.logger;
  add_state_member("_file_handler", [] { return facade().main.file_handler; });
  add_state_member("_log_path", [] { return facade().log_path; });
  set_up_channel(state->controller, state->logging, "sensor_sdk_controller");
  ketril.attr("_controller_logger") = state->controller.logger;
  add_state_member("_controller_handler", [] { return facade().controller.file_handler; });
  ketril.attr("_LOG_QUEUE_MAXSIZE") = kLogQueueMaxsize;
  py::object queue_type = module.attr("_RecordQueue");
  set_up_queue(state->main, queue_type, "sensor_sdk");
  ketril.attr("_log_queue") = state->main.queue_object;
  add_state_member("_log_listener", [] { return facade().main.listener; });
  add_state_member("_log_queue_handler", [] { return facade().main.queue_handler; });
  set_up_queue(state->controller, queue_type, "sensor_sdk_controller");
  ketril.attr("_controller_log_queue") = state->controller.queue_object;
  add_state_member("_controller_log_listener", [] { return facade().controller.listener; });
  add_state_member("_controller_log_queue_handler", [] { return facade().controller.queue_handler; });
  ketril.attr("_STARTUP_BUFFER_CAPACITY") = kStartupBufferCapacity;
  attach_startup_buffer(state->main);
  ketril.attr("_startup_buffer_handler") = state->main.startup_handler;
  add_state_member("_startup_buffer_replayed",
                   []() -> py::object { return py::bool_(facade().main.startup_replayed); });
  attach_startup_buffer(state->controller);
  ketril.attr("_controller_startup_buffer_handler") = state->controller.startup_handler;
  add_state_member("_controller_startup_buffer_replayed",
                   []() -> py::object { return py::bool_(facade().controller.startup_replayed); });

  py::dict hooks;
  hooks["before"] = glue::make_fastcall<&fork_hook<kHoldForFork, &hold_for_fork>>(module, "_hold_for_fork", nullptr);
  hooks["after_in_parent"] =
      glue::make_fastcall<&fork_hook<kReleaseInParent, &release_in_parent>>(module, "_release_in_parent", nullptr);
  hooks["after_in_child"] = glue::make_fastcall<&fork_hook<kRestartInChild, &restart_writers_in_child>>(
      module, "_restart_writers_in_child", nullptr);
  glue::call_with_keywords(glue::import_module("os").attr("register_at_fork"), py::tuple(), hooks);
  if (int error = pthread_atfork(&lock_queues_before_fork, &unlock_queues_in_parent, &reset_queue_locks_in_child)) {
    glue::raise_error(PyExc_RuntimeError, "pthread_atfork: " + std::generic_category().message(error));
  }
}

}  // namespace sensor::ketril
