// What an init changes of its context, kept as it was when the init began, so
// that an init that fails (or is cancelled) puts it all back: the decoder goes
// on with the configuration it had, the one the recording holds, and the
// context agrees with its profile, which keeps the earlier init's device
// information. A part-way configuration is no sound one (a fresh DeviceInfo
// half filled sizes impedance packages by the channels read so far).
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace sensor::velmora {

class InitRollback {
 public:
  // GIL: the fields as they are now.
  explicit InitRollback(PyObject* self);
  // GIL: each field back; the maps keep their identity, each template slot its record.
  void restore(PyObject* self) const;

 private:
  pybind11::object device_info_, feature_map_, notify_flags_, notify_map_, filter_map_, lumets_;
  bool new_emg_ = false;
  bool contains_qat6_ = false;
};

}  // namespace sensor::velmora
