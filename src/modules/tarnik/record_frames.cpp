/*
 * Turns a batch of outbound lane messages into one frame of the records pipe, and turns a frame's
 * body back into the batch map. frame_of first tries to write every message as a compact record
 * state through writer_. If any message is not a record of the exact published shape, or its
 * samples cannot be read, that attempt is dropped and the whole batch is pickled as its map
 * instead. message_of reads either kind of frame and rebuilds record maps from the interned names
 * of record_message. writer_, scratch_ and read_ are reused across calls, so a returned frame
 * lasts only until the next call.
 */
#include "record_frames.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "core/records/lumet_state.hpp"
#include "core/worker/record_batch.hpp"
#include "host.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "record_message.hpp"

namespace sensor::tarnik {

namespace {

namespace names = record_message;
namespace worker = core::worker;

// Made once, like the names of record_message, so every batch map reuses the same key and value
// objects.
constinit glue::Name g_batch_kind{"drovik_batch"};
constinit glue::Name g_records{"records"};

// A record message's parts, read without running Python code.
struct RecordParts {
  std::string_view mac;
  PyObject* record;
  worker::RecordMark mark;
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
  // Three keys for an untagged record, four when a stream tag follows; any other size is no record
  // message.
  if (size != 3 && size != 4) return std::nullopt;
  Py_ssize_t at = 0;
  PyObject* keys[4];
  PyObject* values[4];
  // PyDict_Next yields keys in insertion order. keys[0..3] must therefore be type, device_mac,
  // data and stream in the order a data loop inserts them; a map built in another order takes the
  // pickled path.
  for (Py_ssize_t i = 0; i < size; ++i) {
    if (!PyDict_Next(message, &at, &keys[i], &values[i])) return std::nullopt;
  }
  if (!is_key(keys[0], names::type) || !PyUnicode_CheckExact(values[0]) ||
      PyUnicode_Compare(values[0], names::kind.get().ptr()) != 0 || !is_key(keys[1], names::mac) ||
      !PyUnicode_CheckExact(values[1]) || !is_key(keys[2], names::data) || Py_TYPE(values[2]) != api.lumet_type) {
    return std::nullopt;
  }
  Py_ssize_t length = 0;
  // The UTF-8 buffer is cached on the str object, so the string_view in RecordParts borrows it
  // while the message lives.
  const char* mac = PyUnicode_AsUTF8AndSize(values[1], &length);
  if (mac == nullptr) {
    PyErr_Clear();  // a MAC that is not UTF-8: pickle writes it
    return std::nullopt;
  }
  RecordParts parts{{mac, static_cast<std::size_t>(length)}, values[2], {}};
  if (size == 3) return parts;
  if (!is_key(keys[3], names::stream) || !PyLong_CheckExact(values[3])) return std::nullopt;
  // PyLong_AsUnsignedLongLong returns (unsigned long long)-1 with an error set for negative or
  // too-large ints. A real tag of 2^64-1 gives the same value with no error, so only the error
  // check tells the two apart.
  const unsigned long long tag = PyLong_AsUnsignedLongLong(values[3]);
  if (tag == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    PyErr_Clear();  // a tag that no uint64 holds: pickle writes it
    return std::nullopt;
  }
  parts.mark = {worker::RecordMark::Kind::Stream, tag};
  return parts;
}

// Takes ownership of a new reference and turns a null result into the pending Python exception.
py::object new_object(PyObject* made) {
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

void put_item(const py::dict& map, glue::Name& key, py::handle value) {
  if (PyDict_SetItem(map.ptr(), key.get().ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// The map of a batch: {"type": "drovik_batch", "records": records}.
py::dict batch_map(py::list records) {
  py::dict batch;
  put_item(batch, names::type, g_batch_kind.get());
  put_item(batch, g_records, records);
  return batch;
}

// The frame is empty when the writer found the batch too long to fit in one frame.
std::span<const std::uint8_t> frame_or_refusal(std::optional<std::span<const std::uint8_t>> frame) {
  if (!frame) glue::raise_error(PyExc_ValueError, "a batch of records too long for the records pipe");
  return *frame;
}

}  // namespace

std::span<const std::uint8_t> RecordFrames::frame_of(std::span<const Message> messages) {
  const drovik::DrovikApi& api = drovik::drovik_api();
  // Starts a records frame. If a later message is no record, this frame is not finished and the
  // pickled path below is taken instead.
  writer_.begin_records();
  bool records = true;
  for (const Message& message : messages) {
    const std::optional<RecordParts> parts = parts_of(message.item, api);
    // Samples that are not Samples: the record's own pickle says so.
    const core::records::ChannelSamples* samples = parts ? api.samples_of(parts->record, &scratch_) : nullptr;
    if (samples == nullptr) {
      records = false;
      break;
    }
    // The state goes straight into the frame: size() reserves the room, and the callback fills the
    // span the writer hands it.
    const core::records::LumetState state(*api.record_of(parts->record), *samples);
    writer_.add(parts->mac, state.size(), [&](std::span<std::uint8_t> out) { state.write(out); }, parts->mark);
  }
  if (records) return frame_or_refusal(writer_.finish_records());
  // The list holds new references to the lane's own message objects, in lane order, so pickling
  // sees exactly those objects.
  py::list items(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(messages[i].item));
  }
  // `pickle` stays alive until the function returns, which covers writer_.pickled reading its
  // bytes.
  const py::object pickle = glue::call(host().dumps, batch_map(std::move(items)));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(pickle.ptr(), &data, &size) != 0) throw py::error_already_set();
  return frame_or_refusal(
      writer_.pickled({reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)}));
}

py::object RecordFrames::message_of(std::span<const std::uint8_t> body) {
  // frame_kind gives no value for a body it does not recognise. That case raises ValueError below,
  // as does a records frame that read_records rejects.
  const std::optional<worker::FrameKind> kind = worker::frame_kind(body);
  if (kind == worker::FrameKind::Pickled) {
    const std::span<const std::uint8_t> pickle = worker::pickle_of(body);
    const py::object bytes = new_object(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pickle.data()),
                                                                  static_cast<Py_ssize_t>(pickle.size())));
    return glue::call(host().loads, bytes);
  }
  if (kind != worker::FrameKind::Records || !worker::read_records(body, read_)) {
    glue::raise_error(PyExc_ValueError, "a frame of the records pipe that is no batch");
  }
  const drovik::DrovikApi& api = drovik::drovik_api();
  py::list records(read_.size());
  // A MAC is one object for all its records.
  std::vector<std::pair<std::span<const std::uint8_t>, py::object>> macs;
  for (std::size_t i = 0; i < read_.size(); ++i) {
    const worker::FramedRecord& framed = read_[i];
    py::dict record;
    put_item(record, names::type, names::kind.get());
    // Each distinct MAC is decoded once, and later records with equal bytes reuse that str. A MAC
    // that is not valid UTF-8 raises UnicodeDecodeError through new_object.
    auto known = std::ranges::find_if(macs, [&](const auto& mac) { return std::ranges::equal(mac.first, framed.mac); });
    if (known == macs.end()) {
      known = macs.emplace(macs.end(), framed.mac,
                           new_object(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(framed.mac.data()),
                                                           static_cast<Py_ssize_t>(framed.mac.size()), "strict")));
    }
    put_item(record, names::mac, known->second);
    // lumet_from_state rebuilds the record from its compact state; if it fails, its Python error
    // propagates.
    put_item(record, names::data, new_object(api.lumet_from_state(framed.state.data(), framed.state.size())));
    // Only stream-marked records get the fourth key, which matches the shape parts_of accepts on
    // the writing side.
    if (framed.mark.kind == worker::RecordMark::Kind::Stream) {
      put_item(record, names::stream, new_object(PyLong_FromUnsignedLongLong(framed.mark.tag)));
    }
    // PyList_SET_ITEM steals the reference that release() gives up and fills slot i of the
    // pre-sized list.
    PyList_SET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i), record.release().ptr());
  }
  return batch_map(std::move(records));
}

}  // namespace sensor::tarnik
