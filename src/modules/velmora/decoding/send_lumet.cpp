#include "modules/velmora/decoding/send_lumet.hpp"

#include <string>
#include <vector>

#include "modules/velmora/context.hpp"
#include "modules/velmora/decoding/queue_access.hpp"
#include "core/data_context/burst_output.hpp"
#include "core/decoding/record_serializer.hpp"
#include "modules/velmora/decoding/hand_off.hpp"
#include "modules/velmora/decoding/intake_settings.hpp"
#include "modules/drovik/drovik_api.hpp"
#include "modules/pallox/pallox_api.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/declaration.hpp"
#include "pyglue/sdk_log.hpp"

namespace sensor::velmora {

namespace {

using core::records::LumetRecord;
using core::records::SampleValue;

// Positions [begin, begin + count) of channel c's pending list, as far as they
// exist (count < 0: to its end); a channel the template has no list for gives none.
py::list cut_channel(const py::list& pending, std::int64_t c, Py_ssize_t begin, Py_ssize_t count) {
  if (c >= static_cast<std::int64_t>(pending.size()) || !PyList_Check(pending[c].ptr())) return py::list();
  PyObject* channel = pending[c].ptr();
  const Py_ssize_t size = PyList_GET_SIZE(channel);
  const Py_ssize_t end = count < 0 ? size : std::min(size, begin + count);
  PyObject* slice = PyList_GetSlice(channel, std::min(begin, size), end);
  if (slice == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::list>(slice);
}

// The wire table of one outgoing record, through the decoder's own serialiser
// (time stamps and sample indices past int32 wrap, as the intake's do).
void serialise(const LumetRecord& fields, const py::list& channels, core::decoding::RecordSerializer& serializer) {
  if (channels.size() > core::decoding::RecordView::kMaxChannels) {
    glue::raise_error(PyExc_ValueError,
                      "more than " + std::to_string(core::decoding::RecordView::kMaxChannels) + " channels");
  }
  const drovik::DrovikApi& api = drovik::drovik_api();
  std::vector<std::vector<SampleValue>> values(channels.size());
  core::decoding::RecordView view;
  view.data_type = fields.data_type;
  view.device_mac = fields.device_mac;
  view.sample_rate = fields.sample_rate;
  view.channel_count = static_cast<std::int64_t>(channels.size());
  view.min_package_sample_count = fields.min_package_sample_count;
  view.lost_package_count = fields.lost_package_count;
  for (std::size_t c = 0; c < channels.size(); ++c) {
    for (py::handle sample : py::reinterpret_borrow<py::list>(channels[c])) {
      if (!drovik::is_sample(sample.ptr(), api))
        glue::raise_error(PyExc_ValueError, "a channel holds something other than a Sample");
      values[c].push_back(drovik::sample_value(sample.ptr()));
    }
    view.channels[c] = values[c];
  }
  serializer.record(core::decoding::LumetType::DATA_TYPE_EEG, view);  // the slot is not carried
}

// One outgoing record: serialised and offered, then back to the pool in every case.
void hand_off_one(PyObject* self, DataPathQueue& parsed, py::handle pool, const LumetRecord& fields, py::handle record,
                  const py::list& channels) {
  core::data_context::BurstOutput output;
  output.keep_decoded(data_log_on(self));  // its row shows the values the wire table narrows
  core::decoding::RecordSerializer serializer{output};
  bool serialised = false;
  try {
    serialise(fields, channels, serializer);
    serialised = true;
  } catch (py::error_already_set& failure) {
    sdklog::error(kTag, "Failed to serialize Lumet to FlatBuffers: " + error_text(failure));
  } catch (const std::exception& failure) {  // a value past its wire field
    sdklog::error(kTag, std::string("Failed to serialize Lumet to FlatBuffers: ") + failure.what());
  }
  if (serialised) {
    note_wrapped_records(self, serializer);
    hand_off_burst(self, parsed, output, py::handle(), HandOff::read(self));
  }
  pallox::release_record(pool, record);
}

py::object method_send_lumet(PyObject* self, glue::Arguments<2> arguments) {
  const auto [lumet, buf] = arguments;
  const drovik::DrovikApi& api = drovik::drovik_api();
  const LumetRecord* template_record = api.record_of(lumet.ptr());
  if (template_record == nullptr) throw py::error_already_set();
  if (!state_of(self).decoder.transferring().load()) return py::none();

  const auto pending = py::reinterpret_steal<py::list>(api.channel_samples(lumet.ptr()));
  if (!pending) throw py::error_already_set();
  if (pending.size() == 0) return py::none();
  const std::int64_t per_record = template_record->min_package_sample_count;
  const Py_ssize_t on_channel0 = PyList_Check(pending[0].ptr()) ? PyList_GET_SIZE(pending[0].ptr()) : 0;
  // A size of 0 or less would cut without end; such a template is left as it is.
  if (per_record <= 0 || on_channel0 < per_record) return py::none();

  // The six fields the records carry, as they are at the cut.
  LumetRecord carried;
  carried.data_type = template_record->data_type;
  carried.device_mac = template_record->device_mac;
  carried.sample_rate = template_record->sample_rate;
  carried.channel_count = template_record->channel_count;
  carried.min_package_sample_count = per_record;
  carried.lost_package_count = template_record->lost_package_count;
  const std::int64_t channel_count = std::max<std::int64_t>(carried.channel_count, 0);

  set_field(lumet.ptr(), "channelSamples", py::list());
  const py::object pool = field(self, "_object_pool");
  struct Outgoing {
    py::object record;
    py::list channels;
  };
  std::vector<Outgoing> outgoing;
  Py_ssize_t offset = 0;
  for (std::int64_t cut = 0; cut < on_channel0 / per_record; ++cut, offset += per_record) {
    py::list channels;
    for (std::int64_t c = 0; c < channel_count; ++c) channels.append(cut_channel(pending, c, offset, per_record));
    py::object record = pallox::acquire_record(pool);
    set_field(record.ptr(), "channelSamples", channels);  // so that the pool takes the samples back with it
    outgoing.push_back({std::move(record), std::move(channels)});
  }
  py::list rest;
  for (std::int64_t c = 0; c < channel_count; ++c) rest.append(cut_channel(pending, c, offset, -1));
  set_field(lumet.ptr(), "channelSamples", rest);

  const DataPathQueuePtr parsed = data_path_queue_for(buf);
  for (const Outgoing& record : outgoing) hand_off_one(self, *parsed, pool, carried, record.record, record.channels);
  return py::none();
}

}  // namespace

void add_send_lumet_methods(std::vector<PyMethodDef>& table) {
  table.push_back(glue::declare_method<&method_send_lumet>(
      "sendLumet", {"lumet", "buf"}, "Cuts the template's samples into records and queues them in buf."));
}

}  // namespace sensor::velmora
