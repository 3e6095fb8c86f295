"""The controller's registry and routing: one profile per MAC, in either case; every device message
reaches the profile of its MAC and nothing else; a failing delivery is logged and the next one still arrives;
the worker's backend report; and the log settings that a running worker follows."""

from __future__ import annotations

import pytest
from controller_rig import controller, controller_log, one_shot, publish, record, scripted  # noqa: F401 (fixtures)
from proxy_rig import log  # noqa: F401 (fixture)
from waiting import wait_until

from sensor import mossun
from sensor.brisel import BLEDevice, DeviceStateEx
from sensor.ketril import Ketril

A, B, C, D = (f"0A:1B:2C:3D:4E:0{i}" for i in range(1, 5))


def state(mac: str | None, name: str) -> dict:
    return {"type": "state_changed", "device_mac": mac, "state": name}


def wait_state(profile, expected: DeviceStateEx) -> None:
    wait_until(lambda: profile.deviceState == expected)


def test_require_and_get_find_exactly_one_profile_per_mac(controller, controller_log):
    made, sent = scripted(controller)
    scanned = one_shot(made, sent, record(A))[0]
    assert made.requireSensor(BLEDevice("other name", A, 0)).BLEDevice is scanned  # the scanned profile
    assert made.requireSensor(BLEDevice("other name", A.lower(), 0)).BLEDevice is scanned
    required = made.requireSensor(BLEDevice("R", B.lower(), -60))
    # Named as the worker names the sensor, so that its commands reach it.
    assert (required.BLEDevice.Name, required.BLEDevice.Address, required.BLEDevice.RSSI) == ("R", B, -60)
    assert made.requireSensor(BLEDevice("R again", B, 0)) is required
    assert made.getSensor(B) is required and made.getSensor(B.lower()) is required and made.getSensor(C) is None
    assert one_shot(made, sent, record(B))[0] is required.BLEDevice  # a later scan reuses it
    assert list(made._ombrels) == [A, B]
    controller_log.wait_for("getSensor called: " + C)
    controller_log.wait_for("requireSensor called: " + B)


@pytest.mark.parametrize(("call", "error", "text"), [
    (lambda made: made.requireSensor(None), TypeError,
     r"^Argument 'device' has incorrect type \(expected BLEDevice, got NoneType\)$"),
    (lambda made: made.requireSensor(BLEDevice("", "", 0)), ValueError,
     r"^device.Address must be a sensor's MAC, not ''$"),
    (lambda made: made.requireSensor(BLEDevice("", "not a mac", 0)), ValueError,
     r"^device.Address must be a sensor's MAC, not 'not a mac'$"),
    (lambda made: made.requireSensor(BLEDevice("", "0A:1B:2C:3D:4E", 0)), ValueError,
     r"^device.Address must be a sensor's MAC, not '0A:1B:2C:3D:4E'$"),
    (lambda made: made.requireSensor(A), TypeError,  # a MAC in place of the scanned device
     r"^Argument 'device' has incorrect type \(expected BLEDevice, got str\)$"),
    (lambda made: made.getSensor(None), TypeError, "deviceMac"),
    (lambda made: made.getSensor(b"0A:1B"), TypeError, "deviceMac"),
])
def test_registry_arguments(controller, call, error, text):
    made = controller()
    with pytest.raises(error, match=text):
        call(made)
    assert made._ombrels == {}


def test_a_connect_before_any_scan_says_why_it_fails(controller, log):
    made = controller()
    profile = made.requireSensor(BLEDevice("S", A, 0))
    assert profile.connect() is False and profile.deviceState == DeviceStateEx.Disconnected
    log.wait_for(f"connect failed for {A}: no worker runs: a scan starts it")
    assert not made._dorvalt._started


def test_device_messages_reach_only_the_profile_of_their_mac(controller, log):
    made, sent = scripted(controller)
    profiles = [made.requireSensor(BLEDevice("S", mac, 0)) for mac in (A, B, C, D)]
    publish(made, state(A.lower(), "Connected"), state(B, "Connected"), state(B, "Ready"), state(C, "Connected"),
            state(C, "Disconnecting"), state(D, "Connected"), state(D, "Disconnected"),
            state("FF:FF:FF:FF:FF:FF", "Ready"), {"type": "error", "message": "no sensor named"},
            {"type": "power_changed", "device_mac": None, "power": 5})
    for profile, expected in zip(profiles, ("Connected", "Ready", "Disconnecting", "Disconnected")):
        wait_state(profile, getattr(DeviceStateEx, expected))
    assert made.getConnectedSensors() == profiles[:2]
    assert made.getConnectedDevices() == [profile.BLEDevice for profile in profiles[:2]]
    assert made.getSensor("FF:FF:FF:FF:FF:FF") is None and log.count("Error handling device message") == 0


def test_a_failing_delivery_is_logged_and_the_next_message_arrives(controller, log):
    made, sent = scripted(controller)
    profile = made.requireSensor(BLEDevice("S", A, 0))

    def failing(_profile, new_state):
        if new_state == DeviceStateEx.Connected:
            raise ValueError("an application's state callback fails")

    profile.onStateChanged = failing
    publish(made, state(A, "Connected"), state(A, "Ready"))
    wait_state(profile, DeviceStateEx.Ready)
    log.wait_for("Error handling device message for " + A)
    assert log.count("Error handling device message") == 1


@pytest.mark.parametrize(("report", "name", "line"), [
    ({"backend": "bumble", "transport": "tcp-client:127.0.0.1:1"}, "bumble", "BLE backend: bumble tcp-client:127.0.0.1:1"),
    ({}, "ziziv", "BLE backend: ziziv "),
])
def test_the_backend_report(controller, controller_log, monkeypatch, report, name, line):
    monkeypatch.setattr(mossun, "_ble_backend_name", "ziziv")  # put back afterwards
    made, sent = scripted(controller)
    controller_log.wait_for("BLE backend: ziziv ")  # the scripted worker's own, first
    publish(made, {"type": "backend_info", **report})
    sent.settled(made._dorvalt)
    controller_log.wait_for(line)
    assert made.getBLEBackendName() == name and mossun._ble_backend_name == name


@pytest.fixture
def log_settings():
    """Puts back the process's main log file and debug switch."""
    before = Ketril.get_log_path()
    yield
    Ketril.set_log_path(before or "")
    Ketril.set_debug_enabled(True)


def test_a_running_worker_follows_the_main_log_path(controller, log_settings, tmp_path):
    made, sent = scripted(controller)
    path = str(tmp_path / "both.txt")
    changes = [
        (lambda: made.setLogPath(path), path),
        (lambda: made.setLogPath(""), ""),
        (lambda: made.enableFileLog(), None),  # the default path, as this process opened it
        (lambda: made.enableFileLog(False), ""),
    ]
    for count, (change, expected) in enumerate(changes, start=1):
        change()
        command = sent.wait_for("set_log_path", count)[-1]
        assert command == {"type": "set_log_path", "path": expected if expected is not None else Ketril.get_log_path()}
    made.setDebugEnabled(False)
    made.setControllerLogPath("")
    made.enableControllerLog(False)
    sent.settled(made._dorvalt)
    assert len(sent.of("set_log_path")) == len(changes)  # the other settings stay in this process
    with pytest.raises(TypeError):
        made.setLogPath(1)


def test_log_settings_before_the_worker_runs_send_nothing(controller, log_settings, tmp_path):
    made = controller()
    made.setLogPath(str(tmp_path / "early.txt"))
    assert Ketril.get_log_path() == str(tmp_path / "early.txt") and not made._dorvalt_started


def test_set_log_path_gives_both_processes_one_file(controller, controller_log, log_settings, tmp_path):
    made = controller(worker=None)
    made._ensure_dorvalt()
    controller_log.wait_for("BLE backend: ")  # the worker runs
    path = tmp_path / "both.txt"
    made.setLogPath(str(path))
    Ketril.w("Pravenor test", "from the application")
    # The worker's first file also receives what it logged since it started.
    wait_until(lambda: path.exists() and "[Tarnik]" in path.read_text() and "from the application" in path.read_text())
