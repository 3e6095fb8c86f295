"""The profile against simulated sensors, through the spawned worker and the proxy: the outcome of every
operation in both forms from the state it needs (and from one it does not), and the records of a stream from its
very first one."""

from __future__ import annotations

import asyncio

import pytest
from profile_rig import FORMS, Recorder, call, sensors  # noqa: F401 (fixture)

from sim import PRESETS
from sensor.ombrel import BLEChipType, BLEDevice, DeviceStateEx, Ombrel

PRESET = "eeg8_universal_tav"
EEG = PRESETS[PRESET].mac
BATTERY = 87  # what the simulated sensors report
FILTERS = "FILTER_50HZ|ON|FILTER_60HZ|ON|FILTER_HPF|ON|FILTER_LPF|ON"


def private(name, *args):
    """An operation that has only its coroutine, awaited on the caller's loop."""
    return lambda profile, form: asyncio.run(getattr(profile, name)(*args))


def public(name, *args):
    return lambda profile, form: call(profile, form, name, *args)


def battery(profile, form):
    return asyncio.run(profile.asyncGetBatteryLevel())


def state_is(state, **switches):
    def check(profile):
        assert profile.deviceState is state
        for name, value in switches.items():
            assert getattr(profile, name) == value, name
    return check


def nothing(profile):
    pass


def inited_with_info(profile):
    assert profile.hasInited and profile.getDeviceInfo().DeviceName == "EEG8-SIM"
    assert profile.getBatteryLevel() == BATTERY and profile._power_interval == 0


def connected_as_tav(profile):
    # Known once connect returned True, not a moment later.
    assert profile.deviceState is DeviceStateEx.Ready and profile.getBLEChipType() is BLEChipType.TAV


BOTH = FORMS
ONLY_AWAITABLE = ("awaitable",)

# (id, the state it starts from, the operation, its result, what holds afterwards, forms)
OUTCOMES = [
    ("connect", "scanned", public("connect"), True, connected_as_tav, BOTH),
    ("connect unknown sensor", "unknown", public("connect"), False, state_is(DeviceStateEx.Disconnected), BOTH),
    ("connect again", "ready", public("connect"), True, state_is(DeviceStateEx.Ready), BOTH),
    ("disconnect", "inited", public("disconnect"), True,
     state_is(DeviceStateEx.Disconnected, hasInited=False), BOTH),
    ("disconnect streaming", "streaming", public("disconnect"), True,
     state_is(DeviceStateEx.Disconnected, hasInited=False, isDataTransfering=False), BOTH),
    ("disconnect not connected", "scanned", public("disconnect"), True, state_is(DeviceStateEx.Disconnected), BOTH),
    ("start", "inited", public("startDataNotification"), True, state_is(DeviceStateEx.Ready, isDataTransfering=True),
     BOTH),
    ("start before init", "ready", public("startDataNotification"), False,
     state_is(DeviceStateEx.Ready, isDataTransfering=False), BOTH),
    ("stop", "streaming", public("stopDataNotification"), True, state_is(DeviceStateEx.Ready, isDataTransfering=False),
     BOTH),
    ("init", "ready", public("init", 16, 0), True, inited_with_info, BOTH),
    ("init refused", "ready", public("init", 0, 0), False, state_is(DeviceStateEx.Ready, hasInited=False), BOTH),
    ("init not ready", "scanned", public("init", 16, 0), False, state_is(DeviceStateEx.Disconnected), BOTH),
    ("battery", "inited", battery, BATTERY, nothing, ONLY_AWAITABLE),
    ("battery before init", "ready", battery, -1, nothing, ONLY_AWAITABLE),
    ("set", "inited", public("setParam", "NTF_ECG", "OFF"), "OK", nothing, BOTH),
    ("set unsupported", "inited", public("setParam", "NTF_EEG", "on"), "Error: Not supported", nothing, BOTH),
    ("set before init", "ready", public("setParam", "NTF_ECG", "OFF"), "Error: Not initialized", nothing, BOTH),
    ("set not ready", "scanned", public("setParam", "NTF_ECG", "OFF"), "Error: Please connect first", nothing, BOTH),
    ("get", "inited", public("getParam", "FILTER"), FILTERS, nothing, BOTH),
    ("get unsupported", "inited", public("getParam", "NTF_PPG_RAW"), "Error: Not supported", nothing, BOTH),
    ("app control", "inited", private("_asyncSet_kordil_app_control", False, True, False), "OK", nothing,
     ONLY_AWAITABLE),
    ("mode", "inited", private("_asyncSet_kordil_mode", 1), "OK", nothing, ONLY_AWAITABLE),
    ("mode before init", "ready", private("_asyncSet_kordil_mode", 1), "Error: Not initialized", nothing,
     ONLY_AWAITABLE),
]


def bring_to(profile, state):
    if state in ("scanned", "unknown"):
        return
    assert profile.connect() is True
    if state == "ready":
        return
    assert profile.init(16, 0) is True
    if state == "streaming":
        assert profile.startDataNotification() is True


@pytest.mark.parametrize("case_id, start, operation, result, check, form", [
    pytest.param(*row[:5], form, id=f"{row[0]}-{form}") for row in OUTCOMES for form in row[5]])
def test_outcomes(sensors, case_id, start, operation, result, check, form):
    router, records = sensors([PRESET])
    if start == "unknown":
        profile = router.add(Ombrel(device=BLEDevice("EEG8-SIM", "0A:1B:2C:3D:4E:99", 0), dorvalt=router.proxy))
    else:
        profile = router.add(Ombrel(serialized=records[EEG], dorvalt=router.proxy))
    bring_to(profile, start)
    assert operation(profile, form) == result
    check(profile)
    assert router.failures == []


@pytest.mark.parametrize("form", FORMS)
def test_a_stream_delivers_from_its_first_record(sensors, form):
    router, records = sensors([PRESET])
    profile = router.add(Ombrel(serialized=records[EEG], dorvalt=router.proxy))
    bring_to(profile, "inited")
    seen = Recorder()
    profile.onDataCallback = seen
    assert router.records == []  # nothing flows before the start
    assert call(profile, form, "startDataNotification") is True
    seen.wait_for(20)
    # The very record that the worker sent first reached the callback first, and none was skipped.
    assert [record for (record,) in seen.calls[:20]] == router.records[:20]
    assert all(a is b for (a,), b in zip(seen.calls[:20], router.records[:20]))
    assert call(profile, form, "stopDataNotification") is True
