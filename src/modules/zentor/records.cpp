/*
 * Builds three Python record types from compile-time shapes, each a name, a list of field names
 * and a parallel list saying which fields default to 0.0 rather than 0. Every instance holds
 * kMaxFields object slots. Construction binds arguments to fields by position or by name and fills
 * the rest with zeros, while a member table exposes each slot as a writable attribute. Repr and
 * equality both read the slots through values. add_records creates the types in RecordKind order
 * into g_types, which make_record indexes, so it must run before any make_record.
 */
#include "records.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/native_type.hpp"

namespace sensor::zentor {

namespace {

// The longest shape, the raw configuration, has seven fields; shorter shapes leave their trailing
// slots null, which traverse and clear skip.
constexpr std::size_t kMaxFields = 7;

struct RecordObject {
  PyObject_HEAD PyObject* fields[kMaxFields];
};

struct Shape {
  const char* name;
  std::span<const char* const> fields;
  std::span<const bool> is_float;  // the default is 0.0 rather than 0
};

constexpr const char* kRawFields[] = {"fs", "resolution", "channel_mask", "batch_len", "K", "mode", "period"};
constexpr bool kRawFloats[] = {false, false, false, false, true, false, false};
constexpr const char* kCapFields[] = {"channel_count", "max_fs"};
constexpr bool kCapFloats[] = {false, false};
constexpr const char* kImuFields[] = {"channel_count", "fs", "batch_len", "accK", "gyroK"};
constexpr bool kImuFloats[] = {false, false, false, true, true};

constexpr Shape kRawShape{"RawDataConfig", kRawFields, kRawFloats};
constexpr Shape kCapShape{"EegRawDataCap", kCapFields, kCapFloats};
constexpr Shape kImuShape{"ImuRawDataConfig", kImuFields, kImuFloats};

// Indexed by the RecordKind value (RawDataConfig 0, EegRawDataCap 1, ImuRawDataConfig 2); each
// entry holds a reference taken from add_type that is never released.
std::array<PyObject*, 3> g_types{};

RecordObject* record(PyObject* self) { return reinterpret_cast<RecordObject*>(self); }

template <const Shape& S>
PyObject* record_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const glue::Signature signature{S.name, S.fields, 0};
    const auto given = glue::bind_arguments<kMaxFields>(signature, args, kwargs);
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) throw py::error_already_set();
    // An argument that was not given leaves its handle null and gets a new zero of the field's
    // kind; a given value gets its own reference through Py_NewRef.
    for (std::size_t i = 0; i < S.fields.size(); ++i) {
      record(self)->fields[i] =
          given[i] ? Py_NewRef(given[i].ptr()) : (S.is_float[i] ? PyFloat_FromDouble(0.0) : PyLong_FromLong(0));
    }
    return self;
  });
}

template <const Shape& S>
py::tuple values(PyObject* self) {
  py::tuple out(S.fields.size());
  for (std::size_t i = 0; i < S.fields.size(); ++i) {
    PyObject* value = record(self)->fields[i];
    // A slot is null after its attribute is deleted, which Py_T_OBJECT_EX allows, or after
    // record_clear; this raises the same AttributeError a plain read would.
    if (value == nullptr) {
      glue::raise_error(PyExc_AttributeError,
                        std::string("'") + Py_TYPE(self)->tp_name + "' object has no attribute '" + S.fields[i] + "'");
    }
    out[i] = py::reinterpret_borrow<py::object>(value);
  }
  return out;
}

template <const Shape& S>
PyObject* record_repr(PyObject* self) {
  return glue::guarded<PyObject*>(nullptr, [&] {
    const py::tuple fields = values<S>(self);
    std::string text = std::string(S.name) + "(";
    for (std::size_t i = 0; i < S.fields.size(); ++i) {
      if (i > 0) text += ", ";
      // For a default RawDataConfig this gives RawDataConfig(fs=0, resolution=0, channel_mask=0,
      // batch_len=0, K=0.0, mode=0, period=0).
      text += std::string(S.fields[i]) + "=" + py::repr(fields[i]).cast<std::string>();
    }
    return py::str(text + ")").release().ptr();
  });
}

template <const Shape& S>
PyObject* record_compare(PyObject* self, PyObject* other, int op) {
  return glue::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // Ordering, and comparison with another type, return NotImplemented so Python falls back to
    // its default; two records of the same type compare as tuples of their fields, in field order.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    return PyObject_RichCompare(values<S>(self).ptr(), values<S>(other).ptr(), op);
  });
}

int record_traverse(PyObject* self, visitproc visit, void* arg) {
  for (PyObject* field : record(self)->fields) Py_VISIT(field);
  // Instances of a heap type own a reference to it, so the type is visited too, and record_dealloc
  // releases it.
  Py_VISIT(Py_TYPE(self));
  return 0;
}

int record_clear(PyObject* self) {
  for (PyObject*& field : record(self)->fields) Py_CLEAR(field);
  return 0;
}

void record_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked before clearing so the collector never visits a half-cleared object; the type's
  // reference is dropped last.
  PyObject_GC_UnTrack(self);
  record_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

template <const Shape& S>
struct RecordType {
  static inline std::array<PyMemberDef, kMaxFields + 1> members = [] {
    std::array<PyMemberDef, kMaxFields + 1> out{};
    for (std::size_t i = 0; i < S.fields.size(); ++i) {
      // Each field maps to its slot's byte offset; with flags 0 the attribute can be set and
      // deleted, and the zeroed last entry ends the table.
      out[i] = {S.fields[i], Py_T_OBJECT_EX,
                static_cast<Py_ssize_t>(offsetof(RecordObject, fields) + i * sizeof(PyObject*)), 0, nullptr};
    }
    return out;
  }();
  // Each field is a keyword parameter whose default is a zero of its kind.
  static inline const char* doc = [] {
    std::vector<std::string> parameters;
    for (std::size_t i = 0; i < S.fields.size(); ++i) {
      parameters.push_back(std::string(S.fields[i]) + "=" + (S.is_float[i] ? "0.0" : "0"));
    }
    std::vector<const char*> texts;
    for (const std::string& parameter : parameters) texts.push_back(parameter.c_str());
    return glue::declaration::documented(S.name, glue::declaration::Receiver::None, texts,
                                         "A plain record of writable fields.");
  }();
  // Static so the spec's name stays valid; the text before the last dot becomes the type's
  // __module__.
  static inline std::string qualified = std::string("sensor.zentor.") + S.name;
  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(record_new<S>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(record_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(record_clear)},
      {Py_tp_members, members.data()},
      {Py_tp_repr, reinterpret_cast<void*>(record_repr<S>)},
      {Py_tp_richcompare, reinterpret_cast<void*>(record_compare<S>)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  static inline PyType_Spec spec = {qualified.c_str(), sizeof(RecordObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
                                    slots};
};

}  // namespace

void add_records(py::module_& module) {
  g_types[0] = glue::add_type(module, RecordType<kRawShape>::spec, kRawShape.name).release().ptr();
  g_types[1] = glue::add_type(module, RecordType<kCapShape>::spec, kCapShape.name).release().ptr();
  g_types[2] = glue::add_type(module, RecordType<kImuShape>::spec, kImuShape.name).release().ptr();
}

py::object make_record(RecordKind kind, const py::dict& fields) {
  return glue::call_with_keywords(g_types[static_cast<int>(kind)], py::tuple(), fields);
}

}  // namespace sensor::zentor
