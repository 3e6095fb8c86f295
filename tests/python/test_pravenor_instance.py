"""The controller as an object: one per process, its properties, and a new construction that ends what the
previous one ran (its sensors released, its worker stopped) before it starts afresh."""

from __future__ import annotations

import os

import pytest
from controller_rig import controller  # noqa: F401 (fixture)
from profile_rig import Recorder

from sensor import pravenor
from sensor.brisel import DeviceStateEx
from sensor.pravenor import Pravenor, PravenorInstance


def test_one_controller_per_process():
    assert Pravenor() is PravenorInstance is Pravenor._instance
    assert pravenor.SERVICE_GUID == "0000ffd0-0000-1000-8000-00805f9b34fb"
    assert pravenor.RFSTAR_SERVICE_GUID == "00001812-0000-1000-8000-00805f9b34fb"
    with pytest.raises(TypeError):
        Pravenor(1)


@pytest.mark.parametrize(("name", "value", "reads"), [
    ("onDeviceFoundCallback", print, {"onDeviceFoundCallback": True, "hasDeviceFoundCallback": True}),
    ("onDeviceFoundCallback", None, {"onDeviceFoundCallback": False, "hasDeviceFoundCallback": False}),
    ("onEnableCallback", None, {"onEnableCallback": True, "isEnable": True}),
    ("onEnableCallback", "not even callable", {"onEnableCallback": True, "isEnable": True}),
])
def test_properties(controller, name, value, reads):
    made = controller()
    setattr(made, name, value)
    assert {read: getattr(made, read) for read in reads} == reads
    with pytest.raises(AttributeError):
        made.isScanning = True


def test_the_device_found_callback_must_be_callable(controller):
    made = controller()
    made.onDeviceFoundCallback = print
    with pytest.raises(TypeError, match=r"^Argument 'onDeviceFoundCallback' has incorrect type \(expected callable "
                                        r"or None, got int\)$"):
        made.onDeviceFoundCallback = 42  # refused at once, not left to fail when a scan reports
    assert made._device_callback is print


def test_a_new_construction_releases_and_stops_what_the_previous_one_ran(controller):
    made = controller(worker=None, presets=["eeg8_universal_tav"])
    made.onDeviceFoundCallback = print
    device = made.scan(1000)[0]
    profile = made.getSensor(device.Address)
    states = Recorder()
    profile.onStateChanged = states
    assert profile.connect()
    old_proxy, pid = made._dorvalt, made._dorvalt._tarnik.pid

    assert Pravenor() is made
    assert profile.deviceState == DeviceStateEx.Disconnected  # released through the old worker
    assert (DeviceStateEx.Disconnected,) in states.calls
    assert old_proxy._should_exit and old_proxy._tarnik is None
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)  # ended and reaped
    assert made._dorvalt is not old_proxy and not made._dorvalt_started and made._ombrels == {}
    assert not made.hasDeviceFoundCallback and not made.isScanning and made.getSensor(device.Address) is None
