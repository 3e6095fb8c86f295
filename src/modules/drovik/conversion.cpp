// A batch record to and from the wire table.
#include "core/records/lumet_wire.hpp"
#include "field_values.hpp"
#include "pyglue/exit_safe.hpp"
#include "pyglue/arguments.hpp"
#include "pyglue/capi.hpp"
#include "records.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace sensor::drovik {

namespace {

std::span<const std::uint8_t> bytes_of(py::handle buf) {
  const std::string_view view = glue::exact_bytes(buf, "buf");
  return {reinterpret_cast<const std::uint8_t*>(view.data()), view.size()};
}

using AcquireSample = PyObject* (*)(PyObject* pool);

// The pool type registered through the C API and its C++ acquire_sample(); set
// under the GIL when the pool's module loads, kept for the process's life.
PyTypeObject* g_sample_pool_type = nullptr;
AcquireSample g_acquire_sample = nullptr;

// The registered acquire_sample() when `pool` is exactly the registered type, else nullptr.
AcquireSample native_acquire(py::handle pool) {
  return g_sample_pool_type != nullptr && Py_TYPE(pool.ptr()) == g_sample_pool_type ? g_acquire_sample : nullptr;
}

// Fills each rebuilt channel with samples from pool.acquire_sample(), which a
// registered pool type answers without a Python call. The pool may run Python
// code, which may replace the record's channel list: each finished channel goes
// to the list the record holds at that moment. A channel's samples gather in C++ until it is
// finished, so that its list is made at its final size.
class PooledChannels {
 public:
  PooledChannels(LumetObject& target, py::handle pool) : target_(target), pool_(pool), native_(native_acquire(pool)) {}
  ~PooledChannels() {
    for (PyObject* sample : channel_) Py_DECREF(sample);  // a channel left unfinished by a failure
  }
  PooledChannels(const PooledChannels&) = delete;
  PooledChannels& operator=(const PooledChannels&) = delete;

  void begin_channel() {}
  void sample(const core::records::WireSample& wire) {
    py::object sample = acquire();
    if (Py_TYPE(sample.ptr()) != sample_type()) {
      glue::raise_incorrect_type("acquire_sample()", "Sample", sample);
    }
    sample_value(sample.ptr()) = core::records::from_wire(wire);
    channel_.push_back(sample.ptr());
    sample.release();
  }
  void end_channel() {
    py::list channel(channel_.size());
    for (std::size_t i = 0; i < channel_.size(); ++i) {
      PyList_SET_ITEM(channel.ptr(), static_cast<Py_ssize_t>(i), channel_[i]);
    }
    channel_.clear();
    if (PyList_Append(channel_list(target_).ptr(), channel.ptr()) < 0) throw py::error_already_set();
  }

 private:
  py::object acquire() {
    // Interned at the first sample, under the GIL; lives as long as the process.
    static PyObject* name = nullptr;
    if (name == nullptr) name = PyUnicode_InternFromString("acquire_sample");
    if (name == nullptr) throw py::error_already_set();
    PyObject* self = pool_.ptr();
    PyObject* result = native_ != nullptr ? native_(self) : glue::vectorcall_method_parking(name, &self, 1, nullptr);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
  }

  LumetObject& target_;
  py::handle pool_;
  AcquireSample native_;
  std::vector<PyObject*> channel_;  // references owned until the channel's list takes them
};

// The steps of rebuilding, in the order whose partial results a failure leaves behind.
void rebuild(std::span<const std::uint8_t> buffer, LumetObject& data, py::handle pool) {
  reset_lumet(data);
  const auto table = core::records::LumetTable::root(buffer);
  core::records::LumetRecord& record = data.record;
  if (const auto mac = table.device_mac()) {
    std::string text(mac->begin(), mac->end());
    py::reinterpret_steal<py::object>(decode_mac(text));  // strict UTF-8
    record.device_mac = std::move(text);
  }
  to_data_type(table.data_type());  // ValueError before any field changes
  core::records::read_scalars(table, record);
  if (pool && !pool.is_none()) {
    PooledChannels channels(data, pool);
    core::records::for_each_channel(table, channels);
    return;
  }
  // Without a pool the samples stay in C++ until they are read.
  struct Sink {
    core::records::ChannelSamples& channels;
    std::vector<core::records::SampleValue>* current = nullptr;
    void begin_channel() { current = &channels.add_channel(); }
    void sample(const core::records::WireSample& wire) { current->push_back(core::records::from_wire(wire)); }
    void end_channel() {}
  } sink{record.channel_samples};
  record.channel_samples.clear();
  core::records::for_each_channel(table, sink);
  take_pending(data);
}

}  // namespace

void register_sample_pool(PyTypeObject* pool_type, AcquireSample acquire_sample) {
  g_sample_pool_type = pool_type;
  g_acquire_sample = acquire_sample;
}

py::bytes lumet_to_flatbuffers(LumetObject& lumet) {
  core::records::ChannelSamples scratch;
  const core::records::ChannelSamples* samples = nullptr;
  if (!samples_of(lumet, scratch, samples)) {
    glue::raise_error(PyExc_TypeError, "channelSamples must hold one list of Sample objects per channel");
  }
  thread_local core::records::LumetEncoder encoder(1024);
  const auto bytes = encoder.encode(lumet.record, *samples);
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

py::object lumet_from_flatbuffers(PyObject*, glue::Arguments<1> arguments) {
  const auto [buf] = arguments;
  const auto buffer = bytes_of(buf);
  py::object data = py::reinterpret_steal<py::object>(make_lumet());
  rebuild(buffer, lumet_of(data.ptr()), py::none());
  return data;
}

py::object lumet_from_flatbuffers_pooled(PyObject*, glue::Arguments<3> arguments) {
  const auto [buf, data, pool] = arguments;
  const auto buffer = bytes_of(buf);
  if (!is_lumet(data.ptr())) glue::raise_incorrect_type("data", "Lumet", data);
  rebuild(buffer, lumet_of(data.ptr()), pool);
  return py::reinterpret_borrow<py::object>(data);
}

}  // namespace sensor::drovik
