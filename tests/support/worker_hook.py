"""Simulated sensors for a spawned worker, on either BLE stack, and the test-only hooks that make the
worker reach them (see worker_hooks/README.md). The hooks act only in a process whose environment names
them; SensorRig sets that environment for the workers it starts and nowhere else.

- host stack: a hub subprocess offers one transport per dongle; the worker's backend resolution
  returns a dongle allocator over exactly those transports;
- platform stack: bleak's platform scanner and client are the fake backend, over simulated sensors
  that live in the worker itself; a control socket takes the hub's control lines for them."""

from __future__ import annotations

import asyncio
import json
import os
import pathlib
import socket
import tempfile
import threading
import time
from typing import Any

from waiting import WAIT, wait_until

HUB_DONGLES = "SENSOR_TEST_HUB_DONGLES"
SIM_SENSORS = "SENSOR_TEST_SIM_SENSORS"
SIM_CONTROL = "SENSOR_TEST_SIM_CONTROL"
HOOKS_DIR = pathlib.Path(__file__).resolve().parent / "worker_hooks"
SUPPORT_DIR = pathlib.Path(__file__).resolve().parent
STACKS = ("platform", "host")

# ------------------------------------------------------------------ in the spawned worker


def install_from_environment() -> None:
    if os.environ.get(HUB_DONGLES):
        install_hub_dongles(os.environ[HUB_DONGLES].split(","))
    if os.environ.get(SIM_SENSORS):
        install_fake_bleak(os.environ[SIM_SENSORS], os.environ.get(SIM_CONTROL))


def install_hub_dongles(specs: list[str]) -> None:
    """The worker's host-stack dongles are `specs`."""
    from sensor import gavrin
    resolve = gavrin.resolve_bumble_backend

    def resolve_to_hub():
        os.environ["SENSOR_SDK_BLE_BACKEND"] = "bumble"
        os.environ["SENSOR_SDK_BUMBLE_TRANSPORT"] = specs[0]
        backend = resolve()  # the host stack's corrections, applied once as for a real dongle
        return None if backend is None else gavrin.BumbleBackend(specs)

    gavrin.resolve_bumble_backend = resolve_to_hub


class _WorkerSensors:
    """The sensors that live in the worker, shaped as the hub's control lines expect."""

    def __init__(self, cores: list) -> None:
        from sim.fake_bleak import ADAPTER
        self.cores = cores
        self.probe = None
        self.stop_at_scan = ADAPTER.stop_at_scan

    @staticmethod
    def link_figures(core) -> dict:
        from sim.hub import SimHub
        return SimHub.link_figures(None, core)

    def scanning(self) -> int:
        from sim.fake_bleak import ADAPTER
        return len(ADAPTER.scanners)

    def dongle_unplug(self) -> None:
        from sim.fake_bleak import ADAPTER
        ADAPTER.unplug()


def _core_loop(core) -> asyncio.AbstractEventLoop | None:
    """The loop that runs the core's link, while it has one."""
    radio = getattr(core.port, "radio", None)
    loop = getattr(radio, "loop", None)
    return loop if loop is not None and loop.is_running() else None


def install_fake_bleak(config_path: str, control_path: str | None) -> None:
    """bleak's platform backends are the fake ones, over the sensors of `config_path`."""
    import bleak

    from sim import SimSensorCore
    from sim.config import SimSensorConfig
    from sim.fake_bleak import FakeBleakBackend, FakeBleakScanner

    data = json.loads(pathlib.Path(config_path).read_text())
    cores = [SimSensorCore(SimSensorConfig.from_json(entry)) for entry in data["sensors"]]

    class WorkerScanner(FakeBleakScanner):
        def __init__(self, detection_callback=None, service_uuids=None, scanning_mode="active", **kwargs):
            super().__init__(detection_callback, service_uuids, scanning_mode, sims=cores, **kwargs)

    bleak.get_platform_scanner_backend_type = lambda: (WorkerScanner, "WorkerScanner")
    bleak.get_platform_client_backend_type = lambda: (FakeBleakBackend, "FakeBleakBackend")
    if control_path:
        _serve_control(_WorkerSensors(cores), control_path)


def _serve_control(sensors: _WorkerSensors, path: str) -> None:
    from sim.__main__ import reply

    def answer(line: str) -> dict:
        try:
            index = int(json.loads(line).get("sensor", 0))
            core = sensors.cores[index]
        except (ValueError, TypeError, AttributeError, IndexError):
            return reply(sensors, line)  # it says what is wrong
        loop = _core_loop(core) or next(filter(None, map(_core_loop, sensors.cores)), None)
        if loop is None:
            return reply(sensors, line)

        async def on_loop():
            return reply(sensors, line)
        return asyncio.run_coroutine_threadsafe(on_loop(), loop).result(WAIT)

    def serve_one(connection: socket.socket) -> None:
        with connection, connection.makefile("rw") as lines:
            for line in lines:
                lines.write(json.dumps(answer(line)) + "\n")
                lines.flush()

    def serve() -> None:
        while True:
            connection, _ = server.accept()
            threading.Thread(target=serve_one, args=(connection,), name="SimControl line", daemon=True).start()

    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path + ".part")
    server.listen()
    os.replace(path + ".part", path)  # the path appears once it takes connections
    threading.Thread(target=serve, name="SimControl", daemon=True).start()


# ------------------------------------------------------------------ in the tests' process


class SimControl:
    """The control lines of the sensors inside a worker, as HubProcess offers them for a hub."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._lines = None
        self._lock = threading.Lock()

    def ask(self, request: dict, timeout: float = WAIT) -> dict:
        with self._lock:
            if self._lines is None:
                deadline = time.monotonic() + timeout
                while not os.path.exists(self.path):  # the worker makes it as it starts
                    if time.monotonic() > deadline:
                        raise TimeoutError(f"no control socket at {self.path}")
                    time.sleep(0.01)
                connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                connection.settimeout(timeout)
                connection.connect(self.path)
                self._lines = connection.makefile("rw")
            self._lines.write(json.dumps(request) + "\n")
            self._lines.flush()
            return json.loads(self._lines.readline())

    def close(self) -> None:
        if self._lines is not None:
            self._lines.close()


def scanned(worker, macs: list[str]) -> dict[str, dict]:
    """The scan records by MAC from a WorkerHarness's worker: as many scans as it takes to find every one of `macs`
    (a loaded machine's simulated sensors may miss a scan)."""
    records: dict[str, dict] = {}

    def every_one_found() -> bool:
        worker.send("scan_once", period=300)
        records.update({record["mac"]: record for record in worker.kind("scan_once_result")["devices"]})
        return set(macs) <= records.keys()

    wait_until(every_one_found, what=f"the scans never found every one of {macs}")
    return records


def connect_command(record: dict) -> dict:
    """The "connect" fields for a scan record, as the application sends them."""
    return {"device_mac": record["mac"], "device_address": record["address"], "name": record["name"],
            "service_data": {uuid: bytes.fromhex(text) for uuid, text in record["service_data"].items()}}


class SensorRig:
    """Simulated sensors for spawned workers on `stack`: `sensors` as the hub's config takes them
    ({"preset": ..., "mac": ...}), `dongles` transports on the host stack, whose hub comes first unless `hub_first`
    is false (see HubProcess). Its files go to a temporary folder of its own, or to `folder` (for a process that
    ends with its worker still running: the folder outlives it)."""

    def __init__(self, stack: str, sensors: list[dict], *, dongles: int = 1, fast: bool = True,
                 folder: str | None = None, hub_first: bool = True) -> None:
        self.stack = stack
        self._own_folder = tempfile.TemporaryDirectory() if folder is None else None
        folder = folder if self._own_folder is None else self._own_folder.name
        self.hub = None
        if stack == "host":
            from hub_process import HubProcess
            self.hub = HubProcess(sensors, fast=fast, dongles=dongles, first=hub_first)
            self.env = {HUB_DONGLES: ",".join(self.hub.transports)}
            self.control = self.hub
        else:
            if fast:
                sensors = [{**sensor, "fast": True} for sensor in sensors]
            config = pathlib.Path(folder) / "sensors.json"
            config.write_text(json.dumps({"sensors": sensors}))
            control = str(pathlib.Path(folder) / "control")
            self.env = {SIM_SENSORS: str(config), SIM_CONTROL: control}
            self.control = SimControl(control)
        self.env["PYTHONPATH"] = os.pathsep.join(
            [str(HOOKS_DIR), str(SUPPORT_DIR), *filter(None, [os.environ.get("PYTHONPATH")])])

    def fault(self, sensor: int, action: str, **arguments: Any) -> dict:
        return self.control.ask({"cmd": "fault", "sensor": sensor, "action": action, **arguments})

    def events(self, sensor: int = 0, event: str | None = None) -> list[dict]:
        events = self.control.ask({"cmd": "events", "sensor": sensor})["events"]
        return [e for e in events if event is None or e["event"] == event]

    def truth(self, sensor: int = 0) -> list[dict]:
        """Every truth segment the sensor has handed out since the last ask."""
        from hub_process import gather_truth
        return gather_truth(self.control.ask, sensor)

    def scanning(self) -> int:
        """How many discoveries run now: the dongles that scan on the host stack, the scanners on the platform's."""
        return self.control.ask({"cmd": "scanning"})["scanning"]

    def stop_at_scan(self, pid: int) -> None:
        """The process `pid` (a worker) is stopped as its next discovery starts scanning."""
        self.control.ask({"cmd": "stop_at_scan", "pid": pid})

    def link(self, sensor: int = 0) -> dict:
        """The sensor's link figures (see SimHub.link_figures)."""
        return self.control.ask({"cmd": "link", "sensor": sensor})

    def start_send_log(self, sensor: int = 0) -> None:
        """A new send log for the sensor: its ordinals count from what it sends next."""
        answer = self.control.ask({"cmd": "send_log", "sensor": sensor, "action": "start"})
        if not answer.get("on"):
            raise RuntimeError(f"the send log did not start: {answer}")

    def send_log(self, sensor: int = 0) -> dict:
        """Everything the sensor's send log holds (see HubProcess.send_log)."""
        from hub_process import gather_send_log
        return gather_send_log(self.control.ask, sensor)

    def close(self) -> None:
        try:
            if self.hub is not None:
                self.hub.close()
            else:
                self.control.close()
        finally:
            if self._own_folder is not None:
                self._own_folder.cleanup()

    def __enter__(self) -> SensorRig:
        return self

    def __exit__(self, *exc) -> None:
        self.close()
