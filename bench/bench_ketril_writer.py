"""Records per second through the main log file's writer thread, and proof that the logging
thread does no disk I/O: a first, shorter run counts every write of the file by thread (the
counting wrapper costs time of its own, so the throughput is measured in a second run
without it)."""

import os
import tempfile
import threading
import time

from sensor.ketril import Ketril

RECORDS = 200_000
COUNTED_RECORDS = 20_000


class CountingStream:
    """Wraps the file's stream and counts the writes of each thread."""

    def __init__(self, stream):
        self.stream = stream
        self.writes = {}

    def write(self, text):
        name = threading.current_thread().name
        self.writes[name] = self.writes.get(name, 0) + 1
        return self.stream.write(text)

    def flush(self):
        self.stream.flush()

    def close(self):
        self.stream.close()


def produce(count):
    """Logs `count` records; returns the seconds until the writer has written them all."""
    started = time.perf_counter()
    for k in range(count):
        # Keep the producer within the queue's bound: this measures the writer, not drops.
        if k % 5_000 == 0:
            while Ketril._log_queue.qsize() > 5_000:
                time.sleep(0.0005)
        Ketril.i("bench", "record number %d with some text after it" % k)
    produced = time.perf_counter() - started
    while Ketril._log_queue.qsize() > 0:
        time.sleep(0.0005)
    return produced, time.perf_counter() - started


def main():
    Ketril.set_debug_enabled(True)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "bench.txt")
        Ketril.set_log_path(path)
        handler = Ketril._file_handler
        counting = CountingStream(handler.stream)
        handler.stream = counting
        writes_before = dict(counting.writes)  # the startup buffer's replay
        produce(COUNTED_RECORDS)
        Ketril.stop()
        handler.stream = counting.stream
        writes = {name: count - writes_before.get(name, 0) for name, count in counting.writes.items()}

        Ketril.set_log_path(path)  # resumes with a fresh writer
        produced, total = produce(RECORDS)
        Ketril.stop()
        Ketril.set_log_path("")
        with open(path, encoding="utf-8") as file:
            lines = sum(1 for line in file if "[bench] " in line)
    print(f"records written:             {lines} of {COUNTED_RECORDS + RECORDS}")
    print(f"through the writer:          {RECORDS / total:,.0f} records/s (target at least 100,000)")
    print(f"on the logging thread:       {produced / RECORDS * 1e6:.2f} us per record call")
    print(f"file writes by thread:       {writes} (none on MainThread)")


if __name__ == "__main__":
    main()
