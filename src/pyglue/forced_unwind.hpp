// The host ends a daemon thread at interpreter exit with a forced unwind
// (pthread_exit), which reaches C++ as an exception; a catch-all that swallows
// it aborts the process. Every catch-all in code that can run on such a thread
// lets it pass:  try { ... } SENSOR_PASS_FORCED_UNWIND catch (...) { ... }
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#define SENSOR_PASS_FORCED_UNWIND \
  catch (abi::__forced_unwind&) { throw; }
#else
#define SENSOR_PASS_FORCED_UNWIND
#endif
