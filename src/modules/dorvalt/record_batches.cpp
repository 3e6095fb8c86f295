/*
 * Turns the pickle of a worker's record batch into the message dict that pickle.loads would give.
 * read_record_batch fills records_ only for a pickle that rebuilds records with
 * sensor.drovik._lumet_from_state. Each record becomes a dict of type, device_mac, data and, for a
 * stream mark, stream. Its data is rebuilt from its state bytes through the drovik C API, and the
 * batch dict wraps the list of records.
 */
#include "record_batches.hpp"

#include <string_view>
#include <utility>

#include "modules/drovik/drovik_api.hpp"
#include "pyglue/name.hpp"

namespace sensor::dorvalt {

constinit glue::Name g_message_type{"type"};
constinit glue::Name g_message_mac{"device_mac"};

namespace {

using core::worker::PickledRecord;
using core::worker::RecordMark;

constinit glue::Name g_batch_kind{"drovik_batch"};
constinit glue::Name g_records{"records"};
constinit glue::Name g_record_kind{"drovik"};
constinit glue::Name g_data{"data"};
constinit glue::Name g_stream{"stream"};

py::object owned(PyObject* made) {
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// PyDict_SetItem does not steal `value`, so the caller keeps its own reference.
void put(const py::dict& map, glue::Name& key, py::handle value) {
  if (PyDict_SetItem(map.ptr(), key.get().ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// Text of a pickle as pickle.loads decodes it.
py::object text(std::span<const std::uint8_t> bytes) {
  return owned(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()),
                                    "surrogatepass"));
}

}  // namespace

std::optional<py::object> RecordBatches::message_of(std::span<const std::uint8_t> pickle) {
  if (!core::worker::read_record_batch(pickle, "sensor.drovik", "_lumet_from_state", records_)) return std::nullopt;
  const drovik::DrovikApi& api = drovik::drovik_api();
  py::list records(records_.size());
  // A MAC is one object for all its records, as the pickle's memo makes it.
  std::vector<std::pair<std::span<const std::uint8_t>, py::object>> macs;
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const PickledRecord& pickled = records_[i];
    py::dict record;
    put(record, g_message_type, g_record_kind.get());
    // A linear search: fifty records from two sensors, for example, make only two str objects,
    // shared by all fifty dicts.
    auto known =
        std::ranges::find_if(macs, [&](const auto& mac) { return std::ranges::equal(mac.first, pickled.mac); });
    if (known == macs.end()) known = macs.emplace(macs.end(), pickled.mac, text(pickled.mac));
    put(record, g_message_mac, known->second);
    put(record, g_data, owned(api.lumet_from_state(pickled.state.data(), pickled.state.size())));
    if (pickled.mark.kind == RecordMark::Kind::Stream) {
      put(record, g_stream, owned(PyLong_FromUnsignedLongLong(pickled.mark.tag)));
    }
    // The list was made at its final size with empty slots. PyList_SET_ITEM takes the reference
    // that release() gives up.
    PyList_SET_ITEM(records.ptr(), static_cast<Py_ssize_t>(i), record.release().ptr());
  }
  py::dict batch;
  put(batch, g_message_type, g_batch_kind.get());
  put(batch, g_records, records);
  return batch;
}

}  // namespace sensor::dorvalt
