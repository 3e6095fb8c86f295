// The host ends a daemon thread at interpreter exit with a forced unwind
// (pthread_exit), which reaches C++ as an exception. A catch-all that swallows
// it aborts the process, so every catch-all in code that can run on such a
// thread lets it pass:
//     try { ... } SENSOR_PASS_FORCED_UNWIND catch (...) { ... }
// The exit-safe primitives, where the unwind begins, park the thread instead:
//     try { ... } SENSOR_PARK_ON_FORCED_UNWIND
#pragma once

#include "pyglue/exit_safe.hpp"

#include <cxxabi.h>

#define SENSOR_PASS_FORCED_UNWIND \
  catch (abi::__forced_unwind&) { \
    throw;                        \
  }

#define SENSOR_PARK_ON_FORCED_UNWIND \
  catch (abi::__forced_unwind&) {    \
    ::sensor::glue::park_forever();  \
  }
