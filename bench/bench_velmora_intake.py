"""The data context's intake: notifications through a context into a no-op data
callback.

1. Throughput on one core: a backlog of concatenated 8-channel 24-bit EEG
   notifications taken, decoded, cut, queued and delivered; samples per second
   of the intake's CPU time. The GIL share: a second run beside a thread that
   spins in Python and so holds the GIL whenever the intake does not; the
   intake's GIL time is the wall time of the intake alone (from its start to
   its last delivery) minus the spinner's CPU time in that stretch.
2. Eight contexts on one loop, each fed at the BLE ceiling (about 1.4 Mbit/s)
   from a producer thread: the loop thread's CPU time per second, in all.

Both run twice in one go: with queue.Queue as the raw and parsed queues, and
with sensor.velmora.BytesQueue, which the intake drains in one step.
"""

from __future__ import annotations

import asyncio
import queue
import sys
import threading
import time

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent.parent / "tests" / "support"))

import _sensor_sim_stream as streams  # noqa: E402
from velmora_support import MAC, configure, new_context  # noqa: E402

from sensor.velmora import BytesQueue  # noqa: E402

SHAPE, KIND = "eeg", "concat"
SLOTS = [0]
QUEUE_KINDS = {"queue.Queue": queue.Queue, "BytesQueue": BytesQueue}


def samples_in(truth) -> int:
    return sum(len(channel) for record in truth for channel in record[7])


class Spinner:
    """A thread that spins in Python, publishing its own CPU time as it goes."""

    def __init__(self) -> None:
        self.cpu = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._spin)

    def _spin(self) -> None:
        start = time.thread_time()
        while not self._stop.is_set():
            self.cpu = time.thread_time() - start

    def __enter__(self) -> "Spinner":
        self._switch = sys.getswitchinterval()
        sys.setswitchinterval(0.0002)
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()
        sys.setswitchinterval(self._switch)


async def drain_backlog(ctx, notifications, expected_records: int, make_queue,
                        spinner: Spinner | None) -> tuple[float, float]:
    """The intake's CPU time and the time it held the GIL (0 without a spinner)."""
    delivered = 0

    def on_data(record) -> None:
        nonlocal delivered
        delivered += 1

    for item in notifications:
        ctx._rawDataBuffer.put(item)
    spun = spinner.cpu if spinner else 0.0
    wall, cpu = time.perf_counter(), time.thread_time()
    task = asyncio.ensure_future(ctx._process_data(make_queue(2000), on_data))
    while delivered < expected_records:
        await asyncio.sleep(0.001)
    cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
    held = max(0.0, wall - (spinner.cpu - spun)) if spinner else 0.0
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    return cpu, held


def one_run(notifications, records: int, make_queue, spinner: Spinner | None = None) -> tuple[float, float]:
    ctx = new_context(raw=make_queue(len(notifications)))
    configure(ctx, SHAPE, KIND, SLOTS)
    ctx._is_data_transfering = True
    try:
        return asyncio.run(drain_backlog(ctx, notifications, records, make_queue, spinner))
    finally:
        ctx.close()


def throughput(kind: str) -> None:
    make_queue = QUEUE_KINDS[kind]
    stream = streams.generate(SHAPE, KIND, MAC, SLOTS, 20000, {}, 1, 244)
    notifications, samples, records = stream["notifications"], samples_in(stream["truth"]), len(stream["truth"])
    # The truth's millions of tuples would make each full collection during a run cost the intake
    # tens of milliseconds that are the bench's own.
    del stream
    best = min(one_run(notifications, records, make_queue)[0] for _ in range(3))
    print(f"[{kind}] intake throughput: {samples / best / 1e6:.2f} M samples/s on one core ({samples} samples, "
          f"{len(notifications)} notifications, {records} records; target >= 2 M)")

    # The least of three runs: another process that takes the spinner's core counts as GIL held.
    runs = []
    for _ in range(3):
        with Spinner() as spinner:
            runs.append(one_run(notifications, records, make_queue, spinner))
    cpu, held = min(runs, key=lambda run: run[1] / run[0])
    print(f"  GIL held {held / cpu:.0%} of the intake's CPU time (target < 33 %): {held / samples * 2e9:.0f} ms "
          f"per 2 M samples")


def eight_links(kind: str, seconds: float = 3.0, contexts: int = 8, bytes_per_second: float = 1.4e6 / 8) -> None:
    make_queue = QUEUE_KINDS[kind]
    # Long enough that no context runs out of fresh packages while measured.
    stream = streams.generate(SHAPE, KIND, MAC, SLOTS, int(bytes_per_second * (seconds + 1.5) / 240), {}, 2, 244)
    notifications = stream["notifications"]
    loop = asyncio.new_event_loop()
    ctxs = []
    for _ in range(contexts):
        ctx = new_context(raw=make_queue(2000))
        configure(ctx, SHAPE, KIND, SLOTS)
        ctx._is_data_transfering = True
        ctxs.append(ctx)
    delivered = [0]

    def on_data(record) -> None:
        delivered[0] += 1

    stop = threading.Event()

    def produce() -> None:
        start = time.perf_counter()
        sent = [0] * contexts
        position = [0] * contexts
        while not stop.is_set():
            due = (time.perf_counter() - start) * bytes_per_second
            for i, ctx in enumerate(ctxs):
                while sent[i] < due and position[i] < len(notifications):
                    item = notifications[position[i]]
                    position[i] += 1
                    ctx._rawDataBuffer.put(item)
                    sent[i] += len(item)
            time.sleep(0.002)

    producer = threading.Thread(target=produce, daemon=True)

    async def run() -> float:
        tasks = [asyncio.ensure_future(ctx._process_data(make_queue(2000), on_data)) for ctx in ctxs]
        await asyncio.sleep(0.5)  # settle
        cpu, wall = time.thread_time(), time.perf_counter()
        await asyncio.sleep(seconds)
        share = (time.thread_time() - cpu) / (time.perf_counter() - wall)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return share

    producer.start()
    try:
        share = loop.run_until_complete(run())
    finally:
        stop.set()
        producer.join()
        loop.close()
        for ctx in ctxs:
            ctx.close()
    print(f"[{kind}] {contexts} contexts at {bytes_per_second * 8 / 1e6:.2f} Mbit/s each: {share:.2%} of one core in all "
          f"(target < 2 %); {delivered[0]} records delivered")


if __name__ == "__main__":
    for kind in QUEUE_KINDS:
        throughput(kind)
    for kind in QUEUE_KINDS:
        eight_links(kind)
