"""The least that one record batch costs an application that takes it from an inter-process queue: a
writer process sends a record-batch map as a worker sends it (one pickled map, one framed write to the
queue's pipe) at a sensor's pace, and a reader process takes each one, unpickles it and hands its record
to a callback, with nothing else to do. Two readers:
- the shape the SDK has: an asyncio loop that watches the pipe, as the proxy's intake does (without its
  routing), and a thread of its own that runs the callback, as a profile's data thread does;
- the least any reader can do: one thread that blocks in the connection's read and calls the callback.
Printed per reader and pace: the reader process's CPU per message (kernel and user time, so the
wake-ups count), the writer's, and the latency from the send to the callback, p50 and p99. What it
shows is a floor under what the SDK adds to the host stack's own cost, which decoding, the worker's
lanes, routing and the callback's own work add to.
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
import threading
import time

MAC = "0A:1B:2C:3D:50:0A"
SIZE = 5_550  # the samples' bytes of one EEG record of the paced sensors: a message of about 5,700 bytes
RATES = (90, 360)  # one EEG sensor's notifications a second, and four sensors'
WINDOW = 10.0


def cpu_now() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def message(size: int) -> dict:
    return {"type": "drovik_batch",
            "records": [{"type": "drovik", "device_mac": MAC, "data": os.urandom(size), "stream": 1, "sent": 0.0}]}


def write(connection, size: int, rate: int, count: int, report) -> None:
    batch = message(size)
    started, cpu = time.monotonic(), cpu_now()
    for n in range(count):
        delay = started + n / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        batch["records"][0]["sent"] = time.monotonic()
        connection.send_bytes(pickle.dumps(batch))
    connection.send_bytes(b"")  # the end
    report.put(("writer", cpu_now() - cpu))


def on_record(record: dict, arrivals: list[tuple]) -> None:
    """The callback: the record's sensor, when it arrived and when it was sent."""
    arrivals.append((record.get("sensor", 0), time.monotonic(), record.get("sent", 0.0)))


def read_on_loop_with_callback_thread(connection, report) -> None:
    """The SDK's shape: an asyncio loop watches the pipe and unpickles; a thread of its own runs the callback.
    Says "ready" on `report` once it reads; at an empty message, its CPU and the arrivals."""
    loop = asyncio.new_event_loop()
    done = loop.create_future()
    jobs: queue.SimpleQueue = queue.SimpleQueue()
    arrivals: list[tuple] = []

    def callbacks() -> None:
        while (record := jobs.get()) is not None:
            on_record(record, arrivals)

    def ready() -> None:
        while connection.poll():
            try:
                data = connection.recv_bytes()
            except EOFError:  # the writer went without its end: the end all the same
                data = b""
            if not data:
                loop.remove_reader(connection.fileno())
                done.set_result(None)
                return
            for record in pickle.loads(data)["records"]:
                jobs.put(record)

    cpu = cpu_now()
    worker = threading.Thread(target=callbacks)
    worker.start()
    loop.add_reader(connection.fileno(), ready)
    report.put(("ready",))
    loop.run_until_complete(done)
    jobs.put(None)
    worker.join()
    report.put(("reader", cpu_now() - cpu, arrivals))


def read_on_thread(connection, report) -> None:
    """The least any reader can do: one thread that blocks in the read and runs the callback. Reports as the
    other does."""
    arrivals: list[tuple] = []

    def take() -> None:
        while data := connection.recv_bytes():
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
