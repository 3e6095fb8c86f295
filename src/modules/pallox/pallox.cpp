// sensor.pallox: Pallox, the pool of batch records, samples and byte buffers
// from which the decoding path draws its objects. First in, first out; no
// locks (one owner thread); fresh objects when a kind runs out; returns past a
// kind's cap are dropped.
#include "deque_methods.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "modules/pallox/pallox_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"
#include "pyglue/runtime.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace sensor::pallox {

namespace {

using drovik::drovik_api;

// The seven PyObject* fields from drovik_slots through flatbuffers sit next to each other in this
// order, and object_fields with kObjectFields walks them as an array for traverse and clear. The
// four number fields keep the host ints exactly as host_int returned them, for the read-only
// members. The four Py_ssize_t fields are the same values converted and clamped, used as the
// working caps and buffer length.
struct PalloxObject {
  PyObject_HEAD PyObject* drovik_slots;
  PyObject* samples_per_slot;
  PyObject* flatbuffer_slots;
  PyObject* flatbuffer_size;
  PyObject* records;      // collections.deque of Lumet
  PyObject* samples;      // collections.deque of Sample
  PyObject* flatbuffers;  // collections.deque of bytearray
  Py_ssize_t record_cap;
  Py_ssize_t sample_cap;
  Py_ssize_t flatbuffer_cap;
  Py_ssize_t buffer_size;
};
// This must equal the length of the run of PyObject* fields. A new object field placed outside
// that run, or a wrong count, would be missed by traverse and clear.
constexpr std::size_t kObjectFields = 7;

PalloxObject& pool_of(PyObject* self) { return *reinterpret_cast<PalloxObject*>(self); }

// Sample.reset() (directly for our own Sample).
void reset_sample(PyObject* sample) {
  // An own Sample is reset in C++ by overwriting its value with a default SampleValue, with no
  // Python call. Any other object gets its reset() method called, which can run arbitrary Python,
  // raise, or change the queues.
  if (drovik::is_sample(sample, drovik_api())) {
    drovik::sample_value(sample) = core::records::SampleValue{};
  } else {
    glue::call_method(sample, "reset");  // application code
  }
}

void reset_record(PyObject* record) {
  // The check is for the exact type, so a subclass of Lumet goes through its Python reset().
  // reset_lumet returns a negative value with a Python error set.
  if (Py_TYPE(record) == drovik_api().lumet_type) {
    if (drovik_api().reset_lumet(record) < 0) throw py::error_already_set();
  } else {
    glue::call_method(record, "reset");  // application code
  }
}

// Used both to prefill the queue and when acquire_flatbuffer finds the queue empty. In both cases
// the length is buffer_size.
py::object new_bytearray(Py_ssize_t size) {
  // bytearray(n): zero bytes; a negative size raises the host's ValueError.
  return glue::call(reinterpret_cast<PyObject*>(&PyByteArray_Type), size);
}

// new_sample hands over a new reference, which is stolen. A null result means a Python error is
// already set.
py::object new_sample() {
  PyObject* sample = drovik_api().new_sample();
  if (sample == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(sample);
}

py::object new_record() {
  PyObject* record = drovik_api().new_lumet();
  if (record == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(record);
}

// The host's int() of an argument, as a count (huge values clamp; they only bound loops and caps).
Py_ssize_t count_argument(py::handle value, const char* name, py::object& number) {
  number = glue::host_int(value, name);
  const Py_ssize_t count = PyNumber_AsSsize_t(number.ptr(), nullptr);
  if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
  return count;
}

// The parameter strings carry "name=default". make_pool cuts the name out of them, so renaming a
// parameter here renames it in error messages too.
constexpr glue::Constructor<4> kConstructor{
    "Pallox",
    {"drovik_slots=32", "samples_per_slot=256", "flatbuffer_slots=32", "flatbuffer_size=4096"},
    "Pool of records, samples and buffers."};

// A pool of `type` from its four sizes (null for a size not given).
py::object make_pool(PyTypeObject* type, const std::array<py::handle, 4>& given) {
  // These numbers repeat the defaults written in kConstructor's strings, and the two must change
  // together.
  static const std::array<long, 4> defaults{32, 256, 32, 4096};
  std::array<py::object, 4> numbers;
  std::array<Py_ssize_t, 4> values{};
  for (std::size_t i = 0; i < 4; ++i) {
    py::object fallback = py::int_(defaults[i]);
    const std::string_view parameter = kConstructor.parameters[i];
    // For "flatbuffer_size=4096" this takes the text before '=', giving "flatbuffer_size".
    const std::string name(parameter.substr(0, parameter.find('=')));
    values[i] = count_argument(given[i] ? given[i] : fallback, name.c_str(), numbers[i]);
  }
  // The pool starts full: each queue is filled up to its own cap. With the defaults that is 32
  // records, 256 samples and 32 bytearrays of 4096 zero bytes. The filling happens before
  // tp_alloc, so a failure here leaves no half-built pool.
  py::object records = new_deque(), samples = new_deque(), flatbuffers = new_deque();
  for (Py_ssize_t i = 0; i < values[0]; ++i) append(records.ptr(), new_record().ptr());
  for (Py_ssize_t i = 0; i < values[1]; ++i) append(samples.ptr(), new_sample().ptr());
  for (Py_ssize_t i = 0; i < values[2]; ++i) append(flatbuffers.ptr(), new_bytearray(values[3]).ptr());
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) throw py::error_already_set();
  py::object made = py::reinterpret_steal<py::object>(self);
  PalloxObject& pool = pool_of(self);
  // Nothing below can throw, so each release() moves its reference into the struct without
  // leaking. pool_clear drops these references later.
  pool.drovik_slots = numbers[0].release().ptr();
  pool.samples_per_slot = numbers[1].release().ptr();
  pool.flatbuffer_slots = numbers[2].release().ptr();
  pool.flatbuffer_size = numbers[3].release().ptr();
  pool.records = records.release().ptr();
  pool.samples = samples.release().ptr();
  pool.flatbuffers = flatbuffers.release().ptr();
  pool.record_cap = values[0];
  pool.sample_cap = values[1];
  pool.flatbuffer_cap = values[2];
  pool.buffer_size = values[3];
  return made;
}

PyObject* pool_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // A failure becomes a null result for the new-object slot.
  return glue::guarded<PyObject*>(nullptr, [&] {
    return make_pool(type, glue::bind_arguments<4>(kConstructor.signature(), args, kwargs)).release().ptr();
  });
}

PyObject** object_fields(PyObject* self) { return &pool_of(self).drovik_slots; }

// The type itself is visited as well, because instances of a heap type hold a reference to it.
int pool_traverse(PyObject* self, visitproc visit, void* arg) {
  for (std::size_t i = 0; i < kObjectFields; ++i) Py_VISIT(object_fields(self)[i]);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int pool_clear(PyObject* self) {
  // Py_CLEAR leaves every field null, and live_pool keys its refusal on that.
  for (std::size_t i = 0; i < kObjectFields; ++i) Py_CLEAR(object_fields(self)[i]);
  return 0;
}

void pool_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // The object is untracked first so the collector never sees it half cleared. The type is
  // released only after tp_free, since freeing still uses it.
  PyObject_GC_UnTrack(self);
  pool_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The pool after tp_clear has no queues; its operations then refuse.
PalloxObject& live_pool(PyObject* self) {
  PalloxObject& pool = pool_of(self);
  // Only records is tested, because pool_clear nulls all seven fields together.
  if (pool.records == nullptr) glue::raise_error(PyExc_ValueError, "the pool has been cleared");
  return pool;
}

// The queue is first in, first out. When it is empty, a fresh sample is handed out instead, and it
// only enters the queue if it is given back later. A popped sample is reset before it is returned.
py::object acquire_sample(PalloxObject& pool) {
  py::object sample = pop_front(pool.samples);
  if (!sample) return new_sample();
  reset_sample(sample.ptr());
  return sample;
}

// Gives one sample back (reset) while the sample queue is below its cap.
void give_back_sample(PalloxObject& pool, PyObject* sample) {
  // The cap is checked before the reset, so a sample past the cap is neither reset nor kept.
  if (length(pool.samples) >= pool.sample_cap) return;
  reset_sample(sample);
  append(pool.samples, sample);
}

// An empty list counts as holding only samples.
bool holds_only_samples(PyObject* list) {
  const auto& api = drovik_api();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    if (!drovik::is_sample(PyList_GET_ITEM(list, i), api)) return false;
  }
  return true;
}

// give_back_sample for each sample of a channel. A list of our own Samples runs
// no Python code on the way, so the queue's length is read once.
void give_back_channel(PalloxObject& pool, py::handle channel) {
  // Any other channel takes the slow path, which re-reads the length for each sample because a
  // Python reset() may change the queue. On the fast path, for example with cap 256, 250 queued
  // and a channel of 10, room is 6: the first 6 are reset and queued and the last 4 are dropped.
  if (!PyList_CheckExact(channel.ptr()) || !holds_only_samples(channel.ptr())) {
    for (py::handle sample : channel) give_back_sample(pool, sample.ptr());
    return;
  }
  const Py_ssize_t queued = length(pool.samples);
  const Py_ssize_t room = pool.sample_cap > queued ? pool.sample_cap - queued : 0;
  const Py_ssize_t taken = std::min(room, PyList_GET_SIZE(channel.ptr()));
  for (Py_ssize_t i = 0; i < taken; ++i) {
    PyObject* sample = PyList_GET_ITEM(channel.ptr(), i);
    reset_sample(sample);
    append(pool.samples, sample);
  }
}

py::object acquire_drovik(PyObject* self) {
  PalloxObject& pool = live_pool(self);
  py::object record = pop_front(pool.records);
  if (!record) return new_record();
  reset_record(record.ptr());
  return record;
}

py::object release_drovik(PyObject* self, glue::Arguments<1> arguments) {
  const auto [given] = arguments;
  PyObject* record = given.ptr();
  // None is accepted and does nothing, and this check comes before live_pool.
  if (record == Py_None) return py::none();
  PalloxObject& pool = live_pool(self);
  py::object channels;
  // An exact Lumet yields its channel list through the C API as a new reference. Any other record
  // is read through its channelSamples attribute.
  if (Py_TYPE(record) == drovik_api().lumet_type) {
    PyObject* list = drovik_api().channel_samples(record);
    if (list == nullptr) throw py::error_already_set();
    channels = py::reinterpret_steal<py::object>(list);
  } else {
    channels = py::reinterpret_borrow<py::object>(record).attr("channelSamples");
  }
  // The samples are given back before the channels are emptied. Emptying them first would drop the
  // samples before they could be queued.
  for (py::handle channel : channels) give_back_channel(pool, channel);
  // A list, including a subclass, is emptied by deleting the whole slice. Any other container must
  // offer clear().
  if (PyList_Check(channels.ptr())) {
    if (PyList_SetSlice(channels.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
  } else {
    glue::call_method(channels, "clear");
  }
  // The record is reset even when the queue is full and the record is then dropped.
  reset_record(record);
  if (length(pool.records) < pool.record_cap) append(pool.records, record);
  return py::none();
}

py::object acquire_sample_method(PyObject* self) { return acquire_sample(live_pool(self)); }

// Pallox.acquire_sample() for sensor.drovik's rebuild, registered through its C API.
PyObject* acquire_pooled_sample(PyObject* self) {
  // sensor.drovik gets the same entry path that a Python call of acquire_sample takes.
  return glue::no_arguments_entry<&acquire_sample_method>(self, nullptr);
}

py::object acquire_samples(PyObject* self, glue::Arguments<1> arguments) {
  const auto [count_value] = arguments;
  py::object number;
  // The count is converted before live_pool, so a bad count raises even on a cleared pool. A count
  // of zero or less gives an empty list.
  const Py_ssize_t count = count_argument(count_value, "count", number);
  PalloxObject& pool = live_pool(self);
  py::list samples;
  for (Py_ssize_t i = 0; i < count; ++i) samples.append(acquire_sample(pool));
  return samples;
}

py::object release_samples(PyObject* self, glue::Arguments<1> arguments) {
  const auto [given] = arguments;
  py::list samples = glue::exact_list(given, "samples");
  PalloxObject& pool = live_pool(self);
  // Iterated over a copy: a reset() that changes the list cannot derail the walk.
  py::list snapshot = py::reinterpret_steal<py::list>(PyList_GetSlice(samples.ptr(), 0, PY_SSIZE_T_MAX));
  for (py::handle sample : snapshot) {
    // None entries are skipped. Each of the other entries faces the cap separately.
    if (!sample.is_none()) give_back_sample(pool, sample.ptr());
  }
  return py::none();
}

py::object acquire_flatbuffer(PyObject* self) {
  PalloxObject& pool = live_pool(self);
  py::object buffer = pop_front(pool.flatbuffers);
  // The two paths give different lengths: a fresh buffer has buffer_size zero bytes, while a
  // reused one is emptied to length 0. With the defaults that is 4096 versus 0.
  if (!buffer) return new_bytearray(pool.buffer_size);
  if (PyByteArray_Resize(buffer.ptr(), 0) < 0) throw py::error_already_set();
  return buffer;
}

py::object release_flatbuffer(PyObject* self, glue::Arguments<1> arguments) {
  const auto [given] = arguments;
  py::bytearray buffer = glue::exact_bytearray(given, "buf");
  PalloxObject& pool = live_pool(self);
  // Only exact bytearrays are accepted. A buffer that finds the queue full is dropped and left as
  // it was, not emptied.
  if (length(pool.flatbuffers) < pool.flatbuffer_cap) {
    if (PyByteArray_Resize(buffer.ptr(), 0) < 0) throw py::error_already_set();
    append(pool.flatbuffers, buffer.ptr());
  }
  return py::none();
}

// With Py_T_OBJECT_EX, reading a field that pool_clear nulled raises AttributeError. The last
// three members expose the live deques themselves, so changing one through them changes the pool.
PyMemberDef kMembers[] = {
    {"_drovik_slots", Py_T_OBJECT_EX, offsetof(PalloxObject, drovik_slots), Py_READONLY, "cap of the record queue"},
    {"_samples_per_slot", Py_T_OBJECT_EX, offsetof(PalloxObject, samples_per_slot), Py_READONLY,
     "cap of the sample queue (samples in all)"},
    {"_flatbuffer_slots", Py_T_OBJECT_EX, offsetof(PalloxObject, flatbuffer_slots), Py_READONLY,
     "cap of the buffer queue"},
    {"_flatbuffer_size", Py_T_OBJECT_EX, offsetof(PalloxObject, flatbuffer_size), Py_READONLY,
     "length of a new buffer"},
    {"_pallox", Py_T_OBJECT_EX, offsetof(PalloxObject, records), Py_READONLY, "free records"},
    {"_sample_pool", Py_T_OBJECT_EX, offsetof(PalloxObject, samples), Py_READONLY, "free samples"},
    {"_flatbuffer_pool", Py_T_OBJECT_EX, offsetof(PalloxObject, flatbuffers), Py_READONLY, "free buffers"},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef kMethods[] = {
    glue::declare_method<&acquire_drovik>("acquire_drovik", "A Lumet in its default state."),
    glue::declare_method<&release_drovik>("release_drovik", {"sd"},
                                          "Gives a record and its samples back (each within its cap)."),
    glue::declare_method<&acquire_sample_method>("acquire_sample", "A Sample in its default state."),
    glue::declare_method<&acquire_samples>("acquire_samples", {"count"}, "A new list of count samples."),
    glue::declare_method<&release_samples>("release_samples", {"samples"}, "Gives samples back."),
    glue::declare_method<&acquire_flatbuffer>("acquire_flatbuffer", "A bytearray."),
    glue::declare_method<&release_flatbuffer>("release_flatbuffer", {"buf"}, "Gives a buffer back, emptied."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(pool_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(pool_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(pool_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(pool_clear)},
    {Py_tp_members, kMembers},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// The type has no Py_TPFLAGS_BASETYPE, so it cannot be subclassed, and an exact-type check finds
// every Pallox. HAVE_GC goes with the traverse and clear slots.
PyType_Spec kSpec = {"sensor.pallox.Pallox", sizeof(PalloxObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

// This is a borrowed pointer, valid because the module keeps the type.
PyTypeObject* g_pallox_type = nullptr;  // kept by the module for the process's lifetime

// The sizes are wrapped as ints so that C callers take the same make_pool path as the Python
// constructor. Those ints become the stored number fields.
PyObject* api_new_pool(Py_ssize_t drovik_slots, Py_ssize_t samples_per_slot, Py_ssize_t flatbuffer_slots,
                       Py_ssize_t flatbuffer_size) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    const std::array<py::object, 4> sizes{py::int_(drovik_slots), py::int_(samples_per_slot),
                                          py::int_(flatbuffer_slots), py::int_(flatbuffer_size)};
    return make_pool(g_pallox_type, {sizes[0], sizes[1], sizes[2], sizes[3]}).release().ptr();
  });
}

PyObject* api_acquire_record(PyObject* pool) { return glue::no_arguments_entry<&acquire_drovik>(pool, nullptr); }

// The caller sees 0 on success, or -1 with a Python error set.
int api_release_record(PyObject* pool, PyObject* record) {
  return glue::guarded(-1, [&] {
    release_drovik(pool, {record});
    return 0;
  });
}

// The table other modules take from the capsule, and the pool's samples for
// sensor.drovik's rebuild, registered with it.
void add_c_api(py::module_& module, PyTypeObject* pallox_type) {
  // The type is stored before the table is published, because api_new_pool reads it. The table is
  // static so that the pointer placed in the capsule stays valid.
  g_pallox_type = pallox_type;
  static const PalloxApi api{glue::api_header<PalloxApi>(kPalloxApiVersion), pallox_type, api_new_pool,
                             api_acquire_record, api_release_record};
  glue::publish_api(module, "_C_API", kPalloxApiCapsule, api);
  drovik::drovik_api().register_sample_pool(pallox_type, acquire_pooled_sample);
}

}  // namespace

}  // namespace sensor::pallox

PYBIND11_MODULE(pallox, module) {
  sensor::glue::initialize();
  module.doc() = "The record pool Pallox.";
  // Loading the deque methods comes next, and both must precede add_type, since any pool made
  // afterwards uses new_deque and the record types.
  sensor::drovik::drovik_api();  // the record types must be registered before the pool makes any
  sensor::pallox::load_deque_methods();
  const py::object type = sensor::glue::add_type(module, sensor::pallox::kSpec, "Pallox");
  sensor::pallox::add_c_api(module, reinterpret_cast<PyTypeObject*>(type.ptr()));
}
