"""Records of 8 channels x 16 samples from the worker's data lane into the application's process, as the
proxy reads them, beside a bare spawn queue that carries the same pickled record messages from a child that
does nothing else: records per second of each, and their ratio (target: at least 0.8)."""

from __future__ import annotations

import multiprocessing
import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from worker_harness import ProbeTarnik, WorkerHarness, bare_records  # noqa: E402

COUNT = 20000
ROUNDS = 5


def through_worker(harness: WorkerHarness) -> float:
    harness.probe("stream", count=COUNT)
    start = time.perf_counter()
    for _ in range(COUNT):
        harness.data_queue.get(timeout=60)
    return COUNT / (time.perf_counter() - start)


def through_bare_queue(context) -> float:
    records = context.Queue(2000)
    child = context.Process(target=bare_records, args=(records, COUNT), daemon=True)
    child.start()
    records.get(timeout=60)  # the child runs: count from its first record, as from the worker's stream start
    start = time.perf_counter()
    for _ in range(COUNT - 1):
        records.get(timeout=60)
    rate = (COUNT - 1) / (time.perf_counter() - start)
    child.join(60)
    return rate


def main() -> None:
    context = multiprocessing.get_context("spawn")
    worker_rates, bare_rates = [], []
    with WorkerHarness(ProbeTarnik) as harness:
        harness.next_result()
        for _ in range(ROUNDS):  # taking turns, so that a change of load hits both alike
            bare_rates.append(through_bare_queue(context))
            worker_rates.append(through_worker(harness))
        harness.terminate()
    worker, bare = statistics.median(worker_rates), statistics.median(bare_rates)
    print(f"records 8 x 16 through the worker's data lane: {worker:,.0f}/s ({worker * 128:,.0f} samples/s)")
    print(f"the same through a bare spawn queue:           {bare:,.0f}/s ({bare * 128:,.0f} samples/s)")
    print(f"ratio: {worker / bare:.2f} (target >= 0.8)")


if __name__ == "__main__":
    main()
