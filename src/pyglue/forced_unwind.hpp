// The host ends a daemon thread at interpreter exit with a forced unwind
// (pthread_exit), which reaches C++ as an exception. A catch-all that swallows
// it aborts the process, so every catch-all in code that can run on such a
// thread lets it pass:
//     try { ... } SENSOR_PASS_FORCED_UNWIND catch (...) { ... }
// The exit-safe primitives, where the unwind begins, park the thread instead
// (glue::ParkOnHostUnwind), so it should never get this far.
#pragma once

#include <cxxabi.h>

#define SENSOR_PASS_FORCED_UNWIND \
  catch (abi::__forced_unwind&) { \
    throw;                        \
  }
