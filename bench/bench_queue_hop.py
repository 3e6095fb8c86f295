"""The least that one record batch costs an application that takes it from an inter-process queue: a
writer process sends a record-batch map as a worker sends it (one pickled map, one framed write to the
queue's pipe) at a sensor's pace, and a reader process takes each one and unpickles it, with nothing
else to do. Two readers: an asyncio loop that watches the pipe (as the proxy's intake does, without
its routing) and a thread that blocks in the connection's read (the least any reader can do). Printed
per reader and pace: the reader process's CPU per message (kernel and user time, so the wake-ups
count), and the writer's. What it shows is a floor under the application's share of the whole path,
which routing, delivery to a callback thread and the callback itself add to.
`python3.12 -P bench/bench_queue_hop.py [--window SECONDS] [--size BYTES] [--rate N ...]`"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import pickle
import resource
import threading
import time

MAC = "0A:1B:2C:3D:50:0A"
SIZE = 5_550  # the samples' bytes of one EEG record of the paced sensors: a 5,650-byte message
RATES = (90, 360)  # one EEG sensor's notifications a second, and four of them
WINDOW = 10.0


def cpu_now() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def message(size: int) -> dict:
    return {"type": "drovik_batch",
            "records": [{"type": "drovik", "device_mac": MAC, "data": os.urandom(size), "stream": 1}]}


def write(connection, size: int, rate: int, count: int, report) -> None:
    batch = message(size)
    started, cpu = time.monotonic(), cpu_now()
    for n in range(count):
        delay = started + n / rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        connection.send_bytes(pickle.dumps(batch))
    connection.send_bytes(b"")  # the end
    report.put(cpu_now() - cpu)


def read_on_loop(connection, report) -> None:
    loop = asyncio.new_event_loop()
    done = loop.create_future()
    taken = [0]

    def ready() -> None:
        while connection.poll():
            data = connection.recv_bytes()
            if not data:
                loop.remove_reader(connection.fileno())
                done.set_result(None)
                return
            pickle.loads(data)
            taken[0] += 1

    cpu = cpu_now()
    loop.add_reader(connection.fileno(), ready)
    loop.run_until_complete(done)
    report.put((cpu_now() - cpu, taken[0]))


def read_on_thread(connection, report) -> None:
    taken = [0]

    def take() -> None:
        while data := connection.recv_bytes():
            pickle.loads(data)
            taken[0] += 1

    cpu = cpu_now()
    reader = threading.Thread(target=take)
    reader.start()
    reader.join()
    report.put((cpu_now() - cpu, taken[0]))


def one_run(reader, size: int, rate: int, window: float) -> tuple[float, float]:
    context = multiprocessing.get_context("spawn")
    receiving, sending = context.Pipe(duplex=False)
    report = context.Queue()
    count = int(rate * window)
    consumer = context.Process(target=reader, args=(receiving, report))
    producer = context.Process(target=write, args=(sending, size, rate, count, report))
    consumer.start()
    time.sleep(1.0)  # the reader is up and idle before the first message
    producer.start()
    results = [report.get(timeout=window + 60), report.get(timeout=window + 60)]
    producer.join()
    consumer.join()
    read = next(r for r in results if isinstance(r, tuple))
    written = next(r for r in results if not isinstance(r, tuple))
    if read[1] != count:
        raise RuntimeError(f"{read[1]} of {count} messages read")
    return read[0] / count * 1e6, written / count * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(prog="bench_queue_hop.py")
    parser.add_argument("--window", type=float, default=WINDOW, help=f"seconds sent ({WINDOW:g})")
    parser.add_argument("--size", type=int, default=SIZE, help=f"bytes of samples a message ({SIZE})")
    parser.add_argument("--rate", type=int, nargs="*", default=list(RATES), help="messages a second")
    args = parser.parse_args()
    print(f"a {len(pickle.dumps(message(args.size))):,}-byte pickled map a message; load average "
          f"{os.getloadavg()[0]:.2f}")
    for rate in args.rate:
        for name, reader in (("asyncio loop", read_on_loop), ("blocking thread", read_on_thread)):
            read, written = one_run(reader, args.size, rate, args.window)
            print(f"  {rate:4d} messages/s, reader on {name:<15}: reader {read:6.1f} us CPU a message, "
                  f"writer {written:6.1f} us")


if __name__ == "__main__":
    main()
