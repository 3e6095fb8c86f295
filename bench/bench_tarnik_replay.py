"""Replay of recordings through a spawned worker, with generated 8-channel EEG notifications on the
concatenated stream and the configuration a replay needs in front of them.

1. Non-real-time throughput: the records and samples per second that reach the application's process
   from a replay, beside the same payloads fed straight into a data context in one process (the
   baseline, which neither reads a file nor crosses a process boundary), and their ratio; and beside
   the same pickled records put on a bare spawn queue by a child that does nothing else (what the
   process boundary alone carries).
2. Real-time pacing: a recording spanning 10 s replayed in real time; the span between the first and
   the last record that arrives, against the recorded span (target: within 2 %).
3. Commands during a 100 MB non-real-time replay: the round trip of a command that the worker answers
   itself, sent one after another for as long as the replay runs; p50, p99 and the worst (target: every
   answer within 100 ms)."""

from __future__ import annotations

import asyncio
import multiprocessing
import pathlib
import pickle
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

import _sensor_sim_stream as streams  # noqa: E402
from velmora_support import MAC, config_record, new_context  # noqa: E402
from worker_harness import ProbeTarnik, WorkerHarness  # noqa: E402

from sensor import quillet  # noqa: E402
from sensor.velmora import BytesQueue  # noqa: E402

SHAPE, KIND, SLOTS = "eeg", "concat", [0]
NOTIFICATIONS = 20000
ROUNDS = 3
PACED_SECONDS = 10.0
BIG_BYTES = 100 * 1024 * 1024
WAIT = 300.0  # far above any run here


def generated() -> tuple[bytes, list[bytes]]:
    """The CONFIG payload of the generated device and its notifications."""
    stream = streams.generate(SHAPE, KIND, MAC, SLOTS, NOTIFICATIONS, {}, 1, 244)
    notifications = [bytes(n) for n in stream["notifications"]]
    del stream
    return config_record(SHAPE, KIND, SLOTS), notifications


def write(path: pathlib.Path, config: bytes, payloads, gap_ms: float = 0.0) -> str:
    writer = quillet.BinRecordWriter(str(path))
    writer.write_record(quillet.BIN_RECORD_CONFIG, config, 0)
    for index, payload in enumerate(payloads):
        writer.write_record(quillet.BIN_RECORD_DATA, payload, int(index * gap_ms))
    writer.close()
    return str(path)


def baseline(config: bytes, notifications: list[bytes], kept: list | None = None) -> tuple[float, int, int]:
    """Seconds, records and samples of the same payloads fed straight into a context in this process;
    the first record pickled into `kept`."""
    ctx = new_context(raw=BytesQueue(2000))
    ctx.load_replay_config(quillet.decode_bin_config(config))
    counts = [0, 0]

    def on_data(record) -> None:
        counts[0] += 1
        counts[1] += sum(len(channel) for channel in record.channelSamples)
        if kept is not None and not kept:
            kept.append(pickle.dumps(record))

    async def run() -> float:
        pump = asyncio.ensure_future(ctx._process_data(BytesQueue(2000), on_data, lambda message: None))
        start = time.perf_counter()
        for payload in notifications:
            while True:
                try:
                    ctx._rawDataBuffer.put_nowait(payload)
                    break
                except Exception:
                    await asyncio.sleep(0)  # full: let the intake take some
        while not ctx._rawDataBuffer.empty():
            await asyncio.sleep(0)
        await asyncio.sleep(0)
        took = time.perf_counter() - start
        ctx.close()
        await asyncio.wait_for(pump, WAIT)
        return took

    took = asyncio.run(run())
    return took, counts[0], counts[1]


def replayed(worker: WorkerHarness, path: str, records: int, realtime: bool) -> tuple[float, float]:
    """Sends the replay; the seconds from the command to the `records`-th record, and the span from the
    first record to that one. Records are only taken, as from the bare queue: making Python objects of
    their samples here would slow the reader, not the worker."""
    arrivals = []
    cmd_id = f"replay-{time.monotonic_ns()}"
    sent = time.perf_counter()
    worker.send("replay_bin", cmd_id=cmd_id, device_mac=MAC, path=path, realtime=realtime)
    while len(arrivals) < records:
        worker.data_queue.get(timeout=WAIT)
        arrivals.append(time.perf_counter())
    answer = worker.answer(cmd_id, timeout=WAIT)
    assert answer["success"], answer
    return arrivals[-1] - sent, arrivals[-1] - arrivals[0]


def put_records(out, blob: bytes, count: int) -> None:
    """A bare child: puts `count` record messages of the pickled record on `out`, as fast as it takes them."""
    record = pickle.loads(blob)
    for _ in range(count):
        out.put({"type": "drovik", "device_mac": MAC, "data": record})


def through_bare_queue(blob: bytes, count: int) -> float:
    context = multiprocessing.get_context("spawn")
    records = context.Queue(2000)
    child = context.Process(target=put_records, args=(records, blob, count), daemon=True)
    child.start()
    records.get(timeout=WAIT)  # the child runs: count from its first record
    start = time.perf_counter()
    for _ in range(count - 1):
        records.get(timeout=WAIT)
    rate = (count - 1) / (time.perf_counter() - start)
    child.join(WAIT)
    return rate


def throughput(worker: WorkerHarness, folder: pathlib.Path, config: bytes, notifications: list[bytes]) -> None:
    path = write(folder / "fast.bin", config, notifications)
    base_rates, worker_rates, bare_rates = [], [], []
    for _ in range(ROUNDS):  # taking turns, so that a change of load hits all alike
        kept: list[bytes] = []
        took, records, samples = baseline(config, notifications, kept)
        base_rates.append((records / took, samples / took))
        # Counted from the first record, as the bare queue is; the same payloads decode to the same samples
        # (the tests compare them one by one).
        _, span = replayed(worker, path, records, realtime=False)
        rate = (records - 1) / span
        worker_rates.append((rate, rate * samples / records))
        bare_rates.append(through_bare_queue(kept[0], records))
    base = tuple(statistics.median(rate[i] for rate in base_rates) for i in range(2))
    through = tuple(statistics.median(rate[i] for rate in worker_rates) for i in range(2))
    bare = statistics.median(bare_rates)
    print(f"non-real-time replay through the worker: {through[0]:,.0f} records/s ({through[1]:,.0f} samples/s), "
          f"{len(notifications)} payloads, {records} records of {len(kept[0]):,} pickled bytes")
    print(f"the same payloads straight into a context: {base[0]:,.0f} records/s ({base[1]:,.0f} samples/s), "
          f"ratio {through[0] / base[0]:.2f}")
    print(f"the same records through a bare spawn queue: {bare:,.0f} records/s, ratio {through[0] / bare:.2f}")


def pacing(worker: WorkerHarness, folder: pathlib.Path, config: bytes, notifications: list[bytes]) -> None:
    gap_ms = 4.0
    count = int(PACED_SECONDS * 1000 / gap_ms) + 1
    payloads = notifications[:count]
    _, records, _ = baseline(config, payloads)
    path = write(folder / "paced.bin", config, payloads, gap_ms)
    _, span = replayed(worker, path, records, realtime=True)
    # The first record is complete some payloads into the recording: its recorded span is a little shorter.
    print(f"real-time replay of {PACED_SECONDS:.0f} s ({count} payloads, one each {gap_ms:.0f} ms): records "
          f"arrived over {span:.3f} s, {100 * (span / PACED_SECONDS - 1):+.2f} % (target within 2 %)")


def commands_during(worker: WorkerHarness, folder: pathlib.Path, config: bytes, notifications: list[bytes]) -> None:
    size = sum(len(p) + 13 for p in notifications)
    rounds = BIG_BYTES // size + 1
    path = folder / "big.bin"
    writer = quillet.BinRecordWriter(str(path))
    writer.write_record(quillet.BIN_RECORD_CONFIG, config, 0)
    for _ in range(rounds):
        for payload in notifications:
            writer.write_record(quillet.BIN_RECORD_DATA, payload, 0)
    writer.close()
    megabytes = path.stat().st_size / 1e6

    done = threading.Event()

    def drain() -> None:  # the application reads its records meanwhile
        while not done.is_set():
            try:
                worker.data_queue.get(timeout=0.1)
            except Exception:
                pass

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    worker.send("replay_bin", cmd_id="big", device_mac=MAC, path=str(path), realtime=False)
    started = time.perf_counter()
    times = []
    answer = None
    while answer is None:
        sent = time.perf_counter()
        assert worker.request("stop_replay_bin", device_mac="00:00:00:00:00:00")["success"] is False
        times.append(time.perf_counter() - sent)
        answer = next((m for m in worker.backlog if m.get("cmd_id") == "big"), None)
    took = time.perf_counter() - started
    done.set()
    reader.join()
    assert answer["success"], answer
    times.sort()
    print(f"commands during a {megabytes:.0f} MB non-real-time replay ({took:.1f} s, {answer['result']}): "
          f"{len(times)} answered, p50 {1000 * times[len(times) // 2]:.2f} ms, "
          f"p99 {1000 * times[int(len(times) * 0.99)]:.2f} ms, worst {1000 * times[-1]:.2f} ms (target <= 100 ms)")


def main() -> None:
    config, notifications = generated()
    with tempfile.TemporaryDirectory() as folder, \
            WorkerHarness(ProbeTarnik, log_path=str(pathlib.Path(folder) / "worker.log")) as worker:
        worker.next_result()
        throughput(worker, pathlib.Path(folder), config, notifications)
        pacing(worker, pathlib.Path(folder), config, notifications)
        commands_during(worker, pathlib.Path(folder), config, notifications)
        worker.terminate()


if __name__ == "__main__":
    main()
