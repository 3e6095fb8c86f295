// The pause between two poll passes of async_call: it lasts at most the given
// time and ends as soon as the work's handle completes. The handle completes on
// the thread that ran the work; the wake-up reaches the caller's loop through
// that loop's hub (one call_soon_threadsafe for a burst of completions), which
// drops it when the caller's loop is closed or gone.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

namespace sensor::mossun {

namespace py = pybind11;

class PollPause {
 public:
  // An awaitable future of the calling thread's running loop that ends after
  // `seconds` or once `handle` (a concurrent.futures.Future) is done, whichever
  // is first. Every pass of one call runs on the same loop. The GIL is held.
  py::object next(py::handle handle, double seconds);

 private:
  struct Wake;
  std::shared_ptr<Wake> wake_;  // C++ state only, shared with the handle's done callback
};

}  // namespace sensor::mossun
