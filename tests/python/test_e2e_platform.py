"""The SDK end to end on the platform stack (the fake platform backend over simulated sensors in the worker),
through the public API: three sensors streaming while periodic scanning runs; a recording replayed in real
time, paused, resumed and stopped from another thread; a worker killed mid-stream."""

from __future__ import annotations

import threading

import pytest
from controller_rig import WAIT, controller, controller_log, found, log_folder  # noqa: F401 (fixtures)
from profile_rig import InThread, Recorder
from proxy_rig import kill, log  # noqa: F401 (fixture)

from sim import PRESETS
from sensor.brisel import BLEDevice, DeviceStateEx
from sensor.pravenor import Pravenor

THREE = ["eeg8_universal_tav", "imu_qat6_rfstar", "ecg_brth_plain_rfstar"]
EEG = PRESETS["eeg8_universal_tav"].mac
# What the worker's death is told within, after the kill.
DEATH_NOTICE_SECONDS = 2.0


class Counted:
    """A data callback that counts records and wakes waiters."""

    def __init__(self) -> None:
        self.count = 0
        self.changed = threading.Condition()

    def __call__(self, profile, record) -> None:
        with self.changed:
            self.count += 1
            self.changed.notify_all()

    def wait_for(self, count: int, what: str, timeout: float = 3 * WAIT) -> None:
        with self.changed:
            assert self.changed.wait_for(lambda: self.count >= count, timeout), f"{what}: {self.count} records"


def streaming(made: Pravenor, macs: list[str]) -> dict:
    """Each of `macs` found by a scan, connected, initialised and streaming into a Counted; by MAC."""
    devices = found(made, macs)
    profiles = {}
    for mac in macs:
        profile = made.requireSensor(devices[mac])
        profile.onDataCallback = Counted()
        assert profile.connect() is True and profile.init(16, 0) is True
        assert profile.startDataNotification() is True
        profiles[mac] = profile
    return profiles


@pytest.mark.long
def test_three_sensors_stream_while_scanning(controller):
    made = controller(worker=None, presets=THREE)
    found = []
    answered = threading.Condition()

    def on_found(devices):
        with answered:
            found.append({device.Address for device in devices})
            answered.notify_all()

    made.onDeviceFoundCallback = on_found
    assert made.startScan(300) is True
    profiles = streaming(made, [PRESETS[p].mac for p in THREE])
    with answered:
        seen = len(found)
        assert answered.wait_for(lambda: len(found) >= seen + 2, 3 * WAIT), "scanning stopped while streaming"
    for mac, profile in profiles.items():
        profile.onDataCallback.wait_for(profile.onDataCallback.count + 20, mac)
    assert {p.BLEDevice.Address for p in made.getConnectedSensors()} == set(profiles)
    made.stopScan()
    for profile in profiles.values():
        assert profile.stopDataNotification() is True and profile.disconnect() is True


@pytest.mark.long
def test_a_replay_paused_resumed_and_stopped_from_another_thread(controller, controller_log, log_folder):
    made = controller(worker=None, presets=["eeg8_universal_tav"])
    profile = streaming(made, [EEG])[EEG]
    live = profile.onDataCallback
    live.wait_for(100, "the live run")  # some 3 s of recording at 500 Hz
    assert profile.stopDataNotification() is True and profile.disconnect() is True
    (path,) = log_folder.glob("*.bin")

    replayed = Counted()
    profile.onDataCallback = replayed
    replay = InThread(lambda: made.replayBinFile(str(path), sensor=profile))
    replayed.wait_for(5, "the replay's first records")
    answers = InThread(lambda: [made.pauseBinReplay(profile), made.resumeBinReplay(profile)])
    assert answers.result() == ["OK", "OK"]
    replayed.wait_for(replayed.count + 5, "records after the resume")
    assert InThread(lambda: made.stopBinReplay(profile)).result() == "OK"
    assert replay.result() is profile and not profile.isDataTransfering
    assert controller_log.wait_for("replayBinFile finished: ").startswith(
        "[Pravenor] replayBinFile finished: OK: replay stopped after ")
    assert made.stopBinReplay(profile) == "Error: no replay running"


@pytest.mark.long
def test_a_worker_killed_mid_stream(controller, log_folder):
    made = controller(worker=None, presets=["eeg8_universal_tav"])
    profile = streaming(made, [EEG])[EEG]
    profile.onDataCallback.wait_for(150, "the stream")  # its recording holds some data by now
    disconnected, errors = threading.Event(), Recorder()
    profile.onStateChanged = lambda p, state: state == DeviceStateEx.Disconnected and disconnected.set()
    profile.onErrorCallback = errors
    # A call in flight when the worker dies: a paused replay on another sensor, waiting far beyond the test.
    other = made.requireSensor(BLEDevice("OTHER", "0A:1B:2C:3D:4E:99", 0))
    other.onDataCallback = Counted()
    (live,) = log_folder.glob("*.bin")
    copy = log_folder / "copy.bin"
    copy.write_bytes(live.read_bytes())
    pending = InThread(lambda: made.replayBinFile(str(copy), sensor=other, timeout=3600))
    other.onDataCallback.wait_for(1, "the replay")
    assert made.pauseBinReplay(other) == "OK"

    kill(made._dorvalt)
    assert disconnected.wait(DEATH_NOTICE_SECONDS), "no Disconnected within 2 s of the worker's death"
    errors.wait_for(1, timeout=DEATH_NOTICE_SECONDS)
    assert "ended unexpectedly" in errors.calls[0][0]
    assert pending.result(timeout=DEATH_NOTICE_SECONDS) is None  # a failure, not "may still be running"
    assert profile.deviceState == DeviceStateEx.Disconnected
