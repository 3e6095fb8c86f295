/*
 * Defines the Zentor Python type. Each object holds a heap-allocated StatePtr, so coroutines and
 * callbacks that copy that pointer can keep the state alive after the object is gone. The
 * constructor checks its arguments and fills a new ZentorState before allocating the object. The
 * collector's traverse and clear go through the state's visit_references and clear_references.
 * Every getter reaches the state through state_of, which raises ValueError once dealloc has
 * dropped it.
 */
#include "zentor_type.hpp"

#include <array>
#include <cmath>

#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/native_type.hpp"

namespace sensor::zentor {

namespace {

struct ZentorObject {
  PyObject_HEAD PyObject* weak_references;
  // Null from tp_alloc's zeroed memory until zentor_new sets it, and null again after dealloc.
  StatePtr* state;
};

ZentorObject* object_of(PyObject* self) { return reinterpret_cast<ZentorObject*>(self); }

// Seven required parameters; client_kwargs alone has a default, so it is the only one that may be
// left out.
constexpr glue::Constructor<8> kConstructor{
    "Zentor",
    {"device", "cmd_uuid", "data_uuid", "is_rfstar", "cmd_loop", "zentor_loop", "chip", "client_kwargs=None"},
    "The device object of one sensor connection: commands, notifications, recording."};

PyObject* zentor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto [device, cmd_uuid, data_uuid, is_rfstar, cmd_loop, zentor_loop, chip, client_kwargs] =
        glue::bind_arguments<8>(kConstructor.signature(), args, kwargs);
    auto state = std::make_shared<ZentorState>();
    state->device = py::reinterpret_borrow<py::object>(device);
    // Only an exact str is taken; a str subclass raises TypeError.
    state->cmd_uuid = glue::exact_str(cmd_uuid, "cmd_uuid");
    state->data_uuid = glue::exact_str(data_uuid, "data_uuid");
    state->is_rfstar = glue::truth(is_rfstar);
    state->cmd_loop = py::reinterpret_borrow<py::object>(cmd_loop);
    state->zentor_loop = py::reinterpret_borrow<py::object>(zentor_loop);
    state->chip = py::reinterpret_borrow<py::object>(chip);
    // A missing or None client_kwargs becomes a new empty dict; anything else must pass
    // PyDict_Check, so dict subclasses are accepted.
    if (!client_kwargs || client_kwargs.is_none()) {
      state->client_kwargs = py::dict();
    } else {
      if (!PyDict_Check(client_kwargs.ptr())) glue::raise_incorrect_type("client_kwargs", "dict", client_kwargs);
      state->client_kwargs = py::dict(py::reinterpret_borrow<py::dict>(client_kwargs));
    }
    // If allocation fails, the state built above is freed when the local shared_ptr goes out of
    // scope.
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    object_of(self)->state = new StatePtr(std::move(state));
    return self;
  });
}

int zentor_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  // state is null only before zentor_new has finished or after dealloc; a nonzero result from the
  // visitor ends the walk and is returned.
  if (StatePtr* state = object_of(self)->state) {
    return (*state)->visit_references([&](PyObject* field) -> int {
      Py_VISIT(field);
      return 0;
    });
  }
  return 0;
}

int zentor_clear(PyObject* self) {
  if (StatePtr* state = object_of(self)->state) (*state)->clear_references();
  return 0;
}

void zentor_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while the object is still whole; exchange leaves the pointer null
  // before the delete, and the delete drops only this object's share of the state.
  if (object_of(self)->weak_references != nullptr) PyObject_ClearWeakRefs(self);
  delete std::exchange(object_of(self)->state, nullptr);
  type->tp_free(self);
  Py_DECREF(type);
}

template <typename Get>
PyObject* attribute(PyObject* self, Get&& get) {
  // release hands the getter's new reference to the caller; the shared copy from state_of keeps
  // the state alive for the whole call.
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* { return get(*state_of(self)).release().ptr(); });
}

PyObject* get_client(PyObject* self, void*) {
  return attribute(self, [](ZentorState& s) { return s.client; });
}
PyObject* get_universal(PyObject* self, void*) {
  return attribute(self, [](ZentorState& s) { return py::object(py::bool_(s.universal.load())); });
}
PyObject* get_loop(PyObject* self, void*) {
  return attribute(self, [](ZentorState& s) { return s.zentor_loop; });
}
py::object failure_time(const std::atomic<double>& last_failure) {
  const double at = last_failure.load();
  // NaN is the never-failed marker, shown as None.
  return std::isnan(at) ? py::object(py::none()) : py::object(py::float_(at));
}
PyObject* get_failure_time(PyObject* self, void*) {
  return attribute(self, [](ZentorState& s) { return failure_time(*s.last_failure); });
}
PyObject* get_failure_clock(PyObject* self, void*) {
  return attribute(self, [](ZentorState& s) {
    return py::object(py::cpp_function([clock = s.last_failure] { return failure_time(*clock); }));
  });
}
PyObject* get_mac(PyObject* self, void*) {
  return attribute(self,
                   [](ZentorState& s) { return s.mac.empty() ? py::object(py::none()) : py::object(py::str(s.mac)); });
}
PyObject* get_stats(PyObject* self, void*) {
  return attribute(self, [](ZentorState& s) {
    // The recorder is fetched once, so both recording entries describe the same one; without a
    // recorder, recording_failures is 0 and recording_path is None.
    const core::device_link::ChannelCounters channel = s.channel.counters();
    const auto recorder = s.recorder();
    py::dict stats;
    stats["completed"] = channel.completed;
    stats["stale"] = channel.stale;
    stats["late"] = channel.late;
    stats["duplicate"] = channel.duplicate;
    stats["malformed"] = channel.malformed;
    stats["scanner_overflows"] = channel.overflows;
    stats["bad_checks"] = channel.bad_checks;
    stats["pending"] = py::bool_(s.channel.outstanding());
    stats["raw_drops"] = s.raw_drops.total();
    stats["recording_failures"] = recorder ? recorder->failures() : 0;
    stats["recording_path"] = recorder ? py::object(py::str(recorder->path())) : py::object(py::none());
    stats["callback_errors"] = s.callback_errors.load();
    return py::object(stats);
  });
}

PyGetSetDef kGetSet[] = {
    {"client", get_client, nullptr, "The BleakClient once connect began, else None.", nullptr},
    {"_is_universal_stream", get_universal, nullptr, "Whether the sensor sends the universal stream.", nullptr},
    {"zentor_event_loop", get_loop, nullptr, "The shared loop that owns the link.", nullptr},
    {"last_command_failure_time", get_failure_time, nullptr, "time.time() of the last failed command, or None.",
     nullptr},
    {"_failure_clock", get_failure_clock, nullptr,
     "A call that gives last_command_failure_time, holding nothing else of the object: it outlives it.", nullptr},
    {"mac", get_mac, nullptr, "The sensor's MAC from its hello, or None before.", nullptr},
    {"stats", get_stats, nullptr, "Counters of responses, drops and recording failures.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef kMembers[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ZentorObject, weak_references), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(zentor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(zentor_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(zentor_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(zentor_clear)},
    {Py_tp_methods, kCommandMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_members, kMembers},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// GC support is declared because the state holds Python objects that may refer back to the Zentor.
PyType_Spec kSpec = {"sensor.zentor.Zentor", sizeof(ZentorObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, kSlots};

}  // namespace

StatePtr state_of(PyObject* self) {
  // Returns a copy, not the object's own pointer, so the state stays alive for the caller even if
  // the object is deallocated meanwhile.
  StatePtr* state = object_of(self)->state;
  if (state == nullptr) {
    glue::raise_error(PyExc_ValueError, "Zentor object has no state");
  }
  return *state;
}

void add_zentor_type(py::module_& module) { glue::add_type(module, kSpec, "Zentor"); }

}  // namespace sensor::zentor
