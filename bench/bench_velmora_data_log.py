"""The per-sensor CSV data log on the data path.

1. The intake's cost per notification, from a backlog of concatenated 8-channel
   24-bit EEG notifications: with the log off, with only the context's switch
   on (the process-wide switch off: the row writers are not even called), and
   with both on (rows formatted on the intake thread and queued; the file is
   written by the log's own thread). Least CPU time of three runs each.
2. One writer offered the rows of eight sensors at the ceiling of small
   notifications (72 k rows/s): rows written and rows dropped.
3. Eight contexts at the BLE ceiling with the log on: rows written, rows
   dropped (the queue-full warnings) and the loop thread's CPU share.
"""

from __future__ import annotations

import asyncio
import logging
import os
import queue
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent.parent / "tests" / "support"))

import _sensor_sim_stream as streams  # noqa: E402
from log_capture import capture  # noqa: E402
from velmora_support import MAC, configure, new_context  # noqa: E402

from sensor.ketril import Ketril  # noqa: E402
from sensor.velmora import BytesQueue  # noqa: E402

SHAPE, KIND, SLOTS = "eeg", "concat", [0]


async def drain(ctx, notifications, records: int) -> float:
    delivered = 0

    def on_data(record) -> None:
        nonlocal delivered
        delivered += 1

    for item in notifications:
        ctx._rawDataBuffer.put(item)
    cpu = time.thread_time()
    task = asyncio.ensure_future(ctx._process_data(BytesQueue(2000), on_data))
    while delivered < records:
        await asyncio.sleep(0.001)
    cpu = time.thread_time() - cpu
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    return cpu


def intake_cpu(notifications, records: int, context_switch: bool, process_switch: bool, folder: str) -> float:
    ctx = new_context(raw=BytesQueue(len(notifications)))
    configure(ctx, SHAPE, KIND, SLOTS)
    ctx._is_data_transfering = True
    Ketril.set_data_log_enabled(process_switch)
    try:
        if context_switch:
            assert asyncio.run(ctx.setDebugCSV(os.path.join(folder, "intake.csv"))) == "OK"
        return asyncio.run(drain(ctx, notifications, records))
    finally:
        ctx.close()
        Ketril.set_data_log_enabled(False)


def intake_costs(folder: str) -> None:
    # Fewer than the log's 1000 rows per run would be unfair to the log; 1500 notifications make
    # about 2300 rows, so the writer must keep up while the intake runs.
    stream = streams.generate(SHAPE, KIND, MAC, SLOTS, 1500, {}, 1, 244)
    notifications, records = stream["notifications"], len(stream["truth"])
    del stream
    cases = {"log off": (False, False), "context switch only": (True, False), "log on": (True, True)}
    costs = {}
    for name, (context_switch, process_switch) in cases.items():
        best = min(intake_cpu(notifications, records, context_switch, process_switch, folder) for _ in range(3))
        costs[name] = best / len(notifications) * 1e9
    base = costs["log off"]
    ctx = new_context()
    try:
        calls, payload = 200_000, notifications[0]
        start = time.perf_counter()
        for _ in range(calls):
            ctx._write_data_log_raw(payload)
        call = (time.perf_counter() - start) / calls * 1e9
    finally:
        ctx.close()
    print(f"intake, {len(notifications)} notifications and {records} records per run:")
    for name, cost in costs.items():
        print(f"  {name:20s} {cost / 1000:7.2f} us per notification ({cost - base:+8.0f} ns against the log off)")
    print(f"  a row writer called from Python with the process switch off: {call:.0f} ns, the call itself included "
          f"(the intake tests the switches once per burst and calls no writer then)")


def writer_rate(folder: str, rate: float = 72_000, seconds: float = 2.0) -> None:
    """One writer offered, in steps of 1 ms, as many rows a second as eight sensors at the ceiling of
    small notifications make together."""
    ctx = new_context()
    logs = capture("sensor_sdk")
    Ketril.set_data_log_enabled(True)
    try:
        path = os.path.join(folder, "writer.csv")
        assert asyncio.run(ctx.setDebugCSV(path)) == "OK"
        payload = bytes(range(20))
        start = time.perf_counter()
        made = 0
        while (elapsed := time.perf_counter() - start) < seconds:
            while made < elapsed * rate:
                ctx._write_data_log_raw(payload)
                made += 1
            time.sleep(0.001)
        asyncio.run(ctx.setDebugCSV("False"))
        with open(path, "rb") as file:
            written = sum(1 for _ in file) - 1
    finally:
        ctx.close()
        Ketril.set_data_log_enabled(False)
        logging.getLogger("sensor_sdk").removeHandler(logs)
    drops = sum("Data log queue full" in message for message in logs.messages)
    print(f"one writer offered {rate / 1e3:.0f} k rows/s for {seconds:.0f} s: {written} of {made} rows written, "
          f"{drops} drop warnings (target 0)")


def eight_links(folder: str, seconds: float = 3.0, contexts: int = 8, bytes_per_second: float = 1.4e6 / 8) -> None:
    stream = streams.generate(SHAPE, KIND, MAC, SLOTS, int(bytes_per_second * (seconds + 1.5) / 240), {}, 2, 244)
    notifications = stream["notifications"]
    logs = capture("sensor_sdk")
    Ketril.set_data_log_enabled(True)
    ctxs = []
    for i in range(contexts):
        ctx = new_context(raw=BytesQueue(2000))
        configure(ctx, SHAPE, KIND, SLOTS)
        ctx._is_data_transfering = True
        assert asyncio.run(ctx.setDebugCSV(os.path.join(folder, f"link{i}.csv"))) == "OK"
        ctxs.append(ctx)
    delivered = [0]
    stop = threading.Event()

    def on_data(record) -> None:
        delivered[0] += 1

    def produce() -> None:
        start = time.perf_counter()
        sent, position = [0] * contexts, [0] * contexts
        while not stop.is_set():
            due = (time.perf_counter() - start) * bytes_per_second
            for i, ctx in enumerate(ctxs):
                while sent[i] < due and position[i] < len(notifications):
                    ctx._rawDataBuffer.put(notifications[position[i]])
                    sent[i] += len(notifications[position[i]])
                    position[i] += 1
            time.sleep(0.002)

    async def run() -> float:
        tasks = [asyncio.ensure_future(ctx._process_data(BytesQueue(2000), on_data)) for ctx in ctxs]
        await asyncio.sleep(0.5)
        cpu, wall = time.thread_time(), time.perf_counter()
        await asyncio.sleep(seconds)
        share = (time.thread_time() - cpu) / (time.perf_counter() - wall)
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return share

    producer = threading.Thread(target=produce, daemon=True)
    producer.start()
    try:
        share = asyncio.run(run())
    finally:
        stop.set()
        producer.join()
        for ctx in ctxs:
            ctx.close()
        Ketril.set_data_log_enabled(False)
        logging.getLogger("sensor_sdk").removeHandler(logs)
    rows = 0
    for i in range(contexts):
        with open(os.path.join(folder, f"link{i}.csv"), "rb") as file:
            rows += sum(1 for _ in file) - 1
    drops = sum("Data log queue full" in message for message in logs.messages)
    print(f"{contexts} contexts at {bytes_per_second * 8 / 1e6:.2f} Mbit/s each with the log on: {rows} rows written, "
          f"{drops} drop warnings (target 0), {delivered[0]} records; loop thread {share:.1%} of one core")


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as folder:
        intake_costs(folder)
        writer_rate(folder)
        eight_links(folder)
