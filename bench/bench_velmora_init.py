"""init's own computation per sensor: init of a fresh context against a scripted
device whose coroutines complete at once, answering what each simulated sensor
preset answers. The baseline, measured in the same run, awaits the same device
calls with the same arguments directly; init's own computation is the
difference (target under 1 ms per sensor).

The new-generation EMG step sleeps 0.5 s for the sensor. Subtracting it from
the wall time leaves the loop timer's overshoot (milliseconds) in the figure, so
here the pause is replaced by a bare yield to the loop; the pauses skipped are
counted and printed, so a pause that was not skipped shows.
"""

from __future__ import annotations

import asyncio
import copy
import queue
import statistics
import sys
import time

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent.parent / "tests" / "support"))

from fake_zentor import ScriptedZentor  # noqa: E402
from sim import PRESETS, SimSensorCore  # noqa: E402

from sensor import velmora  # noqa: E402

PACKAGE_COUNT = 16
ROUNDS = 300  # inits per preset
GETTERS = ["get_device_name", "get_model_number", "get_hardware_revision", "get_firmware_revision",
           "get_feature_map", "get_battery_level", "get_emg_raw_data_config", "get_eeg_raw_data_config",
           "get_ecg_raw_data_config", "get_brth_raw_data_config", "get_ppg_raw_data_config", "get_eeg_raw_data_cap",
           "get_imu_cap_data_config", "get_imu_raw_data_config"]


def instant_device(preset: str) -> ScriptedZentor:
    """A scripted device answering at once with what the preset's sensor answers."""
    config = PRESETS[preset]
    answering = ScriptedZentor.on_sim(SimSensorCore(config))
    try:
        answers = {}
        for name in GETTERS:
            try:
                answers[name] = asyncio.run(getattr(answering, name)())
            except RuntimeError:  # the sensor refuses: init does not ask it either
                pass
    finally:
        answering.close()
    device = ScriptedZentor(answering.chip, config.universal)
    # init writes into the configurations it reads: a copy per call
    device.results.update({name: (lambda value=value: copy.copy(value)) for name, value in answers.items()})
    return device


def forget_calls(device: ScriptedZentor) -> None:
    device.calls.clear()
    device.bin_configs.clear()


class PauseSkipped:
    """asyncio.sleep, with a pause of a second or less replaced by a bare yield to the loop."""

    def __init__(self) -> None:
        self.skipped = 0
        self._sleep = asyncio.sleep

    async def __call__(self, delay: float, result=None):
        if 0 < delay <= 1:
            self.skipped += 1
            delay = 0
        return await self._sleep(delay, result)

    def __enter__(self) -> PauseSkipped:
        asyncio.sleep = self
        return self

    def __exit__(self, *exc) -> None:
        asyncio.sleep = self._sleep


async def time_inits(device: ScriptedZentor, mac: str, rounds: int) -> list[float]:
    samples = []
    for _ in range(rounds):
        ctx = velmora.OmbrelDataCtx(device, mac, queue.Queue(2000))
        try:
            forget_calls(device)
            start = time.perf_counter()
            assert await ctx.init(PACKAGE_COUNT) is True
            samples.append(time.perf_counter() - start)
        finally:
            ctx.close()
    return samples


async def time_device_calls(device: ScriptedZentor, calls: list, rounds: int) -> list[float]:
    """The same calls awaited directly: what the device double itself costs."""
    samples = []
    for _ in range(rounds):
        forget_calls(device)
        start = time.perf_counter()
        for name, args in calls:
            result = getattr(device, name)(*args)
            if asyncio.iscoroutine(result):
                await result
        samples.append(time.perf_counter() - start)
    return samples


def measure(preset: str) -> tuple[float, float, int, int]:
    device = instant_device(preset)
    try:
        with PauseSkipped() as pauses:
            init = statistics.median(asyncio.run(time_inits(device, PRESETS[preset].mac, ROUNDS)))
        calls = [(call.name, call.args) for call in device.calls]
        baseline = statistics.median(asyncio.run(time_device_calls(device, calls, ROUNDS)))
    finally:
        device.close()
    return init, baseline, len(calls), pauses.skipped // ROUNDS


def main() -> None:
    print(f"init({PACKAGE_COUNT}) per sensor, median; device calls complete at once")
    worst = 0.0
    for preset in PRESETS:
        init, baseline, calls, pauses = measure(preset)
        own = init - baseline
        worst = max(worst, own)
        note = f" ({pauses} pause per init skipped)" if pauses else ""
        print(f"  {preset:24s} init {init * 1e6:8.1f} us{note}; its {calls} device calls alone {baseline * 1e6:6.1f} us "
              f"({init / baseline:.1f}x); own computation {own * 1e6:7.1f} us")
    print(f"init's own computation, worst preset: {worst * 1e3:.3f} ms per sensor (target < 1 ms)")


if __name__ == "__main__":
    main()
