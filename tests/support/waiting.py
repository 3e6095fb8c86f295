"""The tests' one way to bound a wait by the build under test, to wait for a condition from a plain thread, and
to run an asyncio loop on a thread of its own (as the worker's shared, command and per-device loops run)."""

from __future__ import annotations

import asyncio
import os
import threading
import time
from typing import Any, Callable

# How many times slower than the plain build the build under test runs; the sanitized run sets it.
TIME_SCALE_VARIABLE = "SENSOR_TEST_TIME_SCALE"
TIME_SCALE = float(os.environ.get(TIME_SCALE_VARIABLE) or 1.0)


def bound(seconds: float) -> float:
    """A bound on wall-clock time of `seconds` on the plain build, for the build under test."""
    return seconds * TIME_SCALE


WAIT = bound(20.0)  # the bound of a wait on a condition: far beyond what a loaded machine takes


def run_within(coroutine, timeout: float = 10.0) -> Any:
    """Runs `coroutine` in a new event loop, as `asyncio.run` does, failing it past `bound(timeout)`."""
    return asyncio.run(asyncio.wait_for(coroutine, bound(timeout)))


def wait_until(condition: Callable[[], Any], timeout: float = WAIT, what: str = "condition not met in time") -> None:
    """Checks `condition` every few milliseconds until it holds; a failed assertion after `timeout` seconds.
    For state that changes without an event to wait on (another thread's or process's)."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.005)


class LoopThread:
    """An event loop running on a daemon thread of its own; a context manager that closes it."""

    def __init__(self, name: str | None = None) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self.thread.start()

    def submit(self, coroutine) -> Any:
        """The coroutine as a task of the loop: a concurrent future of its outcome."""
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop)

    def run(self, coroutine, timeout: float = WAIT) -> Any:
        return self.submit(coroutine).result(timeout)

    def call(self, fn: Callable[[], Any], timeout: float = WAIT) -> Any:
        """`fn()` on the loop's thread, inside the running loop."""
        async def body():
            return fn()
        return self.run(body(), timeout)

    def close(self) -> None:
        """Cancels what still runs on the loop, stops it and joins its thread; a second call does nothing."""
        if self.loop.is_closed():
            return

        async def cancel_rest():
            rest = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for task in rest:
                task.cancel()
            await asyncio.gather(*rest, return_exceptions=True)
        try:
            if self.loop.is_running():
                self.run(cancel_rest(), 5.0)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self.thread.join(5.0)
            if not self.thread.is_alive():
                self.loop.close()

    def __enter__(self) -> LoopThread:
        return self

    def __exit__(self, *_exc) -> None:
        self.close()
