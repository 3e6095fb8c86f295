"""Makes the interpreter's finalisation last: daemon threads that wake up meanwhile find it finalising."""

import sys
import time
import types


class _SlowToFinalise:
    def __init__(self, seconds):
        self.seconds = seconds
        self.sleep = time.sleep  # the module's globals may be gone when it is finalised

    def __del__(self):
        self.sleep(self.seconds)


def finalise_slowly(seconds):
    """Keeps an object whose finaliser sleeps `seconds` until the interpreter finalises it. It is held by a
    module of its own, not by __main__, whose globals a thread's callable may keep alive past that point."""
    module = types.ModuleType("slow_to_finalise")
    module.keeper = _SlowToFinalise(seconds)
    sys.modules[module.__name__] = module
