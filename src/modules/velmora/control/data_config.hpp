// The per-type configuration steps that init runs, by name.
#pragma once

#include <cstdint>

#include <Python.h>

#include "pyglue/coroutine.hpp"

namespace sensor::velmora {

enum class ConfigurationStep {
  EMG,
  Gesture,
  EEG,
  ECG,
  Impedance,
  Brth,
  IMU,
  Euler,
  ZentorQuat,
  ZentorAcc,
  ZentorGyro,
  PPG,
  MagAngle,
};

// Whether the context's _chip_type is the named BLEChipType member.
bool chip_is(PyObject* self, const char* member);

// The step's coroutine; its result is the channel count of the template it built.
glue::Coro configure_step(ConfigurationStep step, pybind11::object self, std::int64_t package_count);

}  // namespace sensor::velmora
