"""The application's side of the worker proxy in tests: workers to swap in for sensor.tarnik.Tarnik, which the
proxy looks up at each start (worker_harness's ScriptedTarnik and QuickProbeTarnik), and recorders of what its
callbacks and log received."""

from __future__ import annotations

import logging
import os
import signal
import threading
import time
from collections.abc import Callable
from typing import Any

import pytest
from waiting import wait_until
from worker_harness import WAIT, LateScriptedTarnik, QuickProbeTarnik, ScriptedTarnik

from sensor import tarnik
from sensor.dorvalt import Dorvalt

MAC = "AA:BB:CC:DD:EE:FF"
NEVER = 3600.0  # a command's timeout that no test waits out

Message = dict[str, Any]


WORKERS = {"real": QuickProbeTarnik, "scripted": ScriptedTarnik, "scripted, late": LateScriptedTarnik}


class Calls:
    """Every call of the proxy's five callbacks, in order, as (callback, arguments...)."""

    def __init__(self) -> None:
        self.items: list[tuple[Any, ...]] = []
        self._changed = threading.Condition()

    def add(self, *item: Any) -> None:
        with self._changed:
            self.items.append(item)
            self._changed.notify_all()

    def bind(self, proxy) -> "Calls":
        proxy.on_scan_once_result = lambda msg: self.add("scan_once_result", msg)
        proxy.on_scan_result = lambda msg: self.add("scan_result", msg)
        proxy.on_backend_info = lambda msg: self.add("backend_info", msg)
        proxy.on_device_message = lambda mac, msg: self.add("device", mac, msg)
        proxy.on_worker_ended = lambda why: self.add("worker_ended", why)
        return self

    def wait_for(self, condition: Callable[[list[tuple[Any, ...]]], bool], timeout: float = WAIT) -> list:
        with self._changed:
            assert self._changed.wait_for(lambda: condition(self.items), timeout), self.items
            return list(self.items)

    def device(self, mac: str | None = None) -> list[Message]:
        """The messages that on_device_message received (for `mac` only, when given)."""
        with self._changed:
            return [item[2] for item in self.items if item[0] == "device" and (mac is None or item[1] == mac)]


class LogWatch(logging.Handler):
    """The SDK's main log lines, with waits for the one a test expects."""

    def __init__(self) -> None:
        super().__init__()
        self.lines: list[str] = []
        self._changed = threading.Condition()

    def emit(self, record: logging.LogRecord) -> None:
        with self._changed:
            self.lines.append(record.getMessage())
            self._changed.notify_all()

    def wait_for(self, text: str, timeout: float = WAIT) -> str:
        with self._changed:
            assert self._changed.wait_for(lambda: any(text in line for line in self.lines), timeout), self.lines
            return next(line for line in self.lines if text in line)

    def count(self, text: str) -> int:
        with self._changed:
            return sum(text in line for line in self.lines)


def kill(proxy, sig: int = signal.SIGKILL) -> float:
    """Sends `sig` to the proxy's worker; the moment it was sent."""
    os.kill(proxy._tarnik.pid, sig)
    return time.monotonic()


def wait_stopped(proxy) -> None:
    """Waits until every thread of the proxy's worker is stopped by SIGSTOP: until then a thread that the
    signal has not reached yet may still take a command off the queue."""
    tasks = f"/proc/{proxy._tarnik.pid}/task"

    def stopped(tid: str) -> bool:
        try:
            with open(f"{tasks}/{tid}/stat") as stat:
                return stat.read().rsplit(")", 1)[1].split()[0] == "T"
        except FileNotFoundError:  # a thread that ended meanwhile
            return True

    wait_until(lambda: all(stopped(tid) for tid in os.listdir(tasks)), WAIT)


def first_sent(proxy, name: str) -> threading.Event:
    """An event set once the proxy's `name` ("send_command_sync" or "send_command_async") is called: a command is
    on its way to the worker."""
    sent = threading.Event()
    send = getattr(proxy, name)

    def marked(*args: Any, **kwargs: Any) -> Any:
        sent.set()
        return send(*args, **kwargs)

    setattr(proxy, name, marked)
    return sent


def script(proxy, **steps: Any) -> None:
    """Hands the scripted worker a "script" command without waiting for anything."""
    proxy.send_command({"type": "script", **steps})


@pytest.fixture
def make_proxy(tmp_path, monkeypatch):
    """make_proxy(worker) -> a Dorvalt whose start runs WORKERS[worker]; each is stopped at the end. The
    worker's home is the test's own folder."""
    monkeypatch.setenv("HOME", str(tmp_path))
    made = []

    def make(worker: str = "real") -> Dorvalt:
        monkeypatch.setattr(tarnik, "Tarnik", WORKERS[worker])
        proxy = Dorvalt()
        made.append(proxy)
        return proxy

    yield make
    for proxy in made:
        proxy.stop()


@pytest.fixture
def log():
    """The SDK's main log lines while the test runs."""
    watch = LogWatch()
    logger = logging.getLogger("sensor_sdk")
    logger.addHandler(watch)
    yield watch
    logger.removeHandler(watch)


__all__ = ["MAC", "NEVER", "WAIT", "Calls", "LogWatch", "WORKERS", "first_sent", "kill", "log", "make_proxy",
           "script", "wait_stopped"]
