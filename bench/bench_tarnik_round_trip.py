"""A command's round trip through the worker with no device ("get_battery" for a sensor that was never
connected, answered "Device not connected"), from the put on the command queue to the answer read from the
result queue, beside a bare spawn-queue ping-pong with a child that sends back what it gets: p50 and p99 of
each (target for the worker: p50 <= 1 ms, p99 <= 5 ms)."""

from __future__ import annotations

import multiprocessing
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from worker_harness import WorkerHarness, bare_echo  # noqa: E402

TRIPS = 3000
WARM_UP = 200


def percentiles(times: list[float]) -> tuple[float, float]:
    cuts = statistics.quantiles(times, n=100)
    return cuts[49] * 1e3, cuts[98] * 1e3


def worker_trips(harness: WorkerHarness) -> list[float]:
    times = []
    for index in range(WARM_UP + TRIPS):
        command = {"type": "get_battery", "device_mac": "AA:BB:CC:DD:EE:FF", "cmd_id": index}
        start = time.perf_counter()
        harness.cmd_queue.put(command)
        answer = harness.result_queue.get(timeout=60)
        times.append(time.perf_counter() - start)
        assert answer["cmd_id"] == index and answer["result"] == "Device not connected", answer
    return times[WARM_UP:]


def bare_trips(context) -> list[float]:
    inbox, outbox = context.Queue(50), context.Queue(2000)
    child = context.Process(target=bare_echo, args=(inbox, outbox), daemon=True)
    child.start()
    times = []
    for index in range(WARM_UP + TRIPS):
        command = {"type": "get_battery", "device_mac": "AA:BB:CC:DD:EE:FF", "cmd_id": index}
        start = time.perf_counter()
        inbox.put(command)
        outbox.get(timeout=60)
        times.append(time.perf_counter() - start)
    inbox.put(None)
    child.join(60)
    return times[WARM_UP:]


def main() -> None:
    context = multiprocessing.get_context("spawn")
    bare = bare_trips(context)
    with WorkerHarness() as harness:
        harness.next_result()
        worker = worker_trips(harness)
        harness.terminate()
    print("command round trip, %d trips: p50 %.3f ms, p99 %.3f ms (target p50 <= 1 ms, p99 <= 5 ms)"
          % (TRIPS, *percentiles(worker)))
    print("bare spawn-queue ping-pong:      p50 %.3f ms, p99 %.3f ms" % percentiles(bare))


if __name__ == "__main__":
    main()
