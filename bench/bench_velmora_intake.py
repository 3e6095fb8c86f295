"""The data context's intake: notifications through a context into a data
callback.

1. Throughput on one core: a backlog of concatenated 8-channel 24-bit EEG
   notifications taken, decoded, cut, queued and delivered; samples per second
   of the intake's CPU time. The GIL share: a second run beside a thread that
   spins in Python and so holds the GIL whenever the intake does not; the
   intake's GIL time is the wall time of the intake alone (from its start to
   its last delivery) minus the spinner's CPU time in that stretch.
2. Eight contexts on one loop, each fed at the BLE ceiling (about 1.4 Mbit/s)
   from a producer thread: the loop thread's CPU time per second, in all.
3. Against numpy: the decoder a user would write with numpy for the same
   stream (the whole backlog at once, vectorised wherever that is natural),
   first checked against the generator's truth, then timed against the intake
   on the same backlog in alternating runs, for 8-channel 24-bit EEG on the
   universal stream, 8-channel EMG on the plain stream and the combined IMU
   package with quaternions on the concatenated stream: once with a callback
   that only counts the records and once with one that reads every sample's
   value.
4. Idle: eight contexts on one loop with nothing arriving: the loop thread's
   CPU time per second.

1, 2 and 4 run with queue.Queue and with sensor.velmora.BytesQueue as the raw
and parsed queues (the intake drains a BytesQueue in one step and sleeps on it
until something arrives; a queue.Queue is polled); 3 runs the intake with both.
"""

from __future__ import annotations

import asyncio
import functools
import math
import os
import queue
import statistics
import sys
import threading
import time

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent.parent / "tests" / "support"))

# The numpy decoder uses no BLAS: the pool of BLAS threads would only take cores from the runs.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import _sensor_sim_stream as streams  # noqa: E402
import numpy as np  # noqa: E402
from numpy.lib.stride_tricks import sliding_window_view  # noqa: E402
from velmora_support import MAC, configure, new_context  # noqa: E402

from sensor.velmora import BytesQueue, LumetType  # noqa: E402

SHAPE, KIND = "eeg", "concat"
SLOTS = [0]
QUEUE_KINDS = {"queue.Queue": queue.Queue, "BytesQueue": BytesQueue}
# Far above any run here: a wait that ends there means the intake lost records.
RUN_BOUND = 300.0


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


class Clock:
    """Wall and thread CPU time from `start` to the delivery of the last of `expected` records, stamped
    inside the callback that delivers it (and the spinner's CPU time in that stretch)."""

    def __init__(self, expected: int, read=None, spinner: Spinner | None = None) -> None:
        self.expected = expected
        self.delivered = 0
        self.done = asyncio.Event()
        self._read = read
        self._spinner = spinner

    def start(self) -> None:
        self._begin = (time.perf_counter(), time.thread_time(), self._spinner.cpu if self._spinner else 0.0)

    def on_record(self, record) -> None:
        if self._read:
            self._read(record)
        self.delivered += 1
        if self.delivered == self.expected:
            end = (time.perf_counter(), time.thread_time(), self._spinner.cpu if self._spinner else 0.0)
            self.wall, self.cpu, spun = (b - a for a, b in zip(self._begin, end))
            self.held = max(0.0, self.wall - spun) if self._spinner else 0.0
            self.done.set()


async def drain_backlog(ctx, universal: bool, notifications, clock: Clock, make_queue) -> None:
    """Runs the intake on a raw queue filled beforehand until `clock` has seen its last record."""
    for item in notifications:
        ctx._rawDataBuffer.put(item)
    intake = ctx._processUniversalData if universal else ctx._process_data
    clock.start()
    task = asyncio.ensure_future(intake(make_queue(2000), clock.on_record))
    waiter = asyncio.ensure_future(clock.done.wait())
    try:
        await asyncio.wait([task, waiter], timeout=RUN_BOUND, return_when=asyncio.FIRST_COMPLETED)
        if not clock.done.is_set():
            raise AssertionError(f"the intake delivered {clock.delivered} of {clock.expected} records")
    finally:
        for pending in (task, waiter):
            pending.cancel()
        await asyncio.gather(task, waiter, return_exceptions=True)


def one_run(notifications, records: int, make_queue, spinner: Spinner | None = None, shape: str = SHAPE,
            kind: str = KIND, slots=SLOTS, read=None) -> Clock:
    ctx = new_context(raw=make_queue(len(notifications)))
    configure(ctx, shape, kind, slots)
    ctx._is_data_transfering = True

    async def run() -> Clock:
        clock = Clock(records, read, spinner)
        await drain_backlog(ctx, kind == "universal", notifications, clock, make_queue)
        return clock

    try:
        return asyncio.run(run())
    finally:
        ctx.close()


def throughput(kind: str) -> None:
    make_queue = QUEUE_KINDS[kind]
    stream = streams.generate(SHAPE, KIND, MAC, SLOTS, 20000, {}, 1, 244)
    notifications, samples, records = stream["notifications"], samples_in(stream["truth"]), len(stream["truth"])
    # The truth's millions of tuples would make each full collection during a run cost the intake
    # tens of milliseconds that are the bench's own.
    del stream
    best = min(one_run(notifications, records, make_queue).cpu for _ in range(3))
    print(f"[{kind}] intake throughput: {samples / best / 1e6:.2f} M samples/s on one core ({samples} samples, "
          f"{len(notifications)} notifications, {records} records; target >= 2 M)")

    # The least of three runs: another process that takes the spinner's core counts as GIL held.
    runs = []
    for _ in range(3):
        with Spinner() as spinner:
            runs.append(one_run(notifications, records, make_queue, spinner))
    run = min(runs, key=lambda run: run.held / run.cpu)
    print(f"  GIL held {run.held / run.cpu:.0%} of the intake's CPU time (target < 33 %): "
          f"{run.held / samples * 2e9:.0f} ms per 2 M samples")


def loop_share(make_queue, contexts: int, seconds: float, produce=None) -> tuple[float, int]:
    """The CPU share of one loop thread that runs the intakes of `contexts` contexts for `seconds`, while
    `produce(contexts, stop)` feeds them from a thread of its own (nothing arrives without it); and the
    records delivered meanwhile."""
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
    producer = threading.Thread(target=produce, args=(ctxs, stop), daemon=True) if produce else None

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

    if producer:
        producer.start()
    try:
        share = loop.run_until_complete(run())
    finally:
        stop.set()
        if producer:
            producer.join()
        loop.close()
        for ctx in ctxs:
            ctx.close()
    return share, delivered[0]


def eight_links(kind: str, seconds: float = 3.0, contexts: int = 8, bytes_per_second: float = 1.4e6 / 8) -> None:
    # Long enough that no context runs out of fresh packages while measured.
    stream = streams.generate(SHAPE, KIND, MAC, SLOTS, int(bytes_per_second * (seconds + 1.5) / 240), {}, 2, 244)
    notifications = stream["notifications"]

    def produce(ctxs, stop: threading.Event) -> None:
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

    share, delivered = loop_share(QUEUE_KINDS[kind], contexts, seconds, produce)
    print(f"[{kind}] {contexts} contexts at {bytes_per_second * 8 / 1e6:.2f} Mbit/s each: {share:.2%} of one core in all "
          f"(target < 2 %); {delivered} records delivered")


def idle(kind: str, seconds: float = 5.0, contexts: int = 8) -> None:
    share, _ = loop_share(QUEUE_KINDS[kind], contexts, seconds)
    print(f"[{kind}] {contexts} idle contexts on one loop: {share * 1e3:.2f} ms of CPU per second ({share:.3%} "
          f"of one core)")


# ---------------------------------------------------------------- the numpy decoder

def _crc8_table() -> np.ndarray:
    """CRC-8, polynomial 0x07, most significant bit first."""
    crc = np.arange(256, dtype=np.uint16)
    for _ in range(8):
        crc = np.where(crc & 0x80, (crc << 1) ^ 0x07, crc << 1) & 0xFF
    return crc.astype(np.uint8)


def _modbus_table() -> np.ndarray:
    """CRC-16/MODBUS: reflected polynomial 0xA001."""
    crc = np.arange(256, dtype=np.uint16)
    for _ in range(8):
        crc = np.where(crc & 1, (crc >> 1) ^ 0xA001, crc >> 1)
    return crc


CRC8, MODBUS = _crc8_table(), _modbus_table()
# Past the end of the joined backlog, so that check windows of any length can start at its last byte.
PAD = 256
VALUE_BYTES = {0: 2, 16: 2, 24: 3, 31: 4}
IMU_PACKAGE = 19
ACC, GYRO, QUATERNION, EULER = (LumetType.DATA_TYPE_ACC, LumetType.DATA_TYPE_GYRO, LumetType.DATA_TYPE_QUATERNION,
                                LumetType.DATA_TYPE_EULER)
# Packages this far behind the last one are late or repeated; a gap this large is counted but not filled.
LATE = 100


class NumpyRecord:
    """A record of the numpy decoder. Row c of `data` and `raw` is channel c; the sample numbers, time
    stamps and loss flags are those of every channel."""

    __slots__ = ("data_type", "sample_rate", "channel_count", "per_record", "lost", "data", "raw", "sample_index",
                 "time_ms", "is_lost")

    def __init__(self, data_type, sample_rate, channel_count, per_record, lost, data, raw, sample_index, time_ms,
                 is_lost) -> None:
        self.data_type, self.sample_rate, self.channel_count = data_type, sample_rate, channel_count
        self.per_record, self.lost = per_record, lost
        self.data, self.raw = data, raw
        self.sample_index, self.time_ms, self.is_lost = sample_index, time_ms, is_lost


class Part:
    """The values of one template in a package: from byte `offset` on, one sample frame every `stride`
    bytes, each beginning with one value per enabled channel."""

    def __init__(self, slot: int, template: dict, offset: int, stride: int | None = None) -> None:
        if template["resolutionBits"] not in VALUE_BYTES:
            raise ValueError(f"no numpy decoding of {template['resolutionBits']}-bit values")
        self.slot, self.template, self.offset = slot, template, offset
        self.channels = [c for c in range(template["channelCount"]) if template["channelMask"] >> c & 1]
        self.width = VALUE_BYTES[template["resolutionBits"]]
        self.stride = stride or self.width * len(self.channels)

    def raw(self, packages: np.ndarray) -> np.ndarray:
        """The raw values of every package, one row per enabled channel, in sample order."""
        count, per_package = len(packages), self.template["packageSampleCount"]
        frames = self.offset + self.stride * np.arange(per_package)[:, None]
        body = np.ascontiguousarray(packages[:, frames + np.arange(len(self.channels) * self.width)])
        bits, signed = self.template["resolutionBits"], self.template["resolutionSigned"]
        if bits == 24:
            wide = body.reshape(count, per_package, len(self.channels), 3).astype(np.int32)
            raw = (wide[..., 0] << 16) | (wide[..., 1] << 8) | wide[..., 2]
            if signed:
                raw -= 1 << 23
        elif bits == 0:
            word = body.view("<i2").astype(np.int32)
            raw = (word >> 4) << (word & 15)
        else:
            raw = body.view(("<i" if signed else "<u") + str(self.width))
        return raw.reshape(count, per_package, len(self.channels)).transpose(2, 0, 1).reshape(len(self.channels), -1)


def continuity(index: np.ndarray, index_range: int):
    """The packages kept and, for each kept one, the packages lost before it; (None, None) when each
    package follows the one before."""
    if (np.diff(index) % index_range == 1).all():
        return None, None
    keep = np.zeros(len(index), bool)
    lost = np.zeros(len(index), np.int64)
    keep[0] = True
    last = int(index[0])
    for i, value in enumerate(index[1:].tolist(), 1):
        delta = (value - last) % index_range
        if delta == 0 or index_range - delta <= LATE:
            continue
        keep[i], lost[i], last = True, delta - 1, value
    return keep, lost[keep]


def greedy(starts: np.ndarray, ends: np.ndarray) -> np.ndarray:
    """Positions of the frames a scan from the first byte takes: each one that begins at or after the end
    of the last one taken (`starts` ascending)."""
    count = len(starts)
    following = np.searchsorted(starts, ends)
    jumps = np.flatnonzero(following != np.arange(1, count + 1))
    taken = np.zeros(count, bool)
    i = 0
    while i < count:
        at = np.searchsorted(jumps, i)
        if at == len(jumps):
            taken[i:] = True
            break
        jump = int(jumps[at])
        taken[i:jump + 1] = True
        i = int(following[jump])
    return np.flatnonzero(taken)


class NumpyDecoder:
    """The decoder a user would write with numpy for one device's stream: the whole backlog at once,
    frames checked vectorised across frames, index continuity checked (repeated and late packages
    dropped, lost ones counted and filled with lost samples below 100; nothing is put back in order),
    values scaled, records cut from each template's samples and handed to the callback one by one."""

    def __init__(self, shape: str, kind: str, slots) -> None:
        config = streams.device_config(shape, kind, MAC, slots)
        self.kind = kind
        self.templates = {int(slot): fields for slot, fields in config["templates"].items()}
        # Package type -> its length, index length, samples per package and parts.
        self.packages = {}
        acc, gyro, quat = (self.templates.get(slot) for slot in (ACC, GYRO, QUATERNION))
        self.quaternion = bool(acc and config["isContainQAT6"])
        if acc:
            frame = 24 if self.quaternion else 12
            parts = [Part(ACC, acc, 3, frame), Part(GYRO, gyro, 9, frame)]
            if self.quaternion:
                parts.append(Part(QUATERNION, quat, 15, frame))
            per_package = acc["packageSampleCount"]
            self.packages[IMU_PACKAGE] = (3 + per_package * frame, acc["packageIndexLength"], per_package, parts)
        for slot, template in self.templates.items():
            if slot in (ACC, GYRO, QUATERNION, EULER):
                continue
            part = Part(slot, template, template["packageIndexLength"] + 1)
            length = part.offset + part.stride * template["packageSampleCount"]
            self.packages[template["dataType"]] = (length, template["packageIndexLength"],
                                                   template["packageSampleCount"], [part])

    def decode(self, notifications, on_record) -> None:
        buf = np.frombuffer(b"".join([*notifications, bytes(PAD)]), np.uint8)
        if self.kind == "plain":
            lengths = np.fromiter(map(len, notifications), np.int64, len(notifications))
            starts = np.cumsum(lengths) - lengths
        else:
            starts, lengths = self._frames(buf, len(buf) - PAD)
        types = buf[starts] & 0x7F
        for package_type, (length, index_length, per_package, parts) in self.packages.items():
            chosen = starts[(types == package_type) & (lengths == length)]
            if len(chosen):
                self._decode(sliding_window_view(buf, length)[chosen], index_length, per_package, parts, on_record)

    def _frames(self, buf: np.ndarray, n: int) -> tuple[np.ndarray, np.ndarray]:
        """Payload starts and lengths of the data frames a scan from the first byte takes."""
        universal = self.kind == "universal"
        marker = buf[:n] == 0x55
        if universal:
            marker |= buf[:n] == 0xAA
        starts = np.flatnonzero(marker[:-1])
        lengths = buf[starts + 1].astype(np.int64)
        ends = starts + lengths + (4 if universal else 3)
        whole = (lengths >= 2) & (ends <= n)
        starts, lengths, ends = starts[whole], lengths[whole], ends[whole]
        # Check first the frames followed by a marker or the end: in a clean stream that is all of them,
        # and at most a few hundredths of the markers inside payloads.
        checked = ends == n
        checked[~checked] = marker[ends[~checked]]
        valid = np.zeros(len(starts), bool)
        valid[checked] = self._checks(buf, starts[checked], lengths[checked])
        while True:
            candidates = np.flatnonzero(valid)
            taken = candidates[greedy(starts[candidates], ends[candidates])]
            # A marker that no taken frame covers decides the scan there: check the ones not checked yet.
            at = np.searchsorted(starts[taken], starts, "right") - 1
            covered = (at >= 0) & (starts < np.append(ends[taken], 0)[at])
            todo = ~covered & ~checked
            if not todo.any():
                break
            valid[todo] = self._checks(buf, starts[todo], lengths[todo])
            checked |= todo
        taken = taken[buf[starts[taken]] == 0x55]
        return starts[taken] + 2, lengths[taken]

    def _checks(self, buf: np.ndarray, starts: np.ndarray, lengths: np.ndarray) -> np.ndarray:
        """Whether each frame's check value matches its payload: one table step per payload byte, across
        every frame at once (the longest first, so that the frames still running are a prefix)."""
        ok = np.zeros(len(starts), bool)
        if not len(starts):
            return ok
        order = np.argsort(-lengths, kind="stable")
        starts, lengths = starts[order], lengths[order]
        width = int(lengths[0])
        columns = np.ascontiguousarray(sliding_window_view(buf, width)[starts + 2].T)
        running = np.searchsorted(-lengths, -np.arange(width))
        if self.kind == "universal":
            crc = np.full(len(starts), 0xFFFF, np.uint16)
            for column, rows in zip(columns, running):
                part = crc[:rows]
                crc[:rows] = (part >> 8) ^ MODBUS[(part ^ column[:rows]) & 0xFF]
            sent = (buf[starts + 2 + lengths].astype(np.uint16) << 8) | buf[starts + 3 + lengths]
        else:
            crc = np.zeros(len(starts), np.uint8)
            for column, rows in zip(columns, running):
                crc[:rows] = CRC8[crc[:rows] ^ column[:rows]]
            sent = buf[starts + 2 + lengths]
        ok[order] = crc == sent
        return ok

    def _decode(self, packages: np.ndarray, index_length: int, per_package: int, parts, on_record) -> None:
        index = packages[:, 1].astype(np.int64)
        if index_length == 2:
            index |= packages[:, 2].astype(np.int64) << 8
        keep, lost = continuity(index, 1 << 8 * index_length)
        if keep is None:
            total = len(packages) * per_package
            sample_index = np.arange(total)
            real = ends = cumulative_lost = None
        else:
            packages = packages[keep]
            filled = np.where(lost < LATE, lost, 0)
            counter = np.cumsum(lost + 1) - 1
            span = (filled + 1) * per_package
            ends = np.cumsum(span)
            total = int(ends[-1])
            within = np.arange(total) - np.repeat(ends - span, span)
            sample_index = within + np.repeat((counter - filled) * per_package, span)
            real = within >= np.repeat(filled * per_package, span)
            cumulative_lost = np.cumsum(lost)
        is_lost = np.zeros(total, bool) if real is None else ~real
        rows = {}
        for part in parts:
            raw = part.raw(packages)
            if real is not None:
                spread = np.zeros((len(raw), total), raw.dtype)
                spread[:, real] = raw
                raw = spread
            rows[part.slot] = (raw, raw * part.template["K"])
        if self.quaternion and QUATERNION in rows:
            self._add_angles(rows, total)
        for slot, (raw, data) in rows.items():
            template = self.templates[slot]
            rate, per_record = template["sampleRate"], template["minPackageSampleCount"]
            time_ms = sample_index * (int(1000 / rate) if rate > 0 else 0)
            count = total // per_record
            if ends is None or slot == EULER:
                lost_at = [0] * count
            else:
                # The running loss count when the package that completes each record arrives.
                lost_at = cumulative_lost[np.searchsorted(ends, np.arange(1, count + 1) * per_record)].tolist()
            for k in range(count):
                cut = slice(k * per_record, (k + 1) * per_record)
                on_record(NumpyRecord(template["dataType"], rate, template["channelCount"], per_record, lost_at[k],
                                      data[:, cut], raw[:, cut], sample_index[cut], time_ms[cut], is_lost[cut]))

    @staticmethod
    def _add_angles(rows: dict, total: int) -> None:
        """The quaternion's w before x, y, z, and the Euler angles in degrees."""
        raw, data = rows[QUATERNION]
        x, y, z = data
        w = np.sqrt(np.maximum(((1.0 - x * x) - y * y) - z * z, 0.0))
        sine = np.clip(2 * (w * y - z * x), -1.0, 1.0)
        angles = np.stack([np.arctan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)), np.arcsin(sine),
                           np.arctan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))]) * 180 / math.pi
        rows[QUATERNION] = (np.vstack([np.zeros(total, raw.dtype), raw]), np.vstack([w, data]))
        rows[EULER] = (np.zeros((3, total), raw.dtype), angles)


def check_numpy_decoder(decoder: NumpyDecoder, notifications, truth) -> None:
    """The numpy decoder's records carry the generator's values, floats compared as float32."""
    got: dict[int, list[NumpyRecord]] = {}
    decoder.decode(notifications, lambda record: got.setdefault(record.data_type, []).append(record))
    expected: dict[int, list] = {}
    for record in truth:
        expected.setdefault(record[1], []).append(record)
    assert got.keys() == expected.keys(), (sorted(got), sorted(expected))
    for data_type, records in expected.items():
        assert len(got[data_type]) == len(records), (data_type, len(got[data_type]), len(records))
        for number, (mine, truth_record) in enumerate(zip(got[data_type], records)):
            _slot, _type, _mac, rate, channels, per_record, lost, samples = truth_record
            where = f"type {data_type}, record {number}"
            assert (mine.sample_rate, mine.channel_count, mine.per_record, mine.lost) == (
                rate, channels, per_record, lost), where
            for c, channel in enumerate(samples):
                values = np.array(channel, dtype=np.float64).reshape(-1, 8)
                assert len(values) == len(mine.sample_index), where
                assert (values[:, 0] == mine.time_ms).all() and (values[:, 1] == c).all(), where
                assert (values[:, 2] == mine.sample_index).all() and (values[:, 3] == mine.raw[c]).all(), where
                assert (values[:, 4].astype(np.float32) == mine.data[c].astype(np.float32)).all(), where
                assert not values[:, 5:7].any() and (values[:, 7] == mine.is_lost).all(), where


# ---------------------------------------------------------------- the intake against numpy

# Shape, stream kind, template slots and packages per data type.
COMPARED = (
    ("eeg", "universal", [LumetType.DATA_TYPE_EEG], 20000),
    ("emg", "plain", [LumetType.DATA_TYPE_EMG], 20000),
    ("imu_quat", "concat", [ACC, GYRO, QUATERNION, EULER], 20000),
)
REPETITIONS = 5
# The least length of one timing. A backlog that numpy alone would take this long on needs a truth of
# several GB, so a timing is as many passes over the backlog as that takes, each pass timed on its own.
LEAST_TIMING = 0.3


def read_sdk(record) -> None:
    for channel in record.channelSamples:
        for sample in channel:
            sample.data


def read_numpy(record) -> None:
    for channel in record.data:
        for _value in channel.tolist():
            pass


def numpy_run(decoder: NumpyDecoder, notifications, records: int, read=None) -> Clock:
    clock = Clock(records, read)
    clock.start()
    decoder.decode(notifications, clock.on_record)
    assert clock.delivered == records, (clock.delivered, records)
    return clock


def timing(run) -> tuple[int, float, float]:
    """Runs until they took LEAST_TIMING of CPU time: the runs, their wall and CPU time."""
    count, wall, cpu = 0, 0.0, 0.0
    while cpu < LEAST_TIMING:
        clock = run()
        count, wall, cpu = count + 1, wall + clock.wall, cpu + clock.cpu
    return count, wall, cpu


def summary(name: str, timings: list[tuple[int, float, float]], records: int, samples: int) -> tuple[float, float]:
    """Prints one side's figures a pass; returns its median wall and CPU time a pass."""
    walls, cpus = [wall / count for count, wall, _ in timings], [cpu / count for count, _, cpu in timings]
    wall, cpu = statistics.median(walls), statistics.median(cpus)
    counts = [count for count, _, _ in timings]
    print(f"    {name:<17} per pass: wall {wall * 1e3:.1f} ms ({min(walls) * 1e3:.1f}-{max(walls) * 1e3:.1f}), "
          f"CPU {cpu * 1e3:.1f} ms ({min(cpus) * 1e3:.1f}-{max(cpus) * 1e3:.1f}): "
          f"{records / cpu / 1e3:.1f} k records/s, {samples / cpu / 1e6:.2f} M samples/s; "
          f"timings of {min(counts)}-{max(counts)} passes, {min(cpu for _, _, cpu in timings):.2f} s of CPU or more")
    return wall, cpu


def against_numpy(shape: str, kind: str, slots, packages: int) -> None:
    stream = streams.generate(shape, kind, MAC, slots, packages, {}, 3, 244)
    notifications, truth = stream["notifications"], stream["truth"]
    decoder = NumpyDecoder(shape, kind, slots)
    check_numpy_decoder(decoder, notifications, truth)
    records, samples = len(truth), samples_in(truth)
    del stream, truth
    print(f"[{shape}, {kind} stream] {packages} packages in {len(notifications)} notifications: {records} records, "
          f"{samples} samples a pass; median of {REPETITIONS} timings (least-most), rates of CPU time")
    for callback, (sdk_read, numpy_read) in (("no-op", (None, None)), ("reading every value", (read_sdk, read_numpy))):
        sides = {f"SDK, {name}": functools.partial(one_run, notifications, records, make_queue, shape=shape,
                                                   kind=kind, slots=slots, read=sdk_read)
                 for name, make_queue in QUEUE_KINDS.items()}
        sides["numpy"] = functools.partial(numpy_run, decoder, notifications, records, numpy_read)
        for run in sides.values():
            run()  # warming up, not counted
        timings: dict[str, list[tuple[int, float, float]]] = {name: [] for name in sides}
        for _ in range(REPETITIONS):
            for name, run in sides.items():
                timings[name].append(timing(run))
        print(f"  {callback} callback")
        per_pass = {name: summary(name, timings[name], records, samples) for name in sides}
        wall, cpu = per_pass["numpy"]
        print("    SDK/numpy throughput: " + ", ".join(
            f"{cpu / per_pass[name][1]:.2f} of CPU, {wall / per_pass[name][0]:.2f} of wall time ({name})"
            for name in sides if name != "numpy"))


if __name__ == "__main__":
    for kind in QUEUE_KINDS:
        throughput(kind)
    for kind in QUEUE_KINDS:
        eight_links(kind)
    for compared in COMPARED:
        against_numpy(*compared)
    for kind in QUEUE_KINDS:
        idle(kind)
