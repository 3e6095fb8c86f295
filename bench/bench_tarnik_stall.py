"""The worker with its data consumer stalled for 10 s while a sensor's records keep coming: the worker's
resident memory over the stall (it must stay bounded: records wait in a bounded lane and make their producer
wait), and command round trips meanwhile (target: answered within 100 ms), beside the same 10 s with the
consumer reading. At the end of the stall, "terminate" to a worker whose data consumer is still stalled and
one of whose sensors' cleanup hangs: the time to its end (target: the whole shutdown under 4 s)."""

from __future__ import annotations

import pathlib
import statistics
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from worker_harness import ProbeTarnik, WorkerHarness, rss_bytes  # noqa: E402

SECONDS = 10.0
TRIP_PERIOD = 0.05
ENDLESS = 10**9


def run(stalled: bool) -> dict[str, float]:
    with WorkerHarness(ProbeTarnik) as harness:
        harness.next_result()
        pid = harness.worker.pid
        harness.probe("stream", count=ENDLESS)
        if stalled:
            harness.probe("connected", device_mac="HANG:00:00:00:00:01")  # its cleanup never ends
        reading = threading.Event()
        consumer = None
        if not stalled:
            reading.set()

            def consume():
                while reading.is_set():
                    harness.data_queue.get(timeout=60)

            consumer = threading.Thread(target=consume, daemon=True)
            consumer.start()
        trips, memory = [], [rss_bytes(pid)]
        end = time.monotonic() + SECONDS
        index = 0
        while time.monotonic() < end:
            index += 1
            start = time.perf_counter()
            harness.cmd_queue.put({"type": "get_battery", "device_mac": "AA:BB:CC:DD:EE:FF", "cmd_id": index})
            harness.answer(index, timeout=60)
            trips.append(time.perf_counter() - start)
            memory.append(rss_bytes(pid))
            time.sleep(TRIP_PERIOD)
        reading.clear()
        start = time.perf_counter()
        if stalled:
            harness.send("terminate")
            harness.worker.join(60)
        else:
            harness.worker.kill()
            harness.worker.join(10)
        ended = time.perf_counter() - start
    return {
        "ended": ended,
        "status": harness.worker.exitcode,
        "trip_max": max(trips) * 1e3,
        "trip_p99": statistics.quantiles(trips, n=100)[98] * 1e3,
        "rss_start": memory[0] / 2**20,
        "rss_max": max(memory) / 2**20,
        "rss_end": memory[-1] / 2**20,
        "rss_last_half_growth": (memory[-1] - memory[len(memory) // 2]) / 2**20,
    }


def main() -> None:
    for label, stalled in (("data consumer reading", False), ("data consumer stalled", True)):
        m = run(stalled)
        print(f"{label:22}: round trip p99 {m['trip_p99']:.2f} ms, max {m['trip_max']:.2f} ms (target < 100 ms); "
              f"worker RSS {m['rss_start']:.1f} -> max {m['rss_max']:.1f} -> end {m['rss_end']:.1f} MiB, "
              f"growth over the last half {m['rss_last_half_growth']:+.1f} MiB")
    print(f"terminate with the data consumer stalled and a hung cleanup: ended in {m['ended']:.2f} s, status "
          f"{m['status']} (target: the whole shutdown under 4 s)")


if __name__ == "__main__":
    main()
