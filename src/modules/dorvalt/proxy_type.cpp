// The type Dorvalt: construction, lifetime, the fields that C++ state backs,
// and the method table.
#include <new>
#include <string>

#include "host.hpp"
#include "proxy.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/texts.hpp"

namespace sensor::dorvalt {

// Defined with their parts.
py::object method_scan_once(PyObject* self, glue::Arguments<2> arguments);
// The count in each Arguments<N> matches the names given to that method in kMethods: scan_once
// takes "period" and "scan_id=None", so two, and stop_scan takes only "scan_id=None", so one.
py::object method_start_scan(PyObject* self, glue::Arguments<2> arguments);
py::object method_stop_scan(PyObject* self, glue::Arguments<1> arguments);
py::object method_send_command(PyObject* self, glue::Arguments<1> arguments);
py::object method_send_command_sync(PyObject* self, glue::Arguments<2> arguments);
py::object method_send_command_async(PyObject* self, glue::Arguments<2> arguments);

namespace {

// Dorvalt() takes no arguments, and proxy_new checks that against this signature. The same text
// becomes the type's docstring through Py_tp_doc in kSlots.
constexpr glue::Constructor<0> kConstructor{
    "Dorvalt",
    {},
    "The application's end of the BLE worker process: its two queues and records pipe, its start and stop, "
    "commands with their results, and the routing of every other message to the callbacks on_scan_once_result, "
    "on_scan_result, on_device_message, on_backend_info and on_worker_ended (called with why the worker ended)."};

// The cast holds because kSpec gives sizeof(ProxyObject) as the basic size, so every instance of
// this type or of a subclass begins with these fields.
ProxyObject& proxy_of(PyObject* self) { return *reinterpret_cast<ProxyObject*>(self); }

PyObject* proxy_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    glue::bind_arguments<0>(kConstructor.signature(), args, kwargs);
    PyObject* self = type->tp_alloc(type, 0);
    // A null from tp_alloc comes with a Python error set, and throwing error_already_set carries
    // that error out through guarded.
    if (self == nullptr) throw py::error_already_set();
    // Owning the new reference means a throw further down drops the half-built object through
    // proxy_dealloc. That is safe because tp_alloc zero-fills the memory, so state and dict start
    // null and dealloc checks for that.
    py::object owner = py::reinterpret_steal<py::object>(self);
    ProxyObject& proxy = proxy_of(self);
    auto state = std::make_shared<ProxyState>();
    // This pointer is borrowed, so the state never keeps the proxy alive. proxy_dealloc sets it
    // back to null, and close_at_exit checks for null before it touches the loops.
    state->self = self;
    // The memory from tp_alloc runs no C++ constructors, so the state's shared_ptr lives on the
    // heap and only this pointer to it is stored here. The state can outlive the proxy through
    // copies such as those from shared_state_of.
    proxy.state = new std::shared_ptr<ProxyState>(state);
    // The dict must exist before the fields are written, because set_field does nothing while it
    // is null.
    proxy.dict = PyDict_New();
    if (proxy.dict == nullptr) throw py::error_already_set();

    // Every handle starts as None. run_start relies on this: a None in _result_loop is what makes
    // it start both loop threads, and a None _tarnik tells start_failed that no worker was made.
    make_queues(self);
    set_field(self, "_tarnik", py::none());
    set_field(self, "_result_loop", py::none());
    set_field(self, "_result_thread", py::none());
    set_field(self, "_cmd_loop", py::none());
    set_field(self, "_cmd_thread", py::none());
    set_field(self, "_consume_task", py::none());
    set_field(self, "on_scan_once_result", py::none());
    set_field(self, "on_scan_result", py::none());
    set_field(self, "on_device_message", py::none());
    set_field(self, "on_backend_info", py::none());
    set_field(self, "on_worker_ended", py::none());
    // Registration comes last, once the queues and fields exist, so a close at exit never finds
    // them missing.
    glue::register_exit_closer(state);
    forget_proxies_in_forked_children(state);
    return owner.release().ptr();
  });
}

// The dict holds every handle that the collector must see. The type is visited as well because
// each instance of a heap type owns a reference to it, which proxy_dealloc drops.
int proxy_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(proxy_of(self).dict);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Clearing the dict breaks reference cycles through the callbacks and the loops. From then on
// field returns None and set_field does nothing.
int proxy_clear(PyObject* self) {
  Py_CLEAR(proxy_of(self).dict);
  return 0;
}

// The object is untracked first so the collector never visits it half freed. self is nulled before
// the shared_ptr is dropped, so a state that outlives the proxy never points at freed memory.
void proxy_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ProxyObject& proxy = proxy_of(self);
  if (proxy.state != nullptr) {
    (*proxy.state)->self = nullptr;
    delete proxy.state;
    proxy.state = nullptr;
  }
  proxy_clear(self);
  type->tp_free(self);
  // The type goes last, because this may be the final reference to it and it was still needed for
  // tp_free.
  Py_DECREF(type);
}

// --- fields backed by C++ state ------------------------------------------------

PyObject* get_started(PyObject* self, void*) {
  // life.running() is true from start until stop or the worker's death, as the _started doc below
  // says.
  return glue::guarded<PyObject*>(nullptr, [&] { return PyBool_FromLong(state_of(self).life.running() ? 1 : 0); });
}

PyObject* get_should_exit(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return PyBool_FromLong(state_of(self).life.should_exit() ? 1 : 0); });
}

// The waiting commands: correlation id -> "sync" or "async".
PyObject* get_pending(PyObject* self, void*) {
  // The snapshot turns each waiter into the text of its form. A sync waiter with id 7 gives {"7":
  // "sync"}, since the ids become str keys.
  return glue::guarded<PyObject*>(nullptr, [&] {
    const auto ids =
        state_of(self).waiters.snapshot([](const Waiter& waiter) { return core::proxy::pending_text(waiter.form); });
    py::dict pending;
    for (const auto& [id, form] : ids) pending[py::str(id)] = py::str(form.data(), form.size());
    return pending.release().ptr();
  });
}

// These attributes have no setters, so assigning to _started, _should_exit or _pending raises
// AttributeError. The generic __dict__ accessors find the dict through __dictoffset__ in kMembers.
PyGetSetDef kGetSet[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_started", get_started, nullptr, "Whether the worker runs: true from start until stop or its death.", nullptr},
    {"_should_exit", get_should_exit, nullptr, "The intake's exit flag: set by stop, never cleared.", nullptr},
    {"_pending", get_pending, nullptr, "The commands waiting for their result: id -> 'sync' or 'async'.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- methods --------------------------------------------------------------------

py::object method_start(PyObject* self, glue::Arguments<0>) {
  start_proxy(self);
  return py::none();
}

// This passes on restart_proxy's answer, which is true while a worker runs.
py::object method_restart(PyObject* self, glue::Arguments<0>) { return py::bool_(restart_proxy(self)); }

py::object method_stop(PyObject* self, glue::Arguments<0>) {
  stop_proxy(self);
  return py::none();
}

py::object method_handle_result(PyObject* self, glue::Arguments<1> arguments) {
  const auto [message] = arguments;
  handle_command_result(self, message);
  return py::none();
}

py::object method_dispatch(PyObject* self, glue::Arguments<1> arguments) {
  const auto [message] = arguments;
  dispatch_message(self, message);
  return py::none();
}

PyMethodDef kMethods[] = {
    glue::declare_method<&method_start>("start",
                                        "Starts the worker process and the threads \"Dorvalt result\" and \"Dorvalt "
                                        "cmd\"; nothing while started. After an unexpected end of the worker it starts "
                                        "a fresh one with fresh queues; after stop it raises RuntimeError."),
    glue::declare_method<&method_restart>(
        "restart",
        "After an unexpected end of the worker, starts a fresh one with fresh queues, waiting while another thread "
        "starts or stops the proxy; nothing before the first start, while the worker runs, after stop or at exit. True "
        "while a worker runs."),
    glue::declare_method<&method_stop>("stop",
                                       "Ends every waiting command with {}, stops the worker (bounded waits), both "
                                       "threads and the intake, and closes the queues; once."),
    glue::declare_method<&method_scan_once>(
        "scan_once", {"period", "scan_id=None"},
        "Puts {'type': 'scan_once', 'period': period} without waiting, with 'scan_id' when given (the worker repeats "
        "it in its answer); dropped with a log line when the queue is full."),
    glue::declare_method<&method_start_scan>(
        "start_scan", {"period", "scan_id=None"},
        "Puts {'type': 'start_scan', 'period': period} without waiting, with 'scan_id' when given (the worker repeats "
        "it in its answer); dropped with a log line when the queue is full."),
    glue::declare_method<&method_stop_scan>(
        "stop_scan", {"scan_id=None"},
        "Puts {'type': 'stop_scan'} without waiting, with 'scan_id' when given: the worker ends the one-shot scan of "
        "that id, or without one every periodic scan, and frees its dongle; dropped with a log line when the queue "
        "is full."),
    glue::declare_method<&method_send_command>(
        "send_command", {"cmd"}, "Puts a copy of cmd without waiting; dropped with a log line when the queue is full."),
    glue::declare_method<&method_send_command_sync>(
        "send_command_sync", {"cmd", "timeout=10.0"},
        "Writes a fresh 'cmd_id' into cmd, sends a copy and waits up to timeout seconds for its 'command_result'; {} "
        "when none comes in time or the proxy does not run."),
    glue::declare_method<&method_send_command_async>("send_command_async", {"cmd", "timeout=10.0"},
                                                     "The awaitable form of send_command_sync."),
    glue::declare_method<&method_handle_result>(
        "_handle_command_result", {"msg"},
        "Hands a 'command_result' to its waiting command, if any, and forwards a connect's chip type."),
    glue::declare_method<&method_dispatch>("_dispatch_message", {"msg"}, "Routes one worker message by its 'type'."),
    {nullptr, nullptr, 0, nullptr},
};

// __dictoffset__ tells the type machinery where each instance's dict pointer lives. That gives
// generic attribute lookup access to the same dict that field and set_field use, so the callbacks
// set from Python are the ones C++ reads.
PyMemberDef kMembers[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ProxyObject, dict), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(proxy_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(proxy_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(proxy_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(proxy_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_members, kMembers},
    {Py_tp_getset, kGetSet},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC requires the traverse and clear slots above. Py_TPFLAGS_BASETYPE allows
// subclasses, which is why proxy_dealloc frees the object through the instance's own type.
PyType_Spec kSpec = {"sensor.dorvalt.Dorvalt", sizeof(ProxyObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE, kSlots};

}  // namespace

// The pointer is copied into the callback so the drop needs nothing from this object. When the
// interpreter is already going away, the reference is left as it is.
OwnedRef::~OwnedRef() {
  PyObject* object = object_;
  glue::with_gil_if_alive([object] { Py_DECREF(object); });
}

// Valid from proxy_new until proxy_dealloc deletes the pointer. shared_state_of instead returns a
// copy that keeps the state alive beyond that point.
ProxyState& state_of(PyObject* self) { return **proxy_of(self).state; }
std::shared_ptr<ProxyState> shared_state_of(PyObject* self) { return *proxy_of(self).state; }

py::object field(PyObject* self, const char* name) {
  PyObject* dict = proxy_of(self).dict;
  // After proxy_clear the dict is null, and every read gives None instead of failing.
  return dict == nullptr ? py::object(py::none()) : glue::item_or_none(dict, name);
}

void set_field(PyObject* self, const char* name, py::handle value) {
  if (PyObject* dict = proxy_of(self).dict) glue::replace_item(dict, name, value);
}

// PyDict_Check also accepts dict subclasses. item_of({"type": "scan"}, "type") gives "scan", while
// a list or a missing key gives None. The borrowed value becomes an owned reference before it is
// returned.
py::object item_of(py::handle map, const char* name) {
  if (!PyDict_Check(map.ptr())) return py::none();
  PyObject* value = PyDict_GetItemString(map.ptr(), name);  // borrowed; a str key runs no Python code
  return value == nullptr ? py::object(py::none()) : py::reinterpret_borrow<py::object>(value);
}

std::optional<std::string_view> text_view(py::handle value) { return glue::exact_text(value); }

// The type is added to the module under the name Dorvalt, and kSpec gives its full name as
// sensor.dorvalt.Dorvalt.
void add_proxy_type(py::module_& module) { glue::add_type(module, kSpec, "Dorvalt"); }

}  // namespace sensor::dorvalt
