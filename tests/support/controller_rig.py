"""The controller in tests: the process's one Pravenor, given a fresh session by each test (a new construction ends
the previous session: its sensors released, its worker stopped) and ended again at the test's end; its worker
scripted (worker_harness.ScriptedTarnik) or real over simulated sensors; and a recorder of what the scripted worker
was sent. The shutdown is once per process, so tests of terminate run in a fresh interpreter."""

from __future__ import annotations

import logging
import threading
import time
from typing import Any

import pytest
from profile_rig import InThread
from proxy_rig import WAIT, WORKERS, LogWatch, script
from waiting import TIME_SCALE, wait_until
from worker_hook import SensorRig

from sim.config import SimSensorConfig
from sensor import tarnik
from sensor.ketril import Ketril
from sensor.pravenor import Pravenor, PravenorInstance


class Sent:
    """The commands that the scripted worker read (it reports each as an "error" message "received"), seen by
    wrapping the controller's device-message handler once the worker runs."""

    def __init__(self, controller: Pravenor) -> None:
        self.commands: list[dict] = []
        self._changed = threading.Condition()
        proxy = controller._dorvalt
        routed = proxy.on_device_message

        def route(mac: str | None, msg: dict) -> None:
            if msg.get("type") == "error" and msg.get("message") == "received":
                with self._changed:
                    self.commands.append(msg["command"])
                    self._changed.notify_all()
                return
            routed(mac, msg)

        proxy.on_device_message = route

    def of(self, kind: str) -> list[dict]:
        with self._changed:
            return [c for c in self.commands if c.get("type") == kind]

    def wait_for(self, kind: str, count: int, timeout: float = WAIT) -> list[dict]:
        with self._changed:
            assert self._changed.wait_for(
                lambda: sum(c.get("type") == kind for c in self.commands) >= count, timeout), self.commands
        return self.of(kind)

    def settled(self, proxy) -> None:
        """Waits until the worker has read everything sent before now: a marker goes last and comes back."""
        count = len(self.of("marker"))
        proxy.send_command({"type": "marker"})
        self.wait_for("marker", count + 1)


def publish(controller: Pravenor, *messages: dict) -> None:
    """The scripted worker sends `messages` as they are."""
    script(controller._dorvalt, publish=list(messages))


def record(mac: str | None, name: str = "SIM", rssi: Any = -50, **fields: Any) -> dict:
    """A scan record as the worker makes it."""
    made = {"address": mac or "", "name": name, "rssi": rssi, "mac": mac, "service_uuids": [],
            "service_data": {"0000ffd0-0000-1000-8000-00805f9b34fb": "0a1b2c3d4e5f"}}
    if mac is None:
        del made["mac"]
    made.update(fields)
    return made


def paced_for_the_build(sensors: list[dict]) -> list[dict]:
    """`sensors` with their sample clocks TIME_SCALE times slower: a build that runs as much slower streams as much
    slower. At their own pace the sanitized hub, worker and callbacks each took more CPU than a loaded machine
    left them, fell behind the stream, and commands waited past their 3 s behind what they had yet to carry."""
    if TIME_SCALE == 1.0:
        return sensors
    return [{**sensor, "speed": SimSensorConfig.from_json(sensor).speed / TIME_SCALE} for sensor in sensors]


@pytest.fixture
def controller(tmp_path, monkeypatch):
    """controller(worker="scripted", presets=None, stack="platform") -> the process's Pravenor with a fresh session
    whose worker is WORKERS[worker], or the shipped one for None; `presets` are simulated sensors on `stack` for a
    real worker: preset names, or sensor maps as the hub takes them (one dongle each on the host stack)."""
    monkeypatch.setenv("HOME", str(tmp_path))
    rigs: list[SensorRig] = []

    def make(worker: str | None = "scripted", presets: list[str | dict] | None = None,
             stack: str = "platform") -> Pravenor:
        if presets is not None:
            sensors = paced_for_the_build([p if isinstance(p, dict) else {"preset": p} for p in presets])
            rig = SensorRig(stack, sensors, dongles=len(sensors))
            rigs.append(rig)
            for name, value in rig.env.items():
                monkeypatch.setenv(name, value)
        if worker is not None:  # else the real worker as it ships
            monkeypatch.setattr(tarnik, "Tarnik", WORKERS[worker])
        made = Pravenor()
        assert made is PravenorInstance
        make.worker = worker
        return made

    make.rigs = rigs  # the sensors' control, for tests that fault or read them
    make.worker = None
    yield make
    if make.worker == "scripted":
        scripted_sensors_disconnected(PravenorInstance)
    Pravenor()  # ends what the test started
    for rig in rigs:
        rig.close()


def scripted_sensors_disconnected(made: Pravenor) -> None:
    """A scripted worker answers no release: the end of a session would wait out the bounds of each connected
    sensor's commands (10 s each). So it reports them disconnected first, as the real one does a link gone."""
    if not made._dorvalt_started or not made._dorvalt._started:
        return
    macs = [profile.BLEDevice.Address for profile in made.getConnectedSensors()]
    if macs:
        publish(made, *({"type": "state_changed", "device_mac": mac, "state": "Disconnected"} for mac in macs))
        wait_until(lambda: not made.getConnectedSensors(), what=f"the scripted worker never disconnected {macs}")


def scripted(make) -> tuple[Pravenor, Sent]:
    """The controller over a started scripted worker, with the recorder of what it was sent."""
    made = make()
    made._ensure_dorvalt()
    return made, Sent(made)


def one_shot(made: Pravenor, sent: Sent, *records: Any) -> list:
    """A blocking scan that the scripted worker answers with `records`."""
    count = len(sent.of("scan_once"))
    scan = InThread(lambda: made.scan(1000))
    asked = sent.wait_for("scan_once", count + 1)[count]
    publish(made, answer_to(asked, records))
    return scan.result()


def answer_to(asked: dict, records: Any) -> dict:
    """The worker's answer to the one-shot scan `asked`, listing `records`."""
    return {"type": "scan_once_result", "devices": list(records), "scan_id": asked["scan_id"]}


def found(made: Pravenor, macs: list[str], timeout: float = 3 * WAIT) -> dict:
    """The device records of `macs`, by MAC, from as many one-shot scans as it takes (a loaded machine's
    simulated sensors may miss one)."""
    devices: dict = {}
    deadline = time.monotonic() + timeout
    while not set(macs) <= devices.keys():
        assert time.monotonic() < deadline, f"never found {set(macs) - devices.keys()}"
        # A few advertising intervals: a sensor missed is found by the next scan.
        devices.update({device.Address: device for device in made.scan(400)})
    return devices


@pytest.fixture
def log_folder(tmp_path):
    """The SDK's log folder (recordings included) is a fresh one for the test; the main log path is put back."""
    before = Ketril.get_log_path()
    folder = tmp_path / "logs"
    folder.mkdir()
    Ketril.set_log_path(str(folder / "sdk.log"))
    yield folder
    Ketril.set_log_path(before or "")


@pytest.fixture
def controller_log():
    """The controller log's lines while the test runs."""
    watch = LogWatch()
    logger = logging.getLogger("sensor_sdk_controller")
    logger.addHandler(watch)
    yield watch
    logger.removeHandler(watch)


__all__ = ["WAIT", "Sent", "answer_to", "controller", "controller_log", "found", "log_folder", "one_shot", "publish", "record", "scripted"]
