// Configuring a context for its sensor: the initialisation sequence, the
// per-type template configuration and the replay configuration. The method
// bodies live in init_sequence.cpp, data_config.cpp and replay_config.cpp;
// the type's method table takes them through SENSOR_CONFIGURATION_METHODS.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include "pyglue/fastcall.hpp"

namespace sensor::velmora {

namespace py = pybind11;

py::object method_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_fetch_device_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_data_transfer(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

py::object method_init_emg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_gesture(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_eeg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_ecg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_brth(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_impedance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_ppg(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_imu(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_euler(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_zentor_quat(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_zentor_acc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_zentor_gyro(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_init_mag_angle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

py::object method_dump_replay_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
py::object method_load_replay_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The replay configuration of the context as it is now (init hands it to the device).
py::dict dump_replay_config(PyObject* self);

}  // namespace sensor::velmora

#define SENSOR_CONFIG_METHOD(body, name, doc) \
  ::sensor::glue::method<&::sensor::velmora::body>(name, name "($self, packageCount)\n--\n\n" doc)

// Entries of OmbrelDataCtx's method table.
#define SENSOR_CONFIGURATION_METHODS                                                                             \
  ::sensor::glue::method<&::sensor::velmora::method_init>(                                                       \
      "init", "init($self, packageCount)\n--\n\nConfigures the connected sensor; False while an init runs."),    \
      ::sensor::glue::method<&::sensor::velmora::method_fetch_device_info>(                                      \
          "fetchDeviceInfo", "fetchDeviceInfo($self)\n--\n\nA new DeviceInfo with the MTU and the name texts."), \
      ::sensor::glue::method<&::sensor::velmora::method_init_data_transfer>(                                     \
          "initDataTransfer",                                                                                    \
          "initDataTransfer($self, isGetFeature)\n--\n\nReads the feature map, or sends the subscription."),     \
      SENSOR_CONFIG_METHOD(method_init_emg, "initEMG", "Builds the EMG template and configures the device."),    \
      SENSOR_CONFIG_METHOD(method_init_gesture, "initGesture", "Builds the gesture template."),                  \
      SENSOR_CONFIG_METHOD(method_init_eeg, "initEEG", "Builds the EEG template."),                              \
      SENSOR_CONFIG_METHOD(method_init_ecg, "initECG", "Builds the ECG template."),                              \
      SENSOR_CONFIG_METHOD(method_init_brth, "initBrth", "Builds the breathing template."),                      \
      SENSOR_CONFIG_METHOD(method_init_impedance, "initImpedance", "Builds the impedance template."),            \
      SENSOR_CONFIG_METHOD(method_init_ppg, "initPPG", "Configures PPG; builds the PPG and SpO2 templates."),    \
      SENSOR_CONFIG_METHOD(method_init_imu, "initIMU", "Negotiates the IMU output; builds its templates."),      \
      SENSOR_CONFIG_METHOD(method_init_euler, "initEuler", "Builds the 40 Hz Euler template."),                  \
      SENSOR_CONFIG_METHOD(method_init_zentor_quat, "initZentorQuat", "Builds the 40 Hz quaternion template."),  \
      SENSOR_CONFIG_METHOD(method_init_zentor_acc, "initZentorAcc", "Builds the 40 Hz acceleration template."),  \
      SENSOR_CONFIG_METHOD(method_init_zentor_gyro, "initZentorGyro", "Builds the 40 Hz gyroscope template."),   \
      SENSOR_CONFIG_METHOD(method_init_mag_angle, "initMagAngle", "Builds the magnetic-angle template."),        \
      ::sensor::glue::method<&::sensor::velmora::method_dump_replay_config>(                                     \
          "dump_replay_config", "dump_replay_config($self)\n--\n\nThe decoding configuration as a map."),        \
      ::sensor::glue::method<&::sensor::velmora::method_load_replay_config>(                                     \
          "load_replay_config", "load_replay_config($self, config)\n--\n\nRestores a dumped configuration.")
