"""Profiles in tests: the routing that the controller does (each device message of the worker to the profile of
its MAC), replies that a test writes for the scripted worker as each command arrives, simulated sensors behind a
spawned worker and the proxy, and recorders of the profile's callbacks."""

from __future__ import annotations

import asyncio
import threading
from collections.abc import Callable
from typing import Any

import pytest
from proxy_rig import WAIT, make_proxy  # noqa: F401 (fixture)
from waiting import wait_until
from worker_hook import SensorRig

from sensor.dorvalt import Dorvalt
from sensor.drovik import Lumet
from sensor.ombrel import BLEDevice, Ombrel

FORMS = ("blocking", "awaitable")


class Router:
    """The proxy's device messages, each handed to the profile of its MAC. The scripted worker reports every
    command it reads as an "error" message "received": those are kept aside as the commands sent."""

    def __init__(self, proxy: Dorvalt) -> None:
        self.proxy = proxy
        self.profiles: dict[str, Ombrel] = {}
        self.commands: list[dict] = []
        self.failures: list[BaseException] = []
        self.records: list[Any] = []  # every record routed, delivered or not
        self._changed = threading.Condition()
        proxy.on_device_message = self.route
        proxy.on_scan_once_result = self._scanned
        proxy.on_backend_info = self._announced
        self._scans: list[list[dict]] = []
        self._announced_once = False

    def add(self, profile: Ombrel) -> Ombrel:
        self.profiles[profile.BLEDevice.Address] = profile
        return profile

    def route(self, mac: str | None, msg: dict) -> None:
        if msg.get("type") == "error" and msg.get("message") == "received":
            with self._changed:
                self.commands.append(msg["command"])
                self._changed.notify_all()
            return
        if msg.get("type") == "drovik":
            self.records.append(msg.get("data"))
        profile = self.profiles.get(mac)
        if profile is None:
            return
        try:
            profile._on_subprocess_message(msg)
        except Exception as error:  # the controller's routing logs it and goes on
            self.failures.append(error)

    def command(self, kind: str, index: int = 0, timeout: float = WAIT) -> dict:
        """The `index`th command of `kind` that the scripted worker read, once it has."""
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.sent(kind)) > index, timeout), self.commands
            return self.sent(kind)[index]

    def sent(self, kind: str | None = None) -> list[dict]:
        return [c for c in self.commands if kind is None or c.get("type") == kind]

    def _announced(self, msg: dict) -> None:
        with self._changed:
            self._announced_once = True
            self._changed.notify_all()

    def wait_for_worker(self) -> None:
        """Once the worker has announced itself: commands sent from here on are read at once, so their time-outs
        do not run while a loaded machine still starts the worker."""
        with self._changed:
            assert self._changed.wait_for(lambda: self._announced_once, WAIT), "the worker never announced itself"

    def _scanned(self, msg: dict) -> None:
        with self._changed:
            self._scans.append(msg.get("devices", []))
            self._changed.notify_all()

    def scan(self, period: int = 300) -> dict[str, dict]:
        """The scan records by MAC from one scan."""
        with self._changed:
            before = len(self._scans)
        self.proxy.scan_once(period)
        with self._changed:
            assert self._changed.wait_for(lambda: len(self._scans) > before, WAIT)
            return {record["mac"]: record for record in self._scans[before]}


def reply(proxy: Dorvalt, command: dict, *, states=(), publish=(), records: int = 0, delay: float = 0.0,
          **fields: Any) -> None:
    """Answers `command` through the scripted worker as the real one would: its state messages and other messages
    first, then `records` records on the data queue, then the "command_result" with `fields`."""
    mac = command["device_mac"]
    steps: dict[str, Any] = {
        "publish": [*({"type": "state_changed", "device_mac": mac, "state": s} for s in states), *publish],
        "reply": {"device_mac": mac, **fields},
        "delay": delay,
    }
    if records:
        steps["records"] = {"count": records, "device_mac": mac}
    proxy.send_command({"type": "script", "cmd_id": command["cmd_id"], **steps})


def lumet(marker: float) -> Lumet:
    """A record told apart from others by its marker, kept as its sample rate."""
    made = Lumet()
    made.sampleRate = float(marker)
    return made


def overflow_the_backlog(profile: Ombrel, log: Any, tag: dict) -> None:
    """Holds the profile's data callback on its first record and hands it 4100 records more, tagged `tag`, than
    its backlog of 4000 holds, then lets it go: 100 drop, the first told at once and the rest once the backlog has
    drained; the oldest are kept in order. The profile streams in the stream of `tag`."""
    inside, gate = threading.Event(), threading.Event()
    seen = []

    def slow(p, record):
        inside.set()
        gate.wait(WAIT)
        seen.append(record)

    profile.onDataCallback = slow
    profile._on_subprocess_message({"type": "drovik", "data": lumet(-1), **tag})
    assert inside.wait(WAIT)  # the data thread holds the first record
    for n in range(4100):
        profile._on_subprocess_message({"type": "drovik", "data": lumet(n), **tag})
    assert profile._dropped_data_callbacks == 100
    log.wait_for("data callback backlog full, dropped 1 records")  # the first drop at once, the rest later
    gate.set()
    wait_until(lambda: len(seen) == 4001)
    assert [int(record.sampleRate) for record in seen] == [-1, *range(4000)]  # the oldest kept, in order
    log.wait_for("data callback backlog full, dropped 99 records")  # the rest, once the backlog has drained


def call(profile: Ombrel, form: str, name: str, *args: Any) -> Any:
    """profile.name(*args) in the blocking form, or its "async" twin awaited on a loop of the caller's own."""
    if form == "blocking":
        return getattr(profile, name)(*args)
    return asyncio.run(getattr(profile, "async" + name[0].upper() + name[1:])(*args))


class InThread:
    """A call made on a thread of its own, so that the test can answer it meanwhile."""

    def __init__(self, function: Callable[[], Any]) -> None:
        self._done = threading.Event()
        self._outcome: tuple[bool, Any] = (False, None)
        self._thread = threading.Thread(target=self._run, args=(function,), daemon=True)
        self._thread.start()

    def _run(self, function: Callable[[], Any]) -> None:
        try:
            self._outcome = (True, function())
        except BaseException as error:  # handed to the test that waits
            self._outcome = (False, error)
        finally:
            self._done.set()

    def result(self, timeout: float = WAIT) -> Any:
        assert self._done.wait(timeout), "the call did not return"
        ok, value = self._outcome
        if not ok:
            raise value
        return value

    def done(self) -> bool:
        return self._done.is_set()


class Recorder:
    """Every call of a callback, as its argument tuple after the profile. A held one is a callback slower than
    anything: each call waits (up to WAIT) until `released` is set."""

    def __init__(self, held: bool = False) -> None:
        self.calls: list[tuple[Any, ...]] = []
        self.threads: set[str] = set()
        self.released = threading.Event()
        if not held:
            self.released.set()
        self._changed = threading.Condition()

    def __call__(self, profile: Ombrel, *args: Any) -> None:
        self.released.wait(WAIT)
        with self._changed:
            self.calls.append(args)
            self.threads.add(threading.current_thread().name)
            self._changed.notify_all()

    def wait_for(self, count: int, timeout: float = WAIT) -> list[tuple[Any, ...]]:
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.calls) >= count, timeout), self.calls
            return list(self.calls)

    def wait_while_coming(self, count: int, quiet: float = WAIT) -> list[tuple[Any, ...]]:
        """As wait_for, for a callback whose own pace decides how long `count` calls take: it fails only once no
        call came for `quiet` seconds."""
        with self._changed:
            while len(self.calls) < count:
                seen = len(self.calls)
                assert self._changed.wait_for(lambda: len(self.calls) > seen, quiet), f"{seen} of {count} calls"
            return list(self.calls)


@pytest.fixture
def scripted(make_proxy):
    """A started proxy over the scripted worker, with its Router."""
    proxy = make_proxy("scripted")
    router = Router(proxy)
    proxy.start()
    router.wait_for_worker()
    return proxy, router


def profile_of(router: Router, mac: str, name: str = "SIM") -> Ombrel:
    return router.add(Ombrel(device=BLEDevice(name, mac, 0), dorvalt=router.proxy))


@pytest.fixture
def sensors(tmp_path, monkeypatch):
    """sensors(presets) -> (router, {mac: scan record}): the real worker, spawned by a started proxy, with the
    simulated sensors of `presets` on the platform stack; everything stops at the end."""
    opened: list[tuple[SensorRig, Dorvalt]] = []

    def start(presets: list[str], fast: bool = True) -> tuple[Router, dict[str, dict]]:
        rig = SensorRig("platform", [{"preset": p} for p in presets], fast=fast)
        for name, value in rig.env.items():
            monkeypatch.setenv(name, value)
        proxy = Dorvalt()
        opened.append((rig, proxy))
        router = Router(proxy)
        proxy.start()
        router.wait_for_worker()
        return router, router.scan()

    yield start
    for rig, proxy in opened:
        proxy.stop()
        rig.close()


__all__ = ["FORMS", "InThread", "Recorder", "Router", "call", "lumet", "profile_of", "reply", "scripted", "sensors"]
