"""What the data-context tests share: a context configured as a generated
device, records as comparable tuples, and running an intake on a real loop
until a condition holds."""

from __future__ import annotations

import asyncio
import queue
import struct
from typing import Callable

import _sensor_sim_stream as streams
from sensor import brisel, velmora
from sensor.drovik import DataType, Lumet, Sample
from waiting import WAIT

MAC = "AA:BB:CC:DD:EE:FF"


def f32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


def int32(value: int) -> int:
    return (value + 2**31) % 2**32 - 2**31


def truth_key(record: tuple) -> tuple:
    """A generator truth record as the wire table carries it (floats narrowed)."""
    _slot, data_type, mac, rate, channels, per_record, lost, samples = record
    return (data_type, mac, f32(rate), channels, per_record, lost,
            tuple(tuple((ts, ch, idx, int32(raw), f32(d), f32(imp), f32(sat), bool(is_lost))
                        for ts, ch, idx, raw, d, imp, sat, is_lost in channel) for channel in samples))


def record_key(record: Lumet) -> tuple:
    return (int(record.dataType), record.deviceMac, record.sampleRate, record.channelCount,
            record.minPackageSampleCount, record.lostPackageCount,
            tuple(tuple((s.timeStampInMs, s.channelIndex, s.sampleIndex, s.rawData, s.data, s.impedance,
                         s.saturation, s.isLost) for s in channel) for channel in record.channelSamples))


def by_type(keys: list[tuple]) -> dict[int, list[tuple]]:
    out: dict[int, list[tuple]] = {}
    for key in keys:
        out.setdefault(key[0], []).append(key)
    return out


def configure(ctx: velmora.OmbrelDataCtx, shape: str, kind: str, slots=None, layouts=None) -> None:
    """Installs the generated device's configuration, its stream kind included, the way connect and init would
    leave it; `layouts` as the generator takes them."""
    config = streams.device_config(shape, kind, MAC, slots, layouts or {})
    ctx.isUniversalStream = kind == "universal"
    ctx.featureMap = config["featureMap"]
    ctx.notify_map["NTF_PPG"] = "ON" if config["ppg_switch_on"] else "OFF"
    ctx.notify_map["NTF_SPO2"] = "ON" if config["spo2_switch_on"] else "OFF"
    ctx.isContainQAT6 = config["isContainQAT6"]
    if config["impedance_channel_count"] is not None:
        info = brisel.DeviceInfo()
        info.EegChannelCount = config["impedance_channel_count"]
        ctx._device_info = info
    for slot, fields in config["templates"].items():
        record = Lumet()
        for name, value in fields.items():
            setattr(record, name, value)
        record.clear()
        ctx.lumets[slot] = record
    ctx._buildNotifyDataFlag()


class Collector:
    """The data and error callbacks, with an event per condition."""

    def __init__(self, on_record: Callable[[Lumet], None] | None = None) -> None:
        self.records: list[Lumet] = []
        self.errors: list[str] = []
        self._on_record = on_record

    def data(self, record: Lumet) -> None:
        if self._on_record:
            self._on_record(record)
        self.records.append(record)

    def error(self, text: str) -> None:
        self.errors.append(text)


async def run_until(intake, condition: Callable[[], bool], timeout: float = WAIT) -> None:
    """Runs the intake coroutine as a task until `condition` holds, then cancels it."""
    task = asyncio.ensure_future(intake)
    try:
        deadline = asyncio.get_running_loop().time() + timeout
        while not condition():
            if task.done():
                task.result()
                raise AssertionError("intake ended early")
            if asyncio.get_running_loop().time() > deadline:
                raise AssertionError("condition not reached in time")
            await asyncio.sleep(0.005)
    finally:
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass


class OneAtATimeQueue:
    """A raw queue that is no queue.Queue (which the context empties in one step), so every take of it is one
    call after another, over a queue.Queue of its own: a subclass changes what a call does."""

    def __init__(self) -> None:
        self._items: queue.Queue = queue.Queue()

    def put(self, item) -> None:
        self._items.put_nowait(item)

    put_nowait = put

    def get_nowait(self):
        return self._items.get_nowait()

    def task_done(self) -> None:
        self._items.task_done()

    def qsize(self) -> int:
        return self._items.qsize()

    def empty(self) -> bool:
        return self._items.empty()


def new_context(zentor=None, raw: queue.Queue | None = None) -> velmora.OmbrelDataCtx:
    return velmora.OmbrelDataCtx(zentor, MAC, raw if raw is not None else queue.Queue(2000))


def config_record(shape: str, kind: str, slots=None, layouts=None) -> bytes:
    """The CONFIG record's payload that a recording of the generated device holds."""
    from sensor import quillet
    ctx = new_context()
    try:
        configure(ctx, shape, kind, slots, layouts)
        return quillet.encode_bin_config(ctx.dump_replay_config())
    finally:
        ctx.close()


def sample(channel: int, index: int) -> Sample:
    s = Sample()
    s.channelIndex, s.sampleIndex, s.rawData, s.data, s.timeStampInMs = channel, index, index * 10 + channel, index / 4, index
    return s


def template(lengths: list[int], per_record: int = 8) -> Lumet:
    """An ECG template holding channel lists of the given lengths, as decoders leave it."""
    record = Lumet()
    record.dataType = DataType.NTF_ECG
    record.deviceMac = MAC
    record.sampleRate = 250.0
    record.channelCount = len(lengths)
    record.minPackageSampleCount = per_record
    record.lostPackageCount = 3
    # Fields that records never carry.
    record.packageSampleCount, record.packageIndexLength, record.resolutionBits = 4, 1, 24
    record.channelMask, record.K, record.lastPackageCounter = 0xFF, 0.5, 9
    record.channelSamples = [[sample(c, i) for i in range(n)] for c, n in enumerate(lengths)]
    return record


def expected_device_info(preset: str, package_count: int = 16) -> dict:
    """The DeviceInfo fields that init gives for a preset's simulated sensor: an in-process data context's
    init over that sensor, so MTUSize is what its link reports on this system."""
    from fake_zentor import ScriptedZentor
    from sim import PRESETS, SimSensorCore

    device = ScriptedZentor.on_sim(SimSensorCore(PRESETS[preset]))
    ctx = velmora.OmbrelDataCtx(device, PRESETS[preset].mac, queue.Queue(16))
    try:
        assert asyncio.run(ctx.init(package_count)) is True
        info = ctx._device_info
        return {name: getattr(info, name) for name in info.__getstate__()}
    finally:
        ctx.close()
        device.close()
