"""A scripted device-protocol object for data-context tests: the members a data
context calls on its device, with scripted results and failures, a call log that
records the calling loop, a settable link state, its own event-loop thread and a
feeder thread that fills a raw queue with notifications.

Coroutines answer from `results[name]` (a value, or a callable taking the call's
arguments); `fail(name, error, times)` makes the next calls raise instead.
"""

from __future__ import annotations

import asyncio
import dataclasses
import enum
import queue
import threading
import time
from typing import Any, Callable

try:  # the real device-protocol module, once it exists
    from sensor.zentor import DataSubscription  # type: ignore[import-not-found]
except ImportError:
    from sensor.velmora import _DataSubscription as DataSubscription

from sensor.brisel import BLEChipType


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
        self.raw_queue: queue.Queue | None = None
        self._failures: dict[str, list[BaseException]] = {}
        self._lock = threading.Lock()
        self._loop_thread: threading.Thread | None = None
        self.zentor_event_loop = asyncio.new_event_loop()
        self._loop_thread = threading.Thread(target=self.zentor_event_loop.run_forever, name="zentor_event", daemon=True)
        self._loop_thread.start()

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
        self.zentor_event_loop.call_soon_threadsafe(self.zentor_event_loop.stop)
        self._loop_thread.join(timeout=5)
        self.zentor_event_loop.close()

    # --- plain members -------------------------------------------------------

    def get_chip_type(self) -> BLEChipType:
        self._log("get_chip_type", ())
        return self.chip

    def write_bin_config(self, config: dict) -> None:
        self._log("write_bin_config", (config,))
        self._answer("write_bin_config", (config,))
        self.bin_configs.append(config)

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
        return result(*args) if callable(result) else result

    async def _call(self, name: str, *args: Any) -> Any:
        self._log(name, args)
        return self._answer(name, args)

    def __getattr__(self, name: str) -> Callable[..., Any]:
        if name.startswith("_") or name not in _defaults():
            raise AttributeError(name)
        return lambda *args: self._call(name, *args)

    async def start_streaming(self, raw_queue: queue.Queue) -> Any:
        self.raw_queue = raw_queue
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
