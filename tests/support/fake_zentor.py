"""A scripted device-protocol object for data-context tests: the members a data
context calls on its device, with scripted results and failures, a call log that
records the calling loop, a settable link state, its own event-loop thread and a
feeder thread that fills a raw queue with notifications.

Coroutines answer from `results[name]` (a value, or a callable taking the call's
arguments); `fail(name, error, times)` makes the next calls raise instead.
`ScriptedZentor.on_sim(core)` answers from a simulated sensor's core instead: each
call sends its request to the core, so the device state (subscription, configurations)
and the stream that `start_streaming` feeds follow the sensor's rules.
"""

from __future__ import annotations

import asyncio
import dataclasses
import enum
import queue
import threading
import time
from typing import Any, Callable

from sensor.zentor import DataSubscription

from sensor.brisel import BLEChipType

from sim.core import SimSensorCore
from sim.protocol import CAPABILITY, IMU_CONFIG, RAW_CONFIG, RAW_CONFIG_WRITE, Kind, Op, Status
from waiting import LoopThread


class SamplingRate(enum.IntEnum):
    HZ_25 = 25
    HZ_50 = 50
    HZ_100 = 100
    HZ_125 = 125
    HZ_200 = 200
    HZ_250 = 250
    HZ_500 = 500
    HZ_1000 = 1000
    HZ_2000 = 2000


@dataclasses.dataclass
class RawDataConfig:
    fs: int = 0
    resolution: int = 0
    channel_mask: int = 0
    batch_len: int = 0
    K: float = 0.0
    mode: int = 0
    period: int = 0


@dataclasses.dataclass
class EegRawDataCap:
    channel_count: int = 0
    max_fs: int = 0


@dataclasses.dataclass
class ImuRawDataConfig:
    channel_count: int = 0
    fs: int = 0
    batch_len: int = 0
    accK: float = 0.0
    gyroK: float = 0.0


@dataclasses.dataclass
class Call:
    name: str
    args: tuple
    loop: asyncio.AbstractEventLoop | None
    time: float


class Client:
    def __init__(self) -> None:
        self.mtu_size = 23
        self.is_connected = True


def _defaults() -> dict[str, Any]:
    return {
        "get_device_name": "Scripted",
        "get_model_number": "SC-1",
        "get_hardware_revision": "1.0",
        "get_firmware_revision": "1.0.0",
        "get_feature_map": 0,
        "set_subscription": None,
        "get_emg_raw_data_config": lambda: RawDataConfig(),
        "get_eeg_raw_data_config": lambda: RawDataConfig(),
        "get_ecg_raw_data_config": lambda: RawDataConfig(),
        "get_brth_raw_data_config": lambda: RawDataConfig(),
        "get_ppg_raw_data_config": lambda: RawDataConfig(),
        "set_emg_raw_data_config": None,
        "set_ppg_raw_data_config": None,
        "get_eeg_raw_data_cap": lambda: EegRawDataCap(),
        "get_imu_cap_data_config": (0, 0, 0),
        "set_imu_raw_data_config": None,
        "get_imu_raw_data_config": None,
        "set_function_switch": None,
        "set_package_id": None,
        "set_firmware_filter_switch": True,
        "get_battery_level": 100,
        "async_on_cmd_response": None,
        "start_streaming": True,
        "stop_streaming": True,
    }


class ScriptedZentor:
    """The device object's shape, scripted."""

    def __init__(self, chip: BLEChipType = BLEChipType.TAV, universal: bool = False) -> None:
        self.chip = chip
        self._is_universal_stream = universal
        self.client = Client()
        self.last_command_failure_time: float | None = None
        self.results: dict[str, Any] = _defaults()
        self.calls: list[Call] = []
        self.bin_configs: list[dict] = []
        self.stream_marks: list[tuple] = []  # (event, records, switches) of each STREAM mark
        self.raw_queue: queue.Queue | None = None
        self.sim: SimDevice | None = None
        self._failures: dict[str, list[BaseException]] = {}
        self._lock = threading.Lock()
        self._shared = LoopThread("zentor_event")
        self.zentor_event_loop = self._shared.loop

    @classmethod
    def on_sim(cls, core: SimSensorCore) -> ScriptedZentor:
        device = cls(BLEChipType[core.config.chip], core.config.universal)
        device.sim = SimDevice(core)
        device.results.update(device.sim.results())
        return device

    # --- scripting -----------------------------------------------------------

    def fail(self, name: str, error: BaseException, times: int = 1) -> None:
        with self._lock:
            self._failures.setdefault(name, []).extend([error] * times)

    def set_link(self, connected: bool, failure_time: float | None = None) -> None:
        self.client.is_connected = connected
        self.last_command_failure_time = failure_time

    def calls_of(self, name: str) -> list[Call]:
        with self._lock:
            return [c for c in self.calls if c.name == name]

    def close(self) -> None:
        if self.sim is not None:
            self.sim.close()
        self._shared.close()

    # --- plain members -------------------------------------------------------

    def get_chip_type(self) -> BLEChipType:
        self._log("get_chip_type", ())
        return self.chip

    def write_bin_config(self, config: dict) -> None:
        self._log("write_bin_config", (config,))
        self._answer("write_bin_config", (config,))
        self.bin_configs.append(config)

    def _mark_stream(self, event: int, records: int, switches: int | None = None) -> None:
        with self._lock:
            self.stream_marks.append((event, records, switches))

    # --- coroutines ----------------------------------------------------------

    def _log(self, name: str, args: tuple) -> None:
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        with self._lock:
            self.calls.append(Call(name, args, loop, time.monotonic()))

    def _answer(self, name: str, args: tuple) -> Any:
        with self._lock:
            failures = self._failures.get(name)
            error = failures.pop(0) if failures else None
        if error is not None:
            self.last_command_failure_time = time.time()
            raise error
        result = self.results.get(name)
        if not callable(result):
            return result
        try:
            return result(*args)
        except SimStatusError:  # the sensor's error status is a failed command
            self.last_command_failure_time = time.time()
            raise

    async def _call(self, name: str, *args: Any) -> Any:
        self._log(name, args)
        return self._answer(name, args)

    def __getattr__(self, name: str) -> Callable[..., Any]:
        if name.startswith("_") or name not in _defaults():
            raise AttributeError(name)
        return lambda *args: self._call(name, *args)

    async def start_streaming(self, raw_queue: queue.Queue) -> Any:
        self.raw_queue = raw_queue
        if self.sim is not None:
            self.sim.feed(raw_queue)
        return await self._call("start_streaming", raw_queue)

    async def async_on_cmd_response(self, payload: bytes) -> None:
        # Hands over without suspending, as the real object does.
        self._log("async_on_cmd_response", (payload,))
        self._answer("async_on_cmd_response", (payload,))


class Feeder:
    """Puts notifications into a raw queue from its own thread, blocking while it is full."""

    def __init__(self, raw_queue: queue.Queue, notifications: list[bytes], pause: float = 0.0) -> None:
        self.done = threading.Event()
        self._stop = threading.Event()

        def run() -> None:
            for item in notifications:
                while not self._stop.is_set():
                    try:
                        raw_queue.put(item, timeout=0.05)
                        break
                    except queue.Full:
                        continue
                if pause:
                    time.sleep(pause)
            self.done.set()

        self._thread = threading.Thread(target=run, name="Feeder", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(timeout=5)


class SimStatusError(RuntimeError):
    """A command the simulated sensor answered with an error status."""


class SimDevice:
    """Answers the device calls from a SimSensorCore and pumps its data stream (on universal
    sensors with the response frames in it) into a raw queue from a feeder thread, without
    link timing. The core is touched only under a lock."""

    PUMP_PERIOD = 0.010
    MAX_PENDING = 10_000  # notifications held before a raw queue is given; more are dropped

    def __init__(self, core: SimSensorCore) -> None:
        self.core = core
        self.att_mtu = core.config.mtu
        self.dropped = 0
        self._lock = threading.Lock()
        self._seq = 0
        self._raw_queue: queue.Queue | None = None
        self._pending: list[bytes] = []
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None
        with self._lock:
            core.on_connect(self)

    # The core's port. Answers leave at once; `request` reads them from the core's event log.
    def answer_time(self, heard: float) -> float:
        return heard

    def wake(self) -> None:
        pass

    def drop_link(self, reason: int) -> None:
        self.core.on_disconnect(reason)

    def lose(self) -> None:
        self.core.on_disconnect(0x08)

    def call_later(self, delay: float, fn: Callable[[], None]) -> None:
        timer = threading.Timer(delay, lambda: self._locked(fn))
        timer.daemon = True
        timer.start()

    def _locked(self, fn: Callable[[], Any]) -> Any:
        with self._lock:
            return fn()

    def _drain(self) -> None:
        """Makes what is due and takes what the sensor sends; command-characteristic notifications
        carry only answers, which `request` reads from the log."""
        now = self.core.clock()
        self.core.pump(now)
        while (item := self.core.next_notification(now, self.att_mtu - 3)) is not None:
            if item[0] != "data":
                continue
            if len(self._pending) < self.MAX_PENDING:
                self._pending.append(item[1])
            else:
                self.dropped += 1

    def request(self, op: Op, args: bytes = b"") -> bytes:
        """The data of the core's answer; no answer or an error status raises SimStatusError."""
        with self._lock:
            self._seq = (self._seq + 1) & 0xFF
            since = self.core.event_count
            self.core.on_write(bytes((op, self._seq)) + args)
            frames = [bytes.fromhex(e["frame"]) for e in self.core.events_of("response", since)]
            self._drain()
        payload = next((f[2:-2] for f in frames if f[2:4] == bytes((op | 0x80, self._seq))), None)
        if payload is None:
            raise SimStatusError(f"{op.name} got no answer")
        if payload[2] != Status.OK:
            raise SimStatusError(f"{op.name} failed: {Status(payload[2]).name}")
        return payload[3:]

    def command(self, op: Op, args: bytes = b"") -> None:
        self.request(op, args)

    def results(self) -> dict[str, Any]:
        def info(field: int) -> Callable[[], str]:
            return lambda: self.request(Op.GET_INFO, bytes((field,))).decode("utf-8", "replace")

        def raw_config(kind: Kind) -> Callable[[], RawDataConfig]:
            def get() -> RawDataConfig:
                fs, resolution, mask, batch_len, k, mode, period = RAW_CONFIG.unpack(
                    self.request(Op.GET_RAW_CONFIG, bytes((kind,))))
                return RawDataConfig(fs, resolution, mask, batch_len, k, mode, period)
            return get

        def set_raw_config(kind: Kind) -> Callable[[RawDataConfig], None]:
            def put(cfg: RawDataConfig) -> None:
                self.command(Op.SET_RAW_CONFIG, bytes((kind,)) + RAW_CONFIG_WRITE.pack(
                    cfg.fs, cfg.resolution, cfg.channel_mask, cfg.batch_len, cfg.mode, cfg.period))
            return put

        def refused_to(value: Any, call: Callable[[], Any]) -> Any:
            try:
                return call()
            except SimStatusError as error:
                if "REFUSED" in str(error) or "NOT_SUPPORTED" in str(error):
                    return value
                raise

        def eeg_cap() -> EegRawDataCap:
            channels, fs, _ = CAPABILITY.unpack(self.request(Op.GET_CAP, bytes((Kind.EEG,))))
            return EegRawDataCap(channels, fs)

        def imu_config() -> ImuRawDataConfig | None:
            def get() -> ImuRawDataConfig:
                channels, fs, batch_len, acc_k, gyro_k = IMU_CONFIG.unpack(self.request(Op.GET_IMU_CONFIG))
                return ImuRawDataConfig(channels, fs, batch_len, acc_k, gyro_k)
            return refused_to(None, get)

        def byte(op: Op) -> Callable[[int], None]:
            return lambda value: self.command(op, bytes((int(value),)))

        return {
            "get_device_name": info(0), "get_model_number": info(1),
            "get_hardware_revision": info(2), "get_firmware_revision": info(3),
            "get_feature_map": lambda: int.from_bytes(self.request(Op.GET_FEATURE_MAP), "little"),
            "get_battery_level": lambda: self.request(Op.GET_BATTERY)[0],
            "set_subscription": lambda flags: self.command(Op.SET_SUBSCRIPTION, int(flags).to_bytes(4, "little")),
            **{f"get_{kind.name.lower()}_raw_data_config": raw_config(kind)
               for kind in (Kind.EMG, Kind.EEG, Kind.ECG, Kind.BRTH, Kind.PPG)},
            "set_emg_raw_data_config": set_raw_config(Kind.EMG),
            "set_ppg_raw_data_config": set_raw_config(Kind.PPG),
            "get_eeg_raw_data_cap": eeg_cap,
            "get_imu_cap_data_config": lambda: tuple(CAPABILITY.unpack(self.request(Op.GET_CAP, bytes((Kind.IMU,))))),
            "get_imu_raw_data_config": imu_config,
            "set_function_switch": byte(Op.SET_FUNCTION_SWITCH),
            "set_package_id": lambda on: self.command(Op.SET_PACKAGE_ID, bytes((bool(on),))),
            "set_firmware_filter_switch": lambda v: refused_to(
                None, lambda: self.command(Op.SET_FILTER_SWITCH, bytes((int(v),))) or True),
            "start_streaming": lambda _raw_queue: self.command(Op.STREAM, b"\x01") or True,
            "stop_streaming": lambda: self.command(Op.STREAM, b"\x00") or True,
        }

    def feed(self, raw_queue: queue.Queue) -> None:
        """From now on, a feeder thread pumps the core into `raw_queue`, blocking while it is full."""
        self._raw_queue = raw_queue
        if self._thread is None:
            self._thread = threading.Thread(target=self._run, name="SimFeeder", daemon=True)
            self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(self.PUMP_PERIOD):
            with self._lock:
                self._drain()
                pending, self._pending = self._pending, []
            for item in pending:
                while not self._stop.is_set():
                    try:
                        self._raw_queue.put(item, timeout=0.05)
                        break
                    except queue.Full:
                        continue

    def close(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=5)
