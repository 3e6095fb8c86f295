"""An idle worker over 10 s: its CPU time as a share of one core (target: at most 0.5 %), beside a bare
spawned child that waits on a queue for the same time; then the time from "terminate" to the idle worker's
end (target: within 1 s)."""

from __future__ import annotations

import multiprocessing
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from worker_harness import WorkerHarness, bare_idle, cpu_seconds  # noqa: E402

SECONDS = 10.0


def share(pid: int) -> tuple[float, float]:
    """CPU seconds of `pid` over SECONDS, and that as a percentage of one core."""
    before, start = cpu_seconds(pid), time.monotonic()
    time.sleep(SECONDS)
    used = cpu_seconds(pid) - before
    return used, used / (time.monotonic() - start) * 100


def main() -> None:
    context = multiprocessing.get_context("spawn")
    inbox, outbox = context.Queue(), context.Queue()
    child = context.Process(target=bare_idle, args=(inbox, outbox), daemon=True)
    child.start()
    outbox.get(timeout=60)  # started and idle
    bare = share(child.pid)
    inbox.put(None)
    child.join(10)
    with WorkerHarness() as harness:
        harness.next_result()  # started and idle
        worker = share(harness.worker.pid)
        start = time.perf_counter()
        status = harness.terminate()
        ended = time.perf_counter() - start
    print(f"idle worker over {SECONDS:.0f} s: {worker[0] * 1e3:.0f} ms of CPU, {worker[1]:.2f} % of one core "
          "(target <= 0.5 %)")
    print(f"bare child waiting on a queue:  {bare[0] * 1e3:.0f} ms of CPU, {bare[1]:.2f} % of one core")
    print(f"idle worker's end after terminate: {ended * 1e3:.0f} ms, status {status} (target within 1 s)")


if __name__ == "__main__":
    main()
