"""The scripted device double answering from a simulated sensor's core: its results follow
the sensor's tables, and the stream it feeds decodes to the generator's truth."""

from __future__ import annotations

import asyncio
import queue

import pytest
from fake_zentor import ScriptedZentor, SimStatusError

from sim import PRESETS, SimSensorCore, decode, records_of


@pytest.fixture
def device_of():
    made = []

    def make(preset: str, **changes) -> ScriptedZentor:
        device = ScriptedZentor.on_sim(SimSensorCore(PRESETS[preset].with_settings(**changes)))
        made.append(device)
        return device

    yield make
    for device in made:
        device.close()


@pytest.mark.parametrize("preset", list(PRESETS))
def test_answers_follow_the_sensor(device_of, preset):
    device = device_of(preset)
    config = device.sim.core.config

    async def body():
        return (await device.get_device_name(), await device.get_firmware_revision(), await device.get_feature_map(),
                await device.get_battery_level(), await device.get_imu_raw_data_config())

    name, fw, features, battery, imu = asyncio.run(body())
    assert (name, fw, features, battery) == (config.device_name, config.fw, config.feature_map(), config.battery)
    assert (imu is None) == (config.imu is None)
    assert device.get_chip_type().name == config.chip and device._is_universal_stream == config.universal


@pytest.mark.parametrize("call, args, result", [
    ("set_firmware_filter_switch", (5,), None),  # REFUSED
    ("get_imu_raw_data_config", (), None),  # NOT_SUPPORTED
])
def test_refusals_map_to_none(device_of, call, args, result):
    device = device_of("eeg8_universal_tav", filters=False)
    assert asyncio.run(getattr(device, call)(*args)) is result
    assert device.last_command_failure_time is None


def test_errors_raise_with_the_status(device_of):
    device = device_of("eeg8_universal_tav")
    with pytest.raises(SimStatusError, match="SET_FUNCTION_SWITCH failed: NOT_SUPPORTED"):
        asyncio.run(device.set_function_switch(3))
    assert device.calls_of("set_function_switch")[0].args == (3,)
    assert device.last_command_failure_time is not None


@pytest.mark.parametrize("preset, subscription", [("eeg8_universal_tav", 0x08), ("ppg_rfstar", 0x1000)])
def test_the_fed_stream_decodes_to_the_truth(device_of, preset, subscription):
    device = device_of(preset)
    sim = device.sim
    raw = queue.Queue(maxsize=16)  # smaller than the stream: the feeder waits

    async def body():
        await device.set_subscription(subscription)
        assert await device.start_streaming(raw) is True

    asyncio.run(body())
    received = [raw.get(timeout=2.0) for _ in range(30)]
    asyncio.run(device.set_subscription(0) if sim.core.config.universal else device.stop_streaming())

    def done() -> bool:
        with sim._lock:
            return sim.core.idle and len(received) >= sim.core.sent_data
    while not done():
        received.append(raw.get(timeout=2.0))
    truth = sim.core.take_truth()
    decoded = decode(truth[0]["spec"], received)
    assert decoded and decoded == records_of(truth)
