// _Outbound: the worker's outbound lanes as a Python object, held by the
// worker process as its `_outbound` and made by tests over a result lane and a
// records pipe.
#include <pybind11/pybind11.h>

#include "outbound.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_object.hpp"
#include "pyglue/native_type.hpp"
#include "publish.hpp"

namespace sensor::tarnik {

// The Python object's value. Letting go of the object stops the movers: a
// started Outbound would otherwise live on in its threads.
struct OutboundHandle {
  // The one owner the Python object holds; outbound_of hands out copies of it, so the Outbound can
  // outlive this handle, and a mover thread that has locked its weak pointer may be the last
  // owner.
  std::shared_ptr<Outbound> outbound;
  // Only asks both movers to stop and does not join them, so dropping the Python object never
  // blocks; the Outbound itself is freed when its last shared owner lets go.
  ~OutboundHandle() { outbound->abandon(); }
};

namespace {

// Set by add_outbound_type; outbound_of and make_outbound read it and need the module to have
// added the type first.
PyObject* g_outbound_type = nullptr;  // made once with the module

// Assumes `self` is an initialised _Outbound, which holds for the methods and getters declared on
// this type below.
Outbound& value(PyObject* self) { return *glue::value_of<OutboundHandle>(self).outbound; }

// The two names are what outbound_init binds by position or keyword, and the text is also the
// type's docstring through type_doc().
constexpr glue::Constructor<2> kConstructor{"_Outbound",
                                            {"result_queue", "data_queue"},
                                            "The worker's outbound lanes: results and records, each moved to its "
                                            "inter-process queue by a thread of its own."};

// On any Python error `guarded` returns -1 with the exception set, so a bad queue or an unreadable
// bound in sensor.mossun fails construction; nothing starts here, and the movers wait for start().
int outbound_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return glue::guarded<int>(-1, [&] {
    const auto [result_queue, data_queue] = glue::bind_arguments<2>(kConstructor.signature(), args, kwargs);
    glue::initialise<OutboundHandle>(self, [&] {
      // make_shared is required: start_mover takes weak_from_this and send_at_turn_end takes
      // shared_from_this, and both need a shared owner.
      auto made = std::make_shared<Outbound>(py::reinterpret_borrow<py::object>(result_queue),
                                             py::reinterpret_borrow<py::object>(data_queue));
      return std::make_unique<OutboundHandle>(OutboundHandle{std::move(made)});
    });
    return 0;
  });
}

// Argument parsing of msg_type and the keyword fields is left to publish_call; publish itself
// never raises for a lost message.
py::object publish(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  publish_call(value(self), "publish", args, nargs, kwnames);
  return py::none();
}

py::object start(PyObject* self) {
  value(self).start();
  return py::none();
}

py::object request_exit(PyObject* self) {
  value(self).request_exit();
  return py::none();
}

// The timeout goes through host_float; the result is true only when both movers ended and both
// lanes are empty.
py::object finish(PyObject* self, glue::Arguments<1> arguments) {
  const auto [timeout] = arguments;
  return py::bool_(value(self).finish(glue::host_float(timeout, "timeout")));
}

py::object flush(PyObject* self, glue::Arguments<1> arguments) {
  const auto [timeout] = arguments;
  value(self).flush(glue::host_float(timeout, "timeout"));
  return py::none();
}

// Sets a thread-local mark, so from this call on the calling thread never waits for room in the
// records lane.
py::object room_on_arrival(PyObject* self) { return py::bool_(value(self).room_on_arrival()); }

py::object exit_requested(PyObject* self) { return py::bool_(value(self).exit_requested()); }

// The two counts are read one after the other, so while movers run they need not come from the
// same moment.
py::object queued(PyObject* self) {
  Outbound& outbound = value(self);
  return py::make_tuple(outbound.queued_results(), outbound.queued_records());
}

py::object waiting_producers(PyObject* self) { return py::int_(value(self).waiting_producers()); }

py::object lost(PyObject* self) { return py::int_(value(self).lost()); }

// Null-terminated as CPython requires; kRefusePickling keeps the object from being pickled.
PyMethodDef kMethods[] = {
    glue::declare_method<&publish>("publish", {"msg_type", "/", "**fields"},
                                   "Queues the message {'type': msg_type, **fields} on its lane."),
    glue::declare_method<&start>("start", "Starts the threads that move each lane to its queue."),
    glue::declare_method<&request_exit>("request_exit",
                                        "Sets the stop flag: record producers stop waiting, movers end once drained."),
    glue::declare_method<&finish>(
        "finish", {"timeout"},
        "Waits up to timeout for the movers to drain the lanes, then stops them; whether they drained."),
    glue::declare_method<&flush>("flush", {"timeout"}, "Sends what is left, on this thread, within timeout."),
    glue::declare_method<&room_on_arrival>("room_on_arrival",
                                           "Whether a record published now on this thread needs no wait; from then "
                                           "on this thread never waits for room."),
    glue::kRefusePickling,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kAttributes[] = {
    glue::getter<&exit_requested>("exit_requested", "Whether the stop flag is set."),
    glue::getter<&queued>("queued", "(results, records) still in the lanes."),
    glue::getter<&waiting_producers>("waiting_producers", "Record producers waiting for room."),
    glue::getter<&lost>("lost", "Messages that never reached their queue."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Dealloc destroys the OutboundHandle, whose destructor stops the movers.
PyType_Slot kSlots[] = {
    {Py_tp_init, reinterpret_cast<void*>(outbound_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(glue::destroy_native<OutboundHandle>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kAttributes},
    {Py_tp_members, glue::native_members<OutboundHandle>},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// Py_TPFLAGS_DEFAULT without Py_TPFLAGS_BASETYPE, so Python code cannot subclass _Outbound.
PyType_Spec kSpec = {"sensor.tarnik._Outbound", sizeof(glue::NativeObject<OutboundHandle>), 0, Py_TPFLAGS_DEFAULT,
                     kSlots};

}  // namespace

// Raises TypeError naming the "_outbound" argument for any other object; the returned copy keeps
// the Outbound alive for the caller.
std::shared_ptr<Outbound> outbound_of(py::handle object) {
  if (!PyObject_TypeCheck(object.ptr(), reinterpret_cast<PyTypeObject*>(g_outbound_type))) {
    glue::raise_incorrect_type("_outbound", kSpec.name, object);
  }
  return glue::value_of<OutboundHandle>(object.ptr()).outbound;
}

// Calls the type, so construction goes through outbound_init like a Python-side call.
py::object make_outbound(py::handle result_queue, py::handle data_queue) {
  return glue::call(g_outbound_type, result_queue, data_queue);
}

// The type's reference is released from the py::object and kept in the global, so the type lives
// as long as the process.
void add_outbound_type(py::module_& module) {
  g_outbound_type = glue::add_type(module, kSpec, "_Outbound").release().ptr();
}

}  // namespace sensor::tarnik
