// sensor.drovik.Lumet: one batch of samples with its stream configuration and
// package counters; fifteen typed fields and no others.
#include "core/records/lumet_state.hpp"
#include "core/records/lumet_wire.hpp"
#include "field_values.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/fastcall.hpp"
#include "pyglue/native_type.hpp"
#include "records.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

namespace sensor::drovik {

namespace {

// Null until add_lumet_type runs. is_lumet, make_lumet and lumet_type all read it, so none of them
// works before the module has loaded.
PyTypeObject* g_lumet_type = nullptr;

constexpr glue::Constructor<0> kConstructor{"Lumet", {}, "One batch of samples of one data type from one sensor."};

LumetObject& self_of(PyObject* self) { return *reinterpret_cast<LumetObject*>(self); }

// Empties the record's list in place: the list object stays the same, so anyone who holds it sees
// it empty.
void empty_list(LumetObject& lumet) {
  if (PyList_SetSlice(lumet.channel_samples, 0, PY_SSIZE_T_MAX, nullptr) < 0) throw py::error_already_set();
}

}  // namespace

// The samples' state (records.hpp): its transitions, the only code that changes it.

namespace {

// The one writer of lumet.samples; the state's bytes are kept only while Folded.
void set_samples_state(LumetObject& lumet, SampleState state, std::span<const std::uint8_t> folded = {}) {
  if (state == SampleState::Folded) {
    lumet.folded.assign(folded.begin(), folded.end());
  } else {
    // Swapping with an empty vector frees the capacity of the bytes, which clear() would keep.
    std::vector<std::uint8_t>().swap(lumet.folded);
  }
  lumet.samples = state;
}

// Someone beside the record holds its list: they must see its samples in it, so they may not wait elsewhere.
bool list_shared(const LumetObject& lumet) { return Py_REFCNT(lumet.channel_samples) != 1; }

// Any -> Read: the samples are the list's, which the caller filled or emptied.
void settle_in_list(LumetObject& lumet) { set_samples_state(lumet, SampleState::Read); }

// Read, with an empty list that nobody else holds -> Folded: the samples wait in `state`, checked already.
void fold(LumetObject& lumet, std::span<const std::uint8_t> state) {
  // `state` is the whole pickle state, fields and samples; unfold later reads only its samples
  // from it.
  set_samples_state(lumet, SampleState::Folded, state);
}

// Pending or Folded -> Read: the samples become Sample objects in the (empty) list.
void materialize(LumetObject& lumet) {
  if (lumet.samples == SampleState::Read) return;
  // unfold comes first, so a Folded record's samples are in record.channel_samples before they are
  // copied out.
  unfold(lumet);
  const core::records::ChannelSamples& channels = lumet.record.channel_samples;
  // The new channels are built apart and put in only when complete, so a failure on the way leaves
  // the record's list as it was.
  py::list built(channels.channel_count());
  for (std::size_t c = 0; c < channels.channel_count(); ++c) {
    const auto values = channels.channel(c);
    PyObject* channel = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (channel == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(built.ptr(), static_cast<Py_ssize_t>(c), channel);
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyList_SET_ITEM(channel, static_cast<Py_ssize_t>(i), make_sample(values[i]));
    }
  }
  // Replaces the contents of the record's own list rather than the list itself, so anyone holding
  // that list sees the samples.
  if (PyList_SetSlice(lumet.channel_samples, 0, PY_SSIZE_T_MAX, built.ptr()) < 0) throw py::error_already_set();
  settle_in_list(lumet);
  // The C++ copies are dropped: in Read, the list is the only home of the samples.
  lumet.record.channel_samples.clear();
}

}  // namespace

// Folded -> Pending.
void unfold(LumetObject& lumet) {
  if (lumet.samples != SampleState::Folded) return;
  // The room of records gone, for the samples; the record keeps its fields.
  core::records::LumetRecord room;
  record_storage().take(room);
  // The record takes the channel storage handed out by record_storage(), and its own old channel
  // storage goes back with `room`.
  std::swap(room.channel_samples, lumet.record.channel_samples);
  core::records::read_lumet_samples(lumet.folded, lumet.record.channel_samples);
  // Setting Pending frees the folded bytes, whose samples are now in channel_samples.
  set_samples_state(lumet, SampleState::Pending);
  record_storage().give_back(room);
}

// Any -> Pending, or -> Read when the list is shared.
void take_pending(LumetObject& lumet) {
  // The list is emptied before the state changes. If another holder shares it, the samples become
  // Sample objects in it at once, so that holder never finds it empty while the samples wait in
  // C++.
  empty_list(lumet);
  set_samples_state(lumet, SampleState::Pending);
  if (list_shared(lumet)) materialize(lumet);
}

namespace {

// `Field` is the record member. The setter's closure pointer is the field's name, used in its
// error messages.
template <std::int64_t core::records::LumetRecord::* Field>
PyObject* get_int(PyObject* self, void*) {
  return PyLong_FromLongLong(self_of(self).record.*Field);
}
template <std::int64_t core::records::LumetRecord::* Field>
int set_int(PyObject* self, PyObject* value, void* name) {
  // guarded gives -1 with the Python error set when the conversion throws; the field is assigned
  // only on success.
  return glue::guarded(-1, [&] {
    self_of(self).record.*Field = int64_field(value, static_cast<const char*>(name));
    return 0;
  });
}
template <double core::records::LumetRecord::* Field>
PyObject* get_real(PyObject* self, void*) {
  return PyFloat_FromDouble(self_of(self).record.*Field);
}
template <double core::records::LumetRecord::* Field>
int set_real(PyObject* self, PyObject* value, void* name) {
  return glue::guarded(-1, [&] {
    self_of(self).record.*Field = real_field(value, static_cast<const char*>(name));
    return 0;
  });
}

PyObject* get_mask(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(self_of(self).record.channel_mask); }
int set_mask(PyObject* self, PyObject* value, void*) {
  return glue::guarded(-1, [&] {
    self_of(self).record.channel_mask = uint64_field(value, "channelMask");
    return 0;
  });
}

PyObject* get_mac(PyObject* self, void*) {
  // A new str is decoded from the stored UTF-8 bytes on each read.
  return glue::guarded<PyObject*>(nullptr, [&] { return decode_mac(self_of(self).record.device_mac); });
}
int set_mac(PyObject* self, PyObject* value, void*) {
  return glue::guarded(-1, [&] {
    self_of(self).record.device_mac = text_field(value, "deviceMac");
    return 0;
  });
}

PyObject* get_data_type(PyObject* self, void*) {
  return glue::guarded<PyObject*>(nullptr, [&] { return data_type_value(self_of(self).record.data_type); });
}
// No enum check: any integer is stored, 999 say, and reads back as the plain int 999 through
// data_type_value.
int set_data_type(PyObject* self, PyObject* value, void*) {
  return glue::guarded(-1, [&] {
    self_of(self).record.data_type = int64_field(value, "dataType");
    return 0;
  });
}

PyObject* get_channel_samples(PyObject* self, void*) {
  // Reading the list first turns Pending or Folded samples into Sample objects.
  return glue::guarded<PyObject*>(nullptr, [&] { return channel_list(self_of(self)).release().ptr(); });
}
// The given list itself becomes the record's, not a copy of it. The former list is released, and
// any samples waiting in C++ are dropped.
int set_channel_samples(PyObject* self, PyObject* value, void*) {
  return glue::guarded(-1, [&] {
    if (value == nullptr) refuse_delete("channelSamples");
    py::list list = glue::exact_list(value, "channelSamples");
    LumetObject& lumet = self_of(self);
    Py_SETREF(lumet.channel_samples, list.release().ptr());
    settle_in_list(lumet);
    lumet.record.channel_samples.clear();
    return 0;
  });
}

using core::records::LumetRecord;
// Field order as the record lists them.
PyGetSetDef kFields[] = {
    {"deviceMac", get_mac, set_mac, "MAC of the sensor", nullptr},
    {"dataType", get_data_type, set_data_type, "DataType of the batch", nullptr},
    {"sampleRate", get_real<&LumetRecord::sample_rate>, set_real<&LumetRecord::sample_rate>,
     "samples per second of each channel", (void*)"sampleRate"},
    {"channelCount", get_int<&LumetRecord::channel_count>, set_int<&LumetRecord::channel_count>, "number of channels",
     (void*)"channelCount"},
    {"packageSampleCount", get_int<&LumetRecord::package_sample_count>, set_int<&LumetRecord::package_sample_count>,
     "samples per channel in one package", (void*)"packageSampleCount"},
    {"packageIndexLength", get_int<&LumetRecord::package_index_length>, set_int<&LumetRecord::package_index_length>,
     "bytes of package index", (void*)"packageIndexLength"},
    {"channelSamples", get_channel_samples, set_channel_samples, "one list of Sample per channel", nullptr},
    {"lastPackageCounter", get_int<&LumetRecord::last_package_counter>, set_int<&LumetRecord::last_package_counter>,
     "packages received; -1 after clear()", (void*)"lastPackageCounter"},
    {"lastPackageIndex", get_int<&LumetRecord::last_package_index>, set_int<&LumetRecord::last_package_index>,
     "index of the last package", (void*)"lastPackageIndex"},
    {"lostPackageCount", get_int<&LumetRecord::lost_package_count>, set_int<&LumetRecord::lost_package_count>,
     "packages counted as lost", (void*)"lostPackageCount"},
    {"resolutionBits", get_int<&LumetRecord::resolution_bits>, set_int<&LumetRecord::resolution_bits>,
     "bits per raw value", (void*)"resolutionBits"},
    {"resolutionSigned", get_int<&LumetRecord::resolution_signed>, set_int<&LumetRecord::resolution_signed>,
     "nonzero for signed raw values", (void*)"resolutionSigned"},
    {"channelMask", get_mask, set_mask, "bit mask of the active channels", nullptr},
    {"minPackageSampleCount", get_int<&LumetRecord::min_package_sample_count>,
     set_int<&LumetRecord::min_package_sample_count>, "samples per channel at which a batch is cut",
     (void*)"minPackageSampleCount"},
    {"K", get_real<&LumetRecord::k>, set_real<&LumetRecord::k>, "scale from raw value to value", (void*)"K"},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `args` is null only from make_lumet, which skips binding. The list is made before tp_alloc, so a
// failure in either leaves no half-built record. The C++ members are built in place because
// tp_alloc gives zeroed memory, not constructed objects.
PyObject* lumet_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (args != nullptr) glue::bind_arguments<0>(kConstructor.signature(), args, kwargs);
    py::list channel_samples;
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    LumetObject& lumet = self_of(self);
    new (&lumet.record) core::records::LumetRecord();
    new (&lumet.folded) std::vector<std::uint8_t>();
    lumet.channel_samples = channel_samples.release().ptr();
    // A new record starts Read, with its samples in the empty list.
    lumet.samples = SampleState::Read;
    return self;
  });
}

int lumet_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(self_of(self).channel_samples);
  // Instances of a heap type hold a reference to their type, so they visit it too.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

// Breaks reference cycles through the samples list; the list itself stays.
int lumet_clear_references(PyObject* self) {
  PyObject* list = self_of(self).channel_samples;
  // The list is emptied but kept, so the record still has a list after a collection.
  if (list != nullptr) PyList_SetSlice(list, 0, PY_SSIZE_T_MAX, nullptr);
  return 0;
}

void lumet_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so the collector never visits a half-destroyed record.
  PyObject_GC_UnTrack(self);
  LumetObject& lumet = self_of(self);
  Py_CLEAR(lumet.channel_samples);
  // The record's capacity goes back to storage before its destructor runs.
  record_storage().give_back(lumet.record);
  lumet.record.~LumetRecord();
  std::destroy_at(&lumet.folded);
  type->tp_free(self);
  // The reference to the heap type that each instance holds is released last.
  Py_DECREF(type);
}

py::object lumet_reset(PyObject* self) {
  reset_lumet(self_of(self));
  return py::none();
}

py::object lumet_clear(PyObject* self) {
  clear_lumet(self_of(self));
  return py::none();
}

py::object lumet_to_flatbuffers_method(PyObject* self) { return lumet_to_flatbuffers(self_of(self)); }

// The state: one bytes blob (fields and all samples), or (blob, list) when the
// list holds something other than lists of Sample.
py::object lumet_getstate(PyObject* self) {
  LumetObject& lumet = self_of(self);
  core::records::ChannelSamples scratch;
  const core::records::ChannelSamples* samples = nullptr;
  // `typed` is false when the list holds anything but lists of Sample. The blob then carries no
  // samples, and the list goes along with it as it is.
  const bool typed = samples_of(lumet, scratch, samples);
  if (!typed) {
    scratch.clear();
    samples = &scratch;
  }
  const core::records::LumetState state(lumet.record, *samples);
  // The bytes object is made at the exact size and written in place, with no copy.
  py::bytes blob(nullptr, static_cast<Py_ssize_t>(state.size()));
  state.write({reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(blob.ptr())), state.size()});
  if (typed) return blob;
  return py::make_tuple(blob, py::reinterpret_borrow<py::list>(lumet.channel_samples));
}

// The record's fields and samples from its state's bytes; its channelSamples list the given one, when the state
// carries one. Every byte is checked here; the samples themselves are read when they are first wanted, on the
// thread that wants them (a record's callback, say, rather than the intake that unpickled it), unless someone
// holds the list, who must see them in it now.
void set_state(LumetObject& lumet, std::span<const std::uint8_t> state, py::handle list) {
  // Only the fields are read now when no list is given and nobody else holds the record's list.
  // Otherwise the samples are read at once into storage taken from record_storage().
  const bool folds = !list && !list_shared(lumet);
  core::records::LumetRecord record;
  if (folds) {
    core::records::read_lumet_fields(state, record);
  } else {
    record_storage().take(record);  // the room of records gone
    core::records::read_lumet_state(state, record);
  }
  // Checked before anything of the record changes, so a refused state leaves the record as it was.
  py::reinterpret_steal<py::object>(decode_mac(record.device_mac));  // refuse a MAC that is not UTF-8
  empty_list(lumet);
  settle_in_list(lumet);
  std::swap(lumet.record, record);
  // After the swap, `record` holds the old fields and storage, which go back to record_storage().
  record_storage().give_back(record);
  if (list) {
    // The state's channels are inserted into the record's own emptied list; the state's list
    // object is not adopted.
    if (PyList_SetSlice(lumet.channel_samples, 0, 0, list.ptr()) < 0) throw py::error_already_set();
  } else if (folds) {
    fold(lumet, state);
  } else {
    take_pending(lumet);
  }
}

py::object lumet_setstate(PyObject* self, PyObject* state) {
  py::handle blob = state;
  py::handle list;
  // Only an exact 2-tuple is the (blob, list) form; anything else must be exactly bytes, as
  // exact_bytes requires.
  if (PyTuple_CheckExact(state) && PyTuple_GET_SIZE(state) == 2) {
    blob = PyTuple_GET_ITEM(state, 0);
    list = glue::exact_list(PyTuple_GET_ITEM(state, 1), "state");
  }
  const std::string_view bytes = glue::exact_bytes(blob, "state");
  set_state(self_of(self), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, list);
  return py::none();
}

// Rebuilds a record from its state: what a pickled record calls when it is loaded.
py::object lumet_from_state(glue::Arguments<1> arguments) {
  const auto [state] = arguments;
  py::object record = py::reinterpret_steal<py::object>(make_lumet());
  lumet_setstate(record.ptr(), state.ptr());
  return record;
}

PyObject* g_from_state = nullptr;  // the module's function, kept for the process

// A record pickles as one call of the module's rebuilding function with its state: no state set on an empty
// record afterwards, and no look-ups of the default reduction.
py::object lumet_reduce_ex(PyObject* self, PyObject*) {
  // The protocol argument is ignored. Pickling gives (sensor.drovik._lumet_from_state, (state,)),
  // whose call on load runs lumet_from_state.
  return py::make_tuple(py::handle(g_from_state), py::make_tuple(lumet_getstate(self)));
}

PyObject* lumet_repr(PyObject* self) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    LumetObject& lumet = self_of(self);
    std::size_t channels = 0;
    // Pending or Folded: the channels are counted in C++, unfolding first if needed, without
    // making any Sample objects.
    if (lumet.samples != SampleState::Read) {
      unfold(lumet);
      channels = lumet.record.channel_samples.channel_count();
    } else {
      channels = static_cast<std::size_t>(PyList_GET_SIZE(lumet.channel_samples));
    }
    py::object data_type = py::reinterpret_steal<py::object>(data_type_value(lumet.record.data_type));
    return py::str("Lumet(deviceMac={!r}, dataType={!r}, channels={}, lastPackageCounter={})")
        .format(py::reinterpret_steal<py::object>(decode_mac(lumet.record.device_mac)), data_type, channels,
                lumet.record.last_package_counter)
        .release()
        .ptr();
  });
}

PyMethodDef kMethods[] = {
    glue::declare_method<&lumet_reset>("reset", "Every field back to its default; the same list, emptied."),
    glue::declare_method<&lumet_clear>("clear",
                                       "Empties the samples and restarts package counting (lastPackageCounter -1)."),
    glue::declare_method<&lumet_to_flatbuffers_method>("to_flatbuffers",
                                                       "The record as one wire table, in a new bytes object."),
    glue::declare_class_method<&lumet_from_flatbuffers>("from_flatbuffers", {"buf"}, "A new record rebuilt from buf."),
    glue::declare_class_method<&lumet_from_flatbuffers_pooled>(
        "from_flatbuffers_pooled", {"buf", "data", "pool=None"},
        "Rebuilds data from buf, taking its samples from pool.acquire_sample() when a pool is given."),
    glue::method<&lumet_getstate>("__getstate__", nullptr),
    glue::method<&lumet_setstate>("__setstate__", nullptr),
    glue::method<&lumet_reduce_ex>("__reduce_ex__", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(lumet_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lumet_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(lumet_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(lumet_clear_references)},
    {Py_tp_getset, kFields},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(lumet_repr)},
    {Py_tp_doc, const_cast<char*>(kConstructor.type_doc())},
    {0, nullptr},
};

// GC support because the list may hold cycles back to the record; the type is immutable, so its
// slots stay those given here.
PyType_Spec kSpec = {"sensor.drovik.Lumet", sizeof(LumetObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE, kSlots};

}  // namespace

PyTypeObject* lumet_type() { return g_lumet_type; }

PyObject* lumet_from_state_bytes(std::span<const std::uint8_t> state) {
  py::object record = py::reinterpret_steal<py::object>(make_lumet());
  // A fresh record's list is held by nobody else, so its samples are folded and read only when
  // first wanted.
  set_state(self_of(record.ptr()), state, py::handle());
  return record.release().ptr();
}

PyObject* make_lumet() {
  // With null arguments, lumet_new skips its argument binding.
  PyObject* lumet = lumet_new(g_lumet_type, nullptr, nullptr);
  if (lumet == nullptr) throw py::error_already_set();
  return lumet;
}

bool is_lumet(PyObject* object) { return Py_TYPE(object) == g_lumet_type; }

LumetObject& lumet_of(PyObject* object) { return self_of(object); }

// reset and clear both empty the same list and leave the samples Read. They differ only in what
// the record's own reset() and clear() do to its fields.
void reset_lumet(LumetObject& lumet) {
  empty_list(lumet);
  settle_in_list(lumet);
  lumet.record.reset();
}

void clear_lumet(LumetObject& lumet) {
  empty_list(lumet);
  settle_in_list(lumet);
  lumet.record.clear();
}

py::list channel_list(LumetObject& lumet) {
  materialize(lumet);
  return py::reinterpret_borrow<py::list>(lumet.channel_samples);
}

bool samples_of(LumetObject& lumet, core::records::ChannelSamples& scratch,
                const core::records::ChannelSamples*& samples) {
  // Pending or Folded: the record's own C++ samples are used, unfolded first if needed, and
  // `scratch` is left alone.
  if (lumet.samples != SampleState::Read) {
    unfold(lumet);
    samples = &lumet.record.channel_samples;
    return true;
  }
  samples = &scratch;
  scratch.clear();
  PyObject* list = lumet.channel_samples;
  // Otherwise the list is copied into scratch: [[a, b], [c]] gives two channels, of two values and
  // one. A channel that is not a list, or an item that is not exactly a Sample, stops the copy
  // with false and leaves scratch partly filled.
  for (Py_ssize_t c = 0; c < PyList_GET_SIZE(list); ++c) {
    PyObject* channel = PyList_GET_ITEM(list, c);
    if (!PyList_Check(channel)) return false;
    auto& values = scratch.add_channel();
    values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(channel)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(channel); ++i) {
      PyObject* sample = PyList_GET_ITEM(channel, i);
      if (Py_TYPE(sample) != sample_type()) return false;
      values.push_back(sample_value(sample));
    }
  }
  return true;
}

void add_lumet_type(py::module_& module) {
  g_lumet_type =
      reinterpret_cast<PyTypeObject*>(glue::add_type(module, kSpec, "Lumet").release().ptr());  // kept for the process
  glue::def_function<&lumet_from_state>(module, "_lumet_from_state", {"state"},
                                        "A record rebuilt from its pickle state.");
  // Looked up after it is defined, because lumet_reduce_ex puts it into every pickled record.
  g_from_state = py::object(module.attr("_lumet_from_state")).release().ptr();
}

}  // namespace sensor::drovik
