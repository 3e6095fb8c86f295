"""What the proxy's intake delivers into the application's callbacks:

- small messages ("power_changed", sent by a scripted worker as fast as it can): messages per second into
  on_device_message (target: at least 20,000/s);
- records of 8 channels x 16 samples from the real worker's data lane into on_device_message, beside a bare
  spawn queue that carries the same pickled record messages from a child that does nothing else, in turns in
  the same run: records per second of each, and their ratio (target: at least 0.8);
- a worker killed with SIGKILL while a blocking command waits: from the kill to that command's return with {}
  (target: within 1 s)."""

from __future__ import annotations

import multiprocessing
import os
import pathlib
import signal
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_tarnik_records import COUNT, ROUNDS, through_bare_queue  # noqa: E402
from proxy_rig import NEVER, QuickProbeTarnik, ScriptedTarnik, wait_until  # noqa: E402

from sensor import tarnik  # noqa: E402
from sensor.dorvalt import Dorvalt  # noqa: E402

MESSAGES = 50000
DEATHS = 10
MAC = "AA:BB:CC:DD:EE:FF"


class Counter:
    """Counts what on_device_message receives; `done` is set at the `expected`-th, with its time noted."""

    def __init__(self) -> None:
        self.count = self.expected = 0
        self.first = self.last = 0.0
        self.done = threading.Event()

    def arm(self, expected: int) -> None:
        self.count, self.expected = 0, expected
        self.done.clear()

    def __call__(self, mac, msg) -> None:
        self.count += 1
        if self.count == 1:
            self.first = time.perf_counter()
        if self.count == self.expected:
            self.last = time.perf_counter()
            self.done.set()

    def rate(self) -> float:
        assert self.done.wait(120), f"{self.count} of {self.expected}"
        return (self.expected - 1) / (self.last - self.first)


def started(worker) -> tuple[Dorvalt, Counter]:
    tarnik.Tarnik = worker
    proxy = Dorvalt()
    counter = Counter()
    proxy.on_device_message = counter
    proxy.start()
    return proxy, counter


def small_messages() -> float:
    proxy, counter = started(ScriptedTarnik)
    try:
        counter.arm(MESSAGES)
        messages = [{"type": "power_changed", "device_mac": MAC, "power": i % 100} for i in range(MESSAGES)]
        proxy.send_command({"type": "script", "publish": messages})
        return counter.rate()
    finally:
        proxy.stop()


def records(context) -> tuple[float, float]:
    proxy, counter = started(QuickProbeTarnik)
    proxy_rates, bare_rates = [], []
    try:
        for _ in range(ROUNDS):  # taking turns, so that a change of load hits both alike
            bare_rates.append(through_bare_queue(context))
            counter.arm(COUNT)
            proxy.send_command_sync({"type": "connect", "probe": "stream", "device_mac": MAC, "count": COUNT},
                                    timeout=60)
            proxy_rates.append(counter.rate())
    finally:
        proxy.stop()
    return statistics.median(proxy_rates), statistics.median(bare_rates)


def death_reports() -> list[float]:
    """Seconds from each kill to the waiting command's return; the same proxy restarts its worker each time."""
    proxy, _ = started(ScriptedTarnik)
    times = []
    try:
        for _ in range(DEATHS):
            proxy.start()
            returned = threading.Event()

            def wait_for_nothing() -> None:
                assert proxy.send_command_sync({"type": "script"}, timeout=NEVER) == {}
                returned.set()

            waiting = threading.Thread(target=wait_for_nothing, daemon=True)
            waiting.start()
            wait_until(lambda: len(proxy._pending) == 1)
            killed = time.perf_counter()
            os.kill(proxy._tarnik.pid, signal.SIGKILL)
            assert returned.wait(60)
            times.append(time.perf_counter() - killed)
            waiting.join(60)
    finally:
        proxy.stop()
    return times


def main() -> None:
    os.environ["HOME"] = tempfile.mkdtemp()  # the worker's default log folder stays out of the way
    small = small_messages()
    through_proxy, bare = records(multiprocessing.get_context("spawn"))
    deaths = death_reports()
    print(f"small messages into on_device_message: {small:,.0f}/s (target >= 20,000/s)")
    print(f"records 8 x 16 into on_device_message:  {through_proxy:,.0f}/s ({through_proxy * 128:,.0f} samples/s)")
    print(f"the same through a bare spawn queue:    {bare:,.0f}/s ({bare * 128:,.0f} samples/s)")
    print(f"ratio: {through_proxy / bare:.2f} (target >= 0.8)")
    print(f"worker killed to the waiting command's return, {DEATHS} kills: "
          f"median {statistics.median(deaths) * 1e3:.1f} ms, longest {max(deaths) * 1e3:.1f} ms (target <= 1 s)")


if __name__ == "__main__":
    main()
