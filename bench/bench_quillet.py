"""Recording throughput from Python: BinRecordWriter.write_data with 244-byte payloads (a full BLE
notification) at the default flush interval, and iter_bin_records over the file it wrote; each against
the same work written in plain Python (struct framing into a buffered file) in the same run."""

import os
import statistics
import struct
import tempfile
import time

from sensor import quillet

ROUNDS = 5
RECORDS = 200_000
PAYLOAD = bytes(range(244))
FRAME = struct.Struct("<BQI")
RECORD_BYTES = FRAME.size + len(PAYLOAD)


def write_native(path):
    writer = quillet.BinRecordWriter(path)
    write = writer.write_data
    for _ in range(RECORDS):
        write(PAYLOAD)
    writer.close()


def write_python(path):
    with open(path, "wb") as f:
        f.write(FRAME.pack(3, 0, 16) + bytes(16))
        for count in range(2, RECORDS + 2):
            f.write(FRAME.pack(2, int(time.time() * 1000), len(PAYLOAD)))
            f.write(PAYLOAD)
            if count % 64 == 0:
                f.flush()


def read_native(path):
    count = 0
    for _ in quillet.iter_bin_records(path):
        count += 1
    return count


def read_python(path):
    count = 0
    with open(path, "rb") as f:
        while len(frame := f.read(13)) == 13:
            _, _, length = FRAME.unpack(frame)
            if len(f.read(length)) < length:
                break
            count += 1
    return count


def megabytes_per_second(work, path):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        work(path)
        samples.append(time.perf_counter() - start)
    return RECORDS * RECORD_BYTES / statistics.median(samples) / 1e6


def main():
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "bench_20240101_120000.bin")
        python_write = megabytes_per_second(write_python, path)
        native_write = megabytes_per_second(write_native, path)
        python_read = megabytes_per_second(read_python, path)
        native_read = megabytes_per_second(read_native, path)
    print(f"write_data, 244 B:      {native_write:8.1f} MB/s (target at least 100), plain Python {python_write:.1f} MB/s, "
          f"{native_write / python_write:.1f}x")
    print(f"iter_bin_records:       {native_read:8.1f} MB/s (target at least 300), plain Python {python_read:.1f} MB/s, "
          f"{native_read / python_read:.1f}x")


if __name__ == "__main__":
    main()
