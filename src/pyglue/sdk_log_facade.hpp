// The other side of sdk_log.hpp, used by the logging facade module only: it
// owns the switches' setters and installs the function that makes records.
#pragma once

#include "pyglue/api.hpp"

#include <Python.h>

namespace sensor::sdklog {

// Notice: a WARNING already written to stderr (see sdklog::notice).
enum class Record { Debug, Data, Info, Warning, Error, Exception, Controller, Notice };

// Makes one record of `text` (the whole message, tag included) on its channel,
// with `exception` attached when it is not null. Called with the GIL held.
using FacadeWriter = void (*)(Record record, PyObject* text, PyObject* exception);

SENSOR_GLUE_API void install_facade(FacadeWriter writer) noexcept;
SENSOR_GLUE_API void set_debug_enabled(bool enabled) noexcept;
SENSOR_GLUE_API void set_data_enabled(bool enabled) noexcept;

}  // namespace sensor::sdklog
