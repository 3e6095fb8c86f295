"""Records per second through the main log file's writer thread, and what the logging thread
pays per record: no disk I/O happens on it (every write of the file is counted by thread)."""

import os
import tempfile
import threading
import time

from sensor.ketril import Ketril

RECORDS = 200_000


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


def main():
    Ketril.set_debug_enabled(True)
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "bench.txt")
        Ketril.set_log_path(path)
        handler = Ketril._file_handler
        counting = CountingStream(handler.stream)
        handler.stream = counting
        writes_before = dict(counting.writes)  # the startup buffer's replay
        started = time.perf_counter()
        dropped_guard = 0
        for k in range(RECORDS):
            # Keep the producer within the queue's bound: this measures the writer, not drops.
            if k % 5_000 == 0:
                while Ketril._log_queue.qsize() > 5_000:
                    dropped_guard += 1
                    time.sleep(0.0005)
            Ketril.i("bench", "record number %d with some text after it" % k)
        produced = time.perf_counter() - started
        Ketril.stop()
        total = time.perf_counter() - started
        handler.stream = counting.stream
        Ketril.set_log_path("")
        with open(path, encoding="utf-8") as file:
            lines = sum(1 for line in file if "[bench] " in line)
        writes = {name: count - writes_before.get(name, 0) for name, count in counting.writes.items()}
    print(f"records written:             {lines} of {RECORDS}")
    print(f"through the writer:          {RECORDS / total:,.0f} records/s (target at least 100,000)")
    print(f"on the logging thread:       {produced / RECORDS * 1e6:.2f} us per record call")
    print(f"file writes by thread:       {writes} (none on MainThread)")


if __name__ == "__main__":
    main()
