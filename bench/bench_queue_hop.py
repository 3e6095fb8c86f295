"""The least that one record batch costs an application that takes it from an inter-process pipe: a writer
process sends a record-batch map as a worker sends it (one pickled map, one framed write to the pipe, framed as a
queue's connection frames it) at a sensor's pace, and a reader process takes each one, unpickles it and hands its
record to a callback, with nothing else to do. Two readers:
- the lean version of the SDK's shape (LeanReader): an asyncio loop that takes the pipe with one os.read per wake,
  unpickles every whole message the read brought, and hands them as one list per sensor per wake to that
  sensor's own callback thread;
- the least any reader can do: one thread that blocks in the connection's read and calls the callback.
Printed per reader and pace: the reader process's CPU per message (kernel and user time, so the wake-ups
count), the writer's, and the latency from the send to the callback, p50 and p99. What it shows is a floor
under what the SDK adds to the host stack's own cost, which decoding, the worker's lanes, routing and the
callback's own work add to. bench_whole_path.py runs the same reader behind a host stack.
`python3.12 -P bench/bench_queue_hop.py [--window SECONDS] [--size BYTES] [--rate N ...]`"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import pickle
import queue
import resource
import statistics
import struct
import threading
import time
from collections.abc import Callable, Hashable

MAC = "0A:1B:2C:3D:50:0A"
SIZE = 5_550  # the samples' bytes of one EEG record of the paced sensors: a message of about 5,700 bytes
RATES = (90, 360)  # one EEG sensor's notifications a second, and four sensors'
WINDOW = 10.0
HEADER = struct.Struct("!i")  # a message's length, as a multiprocessing connection frames it
READ_SIZE = 1 << 16  # one read takes what a pipe holds by default


def cpu_now() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def framed(payload: bytes) -> tuple[bytes, bytes]:
    """The pieces of one framed message, for one writev with others."""
    return HEADER.pack(len(payload)), payload


def write_all(fd: int, pieces: list) -> None:
    """Writes every piece in order, in as few writes as the pipe takes (one while it has room)."""
    left = sum(len(piece) for piece in pieces)
    while left:
        written = os.writev(fd, pieces)
        left -= written
        if left:  # a blocking pipe writes all but for a signal; then the rest follows
            while written >= len(pieces[0]):
                written -= len(pieces.pop(0))
            pieces[0] = memoryview(pieces[0])[written:]


class Frames:
    """Whole framed messages out of a pipe's bytes as they come, the part of a message that has not come whole
    kept for the next read."""

    def __init__(self) -> None:
        self.rest = b""

    def feed(self, data: bytes) -> list[memoryview]:
        if self.rest:
            data = self.rest + data
        view, at, whole = memoryview(data), 0, []
        while len(data) - at >= HEADER.size:
            (size,) = HEADER.unpack_from(data, at)
            end = at + HEADER.size + size
            if end > len(data):
                break
            whole.append(view[at + HEADER.size:end])
            at = end
        self.rest = data[at:]
        return whole


class CallbackThread:
    """A sensor's own callback thread: it takes one list of messages per hand-off and calls back for each, in
    order."""

    def __init__(self, name: str, callback: Callable[[dict], None]) -> None:
        self.jobs: queue.SimpleQueue = queue.SimpleQueue()
        self.callback = callback
        self.thread = threading.Thread(target=self._run, name=name, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        callback = self.callback
        while (messages := self.jobs.get()) is not None:
            for message in messages:
                callback(message)

    def hand(self, messages: list[dict]) -> None:
        self.jobs.put(messages)

    def close(self) -> None:
        self.jobs.put(None)
        self.thread.join()


class LeanReader:
    """The application's side of the lean design, on a running asyncio loop: the loop watches the pipe `fd`; at
    each wake one os.read takes what is there, every whole message in it is unpickled and routed by `key` (or,
    in a subclass's `route`, the items it holds), and each key's messages go as one list to `threads[key]`. An
    empty message or the writer's end ends it, once what came before was handed on: `on_end` runs on the
    loop."""

    def __init__(self, loop: asyncio.AbstractEventLoop, fd: int, key: Callable[[dict], Hashable],
                 threads: dict[Hashable, CallbackThread], on_end: Callable[[], None]) -> None:
        self.loop, self.fd, self.key, self.threads, self.on_end = loop, fd, key, threads, on_end
        self.frames = Frames()
        loop.add_reader(fd, self._ready)

    def _ready(self) -> None:
        data = os.read(self.fd, READ_SIZE)
        routed: dict[Hashable, list[dict]] = {}
        for payload in self.frames.feed(data):
            if not payload:
                data = b""
                break
            self.route(pickle.loads(payload), routed)
        for name, messages in routed.items():
            self.threads[name].hand(messages)
        if not data:
            self.loop.remove_reader(self.fd)
            self.on_end()

    def route(self, message: dict, routed: dict[Hashable, list[dict]]) -> None:
        routed.setdefault(self.key(message), []).append(message)


def message(size: int) -> dict:
    return {"type": "drovik_batch",
            "records": [{"type": "drovik", "device_mac": MAC, "data": os.urandom(size), "stream": 1, "sent": 0.0}]}


def write(connection, size: int, rate: int, count: int, report) -> None:
    batch = message(size)
    fd = connection.fileno()
    started, cpu = time.monotonic(), cpu_now()
    for n in range(count):
        delay = started + n / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        batch["records"][0]["sent"] = time.monotonic()
        write_all(fd, list(framed(pickle.dumps(batch))))
    write_all(fd, list(framed(b"")))  # the end
    report.put(("writer", cpu_now() - cpu))


def on_record(record: dict, arrivals: list[tuple]) -> None:
    """The callback: the record's sensor, when it arrived and when it was sent."""
    arrivals.append((record.get("sensor", 0), time.monotonic(), record.get("sent", 0.0)))


def read_on_loop_with_callback_thread(connection, report) -> None:
    """The lean shape: LeanReader on an asyncio loop, a callback thread of its own. Says "ready" on `report`
    once it reads; at the end, its CPU and the arrivals."""
    loop = asyncio.new_event_loop()
    arrivals: list[tuple] = []

    def callback(batch: dict) -> None:
        for record in batch["records"]:
            on_record(record, arrivals)

    cpu = cpu_now()
    threads = {MAC: CallbackThread("callback", callback)}
    done = loop.create_future()
    LeanReader(loop, connection.fileno(), lambda batch: batch["records"][0]["device_mac"], threads,
               lambda: done.set_result(None))
    report.put(("ready",))
    loop.run_until_complete(done)
    threads[MAC].close()
    report.put(("reader", cpu_now() - cpu, arrivals))


def read_on_thread(connection, report) -> None:
    """The least any reader can do: one thread that blocks in the read and runs the callback. Reports as the
    other does."""
    arrivals: list[tuple] = []

    def take() -> None:
        while True:
            try:
                data = connection.recv_bytes()
            except EOFError:  # the writer went without its end: the end all the same
                return
            if not data:
                return
            for record in pickle.loads(data)["records"]:
                on_record(record, arrivals)

    cpu = cpu_now()
    reader = threading.Thread(target=take)
    reader.start()
    report.put(("ready",))
    reader.join()
    report.put(("reader", cpu_now() - cpu, arrivals))


def one_run(reader, size: int, rate: int, window: float) -> dict:
    context = multiprocessing.get_context("spawn")
    receiving, sending = context.Pipe(duplex=False)
    report = context.Queue()
    count = int(rate * window)
    consumer = context.Process(target=reader, args=(receiving, report))
    producer = context.Process(target=write, args=(sending, size, rate, count, report))
    consumer.start()
    if report.get(timeout=60)[0] != "ready":  # the reader is up and idle before the first message
        raise RuntimeError("the reader did not start")
    producer.start()
    results = {item[0]: item[1:] for item in (report.get(timeout=window + 60) for _ in range(2))}
    producer.join()
    consumer.join()
    read_cpu, arrivals = results["reader"]
    delays = [arrived - sent for _, arrived, sent in arrivals]
    if len(delays) != count:
        raise RuntimeError(f"{len(delays)} of {count} records reached the callback")
    cuts = statistics.quantiles(delays, n=100)
    return {"reader": read_cpu / count * 1e6, "writer": results["writer"][0] / count * 1e6,
            "p50": cuts[49] * 1e3, "p99": cuts[98] * 1e3}


def main() -> None:
    parser = argparse.ArgumentParser(prog="bench_queue_hop.py")
    parser.add_argument("--window", type=float, default=WINDOW, help=f"seconds sent ({WINDOW:g})")
    parser.add_argument("--size", type=int, default=SIZE, help=f"bytes of samples a message ({SIZE})")
    parser.add_argument("--rate", type=int, nargs="*", default=list(RATES), help="messages a second")
    args = parser.parse_args()
    print(f"a {len(pickle.dumps(message(args.size))):,}-byte pickled map a message; load average "
          f"{os.getloadavg()[0]:.2f}")
    readers = (("asyncio loop + callback thread", read_on_loop_with_callback_thread),
               ("one blocking thread", read_on_thread))
    for rate in args.rate:
        for name, reader in readers:
            got = one_run(reader, args.size, rate, args.window)
            print(f"  {rate:4d} messages/s, {name:<30}: reader {got['reader']:6.1f} us CPU a message, writer "
                  f"{got['writer']:6.1f} us; send to callback p50 {got['p50']:.2f} ms, p99 {got['p99']:.2f} ms")


if __name__ == "__main__":
    main()
