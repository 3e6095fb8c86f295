#include "record_pickling.hpp"

#include <string_view>

#include "core/records/lumet_state.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "record_message.hpp"

namespace sensor::tarnik {

namespace {

namespace names = record_message;

// A record message's parts, read without running Python code.
struct RecordParts {
  std::string_view mac;
  PyObject* record;
  core::worker::RecordMark mark;
};

// The data loops key their messages with the same interned names; a map made elsewhere may use equal strings.
bool is_key(PyObject* key, glue::Name& name) {
  PyObject* wanted = name.get().ptr();
  return key == wanted || (PyUnicode_CheckExact(key) && PyUnicode_Compare(key, wanted) == 0);
}

// The parts of `message` when it is a record message of exactly the shape a data loop publishes.
std::optional<RecordParts> parts_of(PyObject* message, const drovik::DrovikApi& api) {
  if (!PyDict_CheckExact(message)) return std::nullopt;
  const Py_ssize_t size = PyDict_GET_SIZE(message);
  if (size != 3 && size != 4) return std::nullopt;
  Py_ssize_t at = 0;
  PyObject* keys[4];
  PyObject* values[4];
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!PyDict_Next(message, &at, &keys[i], &values[i])) return std::nullopt;
  }
  if (!is_key(keys[0], names::type) || !PyUnicode_CheckExact(values[0]) ||
      PyUnicode_Compare(values[0], names::kind.get().ptr()) != 0 || !is_key(keys[1], names::mac) ||
      !PyUnicode_CheckExact(values[1]) || !is_key(keys[2], names::data) || Py_TYPE(values[2]) != api.lumet_type) {
    return std::nullopt;
  }
  Py_ssize_t length = 0;
  const char* mac = PyUnicode_AsUTF8AndSize(values[1], &length);
  if (mac == nullptr) {
    PyErr_Clear();  // a MAC that is not UTF-8: pickle.dumps says so
    return std::nullopt;
  }
  RecordParts parts{{mac, static_cast<std::size_t>(length)}, values[2], {}};
  if (size == 3) return parts;
  if (!is_key(keys[3], names::stream) || !PyLong_CheckExact(values[3])) return std::nullopt;
  const unsigned long long tag = PyLong_AsUnsignedLongLong(values[3]);
  if (tag == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();  // a tag that no uint64 holds: pickle.dumps writes it
    return std::nullopt;
  }
  parts.mark = {core::worker::RecordMark::Kind::Stream, tag};
  return parts;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> RecordPickling::pickle(std::span<const Message> messages) {
  const drovik::DrovikApi& api = drovik::drovik_api();
  batch_.clear();
  for (const Message& message : messages) {
    const std::optional<RecordParts> parts = parts_of(message.item, api);
    if (!parts) return std::nullopt;
    const core::records::ChannelSamples* samples = api.samples_of(parts->record, &scratch_);
    if (samples == nullptr) return std::nullopt;  // samples that are not Samples: the record's state says so
    const core::records::LumetState state(*api.record_of(parts->record), *samples);
    batch_.add(parts->mac, state.size(), [&](std::span<std::uint8_t> out) { state.write(out); }, parts->mark);
  }
  return batch_.finish();
}

}  // namespace sensor::tarnik
