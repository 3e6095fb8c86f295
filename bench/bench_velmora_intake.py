"""The data context's intake: notifications through a context into a no-op data
callback.

1. Throughput on one core: a backlog of concatenated 8-channel 24-bit EEG
   notifications taken, decoded, cut, queued and delivered; samples per second
   of the intake's CPU time. The GIL share is bounded from above: the intake's
   time minus the time the decoder core alone needs for the same stream (the
   part the intake runs without the GIL).
2. Eight contexts on one loop, each fed at the BLE ceiling (about 1.4 Mbit/s)
   from a producer thread: the loop thread's CPU time per second, in all.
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

SHAPE, KIND = "eeg", "concat"
SLOTS = [0]


def samples_in(truth) -> int:
    return sum(len(channel) for record in truth for channel in record[7])


async def drain_backlog(ctx, notifications, expected_records: int) -> tuple[float, float]:
    delivered = 0

    def on_data(record) -> None:
        nonlocal delivered
        delivered += 1

    for item in notifications:
        ctx._rawDataBuffer.put(item)
    wall, cpu = time.perf_counter(), time.thread_time()
    task = asyncio.ensure_future(ctx._process_data(queue.Queue(2000), on_data))
    while delivered < expected_records:
        await asyncio.sleep(0.001)
    cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass
    return cpu, wall


def throughput() -> None:
    stream = streams.generate(SHAPE, KIND, MAC, SLOTS, 20000, {}, 1, 244)
    notifications, truth = stream["notifications"], stream["truth"]
    samples = samples_in(truth)
    # The core alone (what the intake does without the GIL), best of three.
    core = min(_timed(lambda: streams.decode(SHAPE, KIND, MAC, SLOTS, notifications)) for _ in range(3))
    best = None
    for _ in range(3):
        ctx = new_context(raw=queue.Queue())
        configure(ctx, SHAPE, KIND, SLOTS)
        ctx._is_data_transfering = True
        cpu, _wall = asyncio.run(drain_backlog(ctx, notifications, len(truth)))
        ctx.close()
        best = cpu if best is None else min(best, cpu)
    rate = samples / best
    gil_share = max(0.0, best - core) / best
    gil_per_2m = max(0.0, best - core) / samples * 2e6
    print(f"intake throughput: {rate / 1e6:.2f} M samples/s on one core ({samples} samples, {len(notifications)} "
          f"notifications, {len(truth)} records; target >= 2 M)")
    print(f"  decoder core alone: {samples / core / 1e6:.1f} M samples/s")
    print(f"  GIL held at most {gil_share:.0%} of the intake's time; {gil_per_2m * 1e3:.0f} ms per 2 M samples "
          f"(target < 333 ms)")


def _timed(work) -> float:
    start = time.thread_time()
    work()
    return time.thread_time() - start


def eight_links(seconds: float = 3.0, contexts: int = 8, bytes_per_second: float = 1.4e6 / 8) -> None:
    stream = streams.generate(SHAPE, KIND, MAC, SLOTS, 4000, {}, 2, 244)
    notifications = stream["notifications"]
    loop = asyncio.new_event_loop()
    ctxs = []
    for _ in range(contexts):
        ctx = new_context()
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
        at = 0
        while not stop.is_set():
            due = (time.perf_counter() - start) * bytes_per_second
            for i, ctx in enumerate(ctxs):
                while sent[i] < due:
                    item = notifications[at % len(notifications)]
                    ctx._rawDataBuffer.put(item)
                    sent[i] += len(item)
                at += 1
            time.sleep(0.002)

    producer = threading.Thread(target=produce, daemon=True)

    async def run() -> float:
        tasks = [asyncio.ensure_future(ctx._process_data(queue.Queue(2000), on_data)) for ctx in ctxs]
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
    print(f"{contexts} contexts at {bytes_per_second * 8 / 1e6:.2f} Mbit/s each: {share:.2%} of one core in all "
          f"(target < 2 %); {delivered[0]} records delivered")


if __name__ == "__main__":
    throughput()
    eight_links()
