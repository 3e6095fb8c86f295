"""A blocking command's round trip through the proxy and the real worker with no device ("get_battery" for a
sensor that was never connected, answered "Device not connected"): send_command_sync from the call to its
return, beside a bare spawn-queue ping-pong with a child that sends back what it gets, in the same run: p50
and p99 of each (target for the proxy: p50 <= 1 ms, p99 <= 5 ms)."""

from __future__ import annotations

import multiprocessing
import os
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

from bench_tarnik_round_trip import TRIPS, WARM_UP, bare_trips, percentiles  # noqa: E402

from sensor.dorvalt import Dorvalt  # noqa: E402


def proxy_trips(proxy: Dorvalt) -> list[float]:
    times = []
    for _ in range(WARM_UP + TRIPS):
        command = {"type": "get_battery", "device_mac": "AA:BB:CC:DD:EE:FF"}
        start = time.perf_counter()
        answer = proxy.send_command_sync(command, timeout=60)
        times.append(time.perf_counter() - start)
        assert answer["result"] == "Device not connected", answer
    return times[WARM_UP:]


def main() -> None:
    os.environ["HOME"] = tempfile.mkdtemp()  # the worker's default log folder stays out of the way
    bare = bare_trips(multiprocessing.get_context("spawn"))
    proxy = Dorvalt()
    proxy.start()
    try:
        through_proxy = proxy_trips(proxy)
    finally:
        proxy.stop()
    print("send_command_sync round trip, %d trips: p50 %.3f ms, p99 %.3f ms (target p50 <= 1 ms, p99 <= 5 ms)"
          % (TRIPS, *percentiles(through_proxy)))
    print("bare spawn-queue ping-pong:                p50 %.3f ms, p99 %.3f ms" % percentiles(bare))
    print("median ratio to the bare ping-pong: %.1fx" % (statistics.median(through_proxy) / statistics.median(bare)))


if __name__ == "__main__":
    main()
