"""The application's side of the worker proxy in tests: workers to swap in for sensor.tarnik.Tarnik, which the
proxy looks up at each start, and recorders of what its callbacks and log received.

ScriptedTarnik plays a worker for what the real one cannot do yet (results of its own, records, delays,
crashes): it announces its backend, then obeys each command of type "script" (the steps below, in this
order), reports every other command it reads as an "error" message carrying the command, and ends on
"terminate". QuickProbeTarnik is the real worker with the test hooks of worker_harness.ProbeTarnik and a
device command limit of 0.5 s. Both are importable by the spawned child."""

from __future__ import annotations

import logging
import multiprocessing
import os
import signal
import threading
import time
from collections.abc import Callable
from typing import Any

import pytest
from waiting import wait_until
from worker_harness import WAIT, ProbeTarnik, make_record

from sensor import tarnik
from sensor.dorvalt import Dorvalt

MAC = "AA:BB:CC:DD:EE:FF"
NEVER = 3600.0  # a command's timeout that no test waits out

Message = dict[str, Any]


def _unreadable():
    if multiprocessing.parent_process() is None:
        raise ValueError("this message cannot be read here")
    return Unreadable()


class Unreadable:
    """An object that travels to the worker and back, and fails to unpickle in the application's process."""

    def __reduce__(self):
        return (_unreadable, ())


class ScriptedTarnik(tarnik.Tarnik):
    """A worker played by a script. Steps of a "script" command, each optional, in this order:

    - "publish": messages to send as they are ("drovik" ones on the data queue);
    - "records": {"count": n, "device_mac": mac, "replay": bool}, n records of 8 x 16 samples, marked as a
      replay's when "replay" is true;
    - "stream": a MAC whose records flow on a thread of their own until the process ends;
    - "reply": fields of a "command_result" for the command's "cmd_id", sent after "delay" seconds
      (on a thread of its own, so later commands go on meanwhile), or, with "hold": a name, kept until a
      later script releases that name;
    - "release": a name: the replies held under it are sent now, before any later command is read;
    - "on": {command type: steps}: the next command of that type is obeyed as those steps, with its "cmd_id";
    - "flush_then_mark": a path: the worker closes its two outbound queues once every message is in
      their pipes, then creates that file (it sends nothing more after this);
    - "stall": the worker reads no more commands;
    - "exit": the worker's process ends with that status once what it sent is in the pipes.
    """

    def run(self):
        self._held: dict[str, list[Message]] = {}
        self._on: dict[str, Message] = {}
        self.result_queue.put({"type": "backend_info", "backend": "ziziv", "transport": ""})
        while True:
            cmd = self.cmd_queue.get()
            kind = cmd.get("type")
            if kind == "terminate":
                break
            if kind == "script":
                self._obey(cmd)
            elif kind in self._on:
                self._obey({**self._on.pop(kind), "cmd_id": cmd.get("cmd_id")})
            else:
                self.result_queue.put({"type": "error", "device_mac": cmd.get("device_mac"), "message": "received",
                                       "command": cmd})
        self._flush()

    def _flush(self) -> None:
        """Closes both outbound queues once what was put on them is in their pipes."""
        for queue in (self.result_queue, self.data_queue):
            queue.close()
            queue.join_thread()

    def _send(self, message: Any) -> None:
        is_record = isinstance(message, dict) and message.get("type") == "drovik"
        (self.data_queue if is_record else self.result_queue).put(message)

    def _obey(self, cmd: Message) -> None:
        self._on.update(cmd.get("on", {}))
        for message in cmd.get("publish", ()):
            self._send(message)
        if "records" in cmd:
            record = make_record()
            mark = {"replay": True} if cmd["records"].get("replay") else {}
            for _ in range(cmd["records"]["count"]):
                self._send({"type": "drovik", "device_mac": cmd["records"]["device_mac"], "data": record, **mark})
        if "stream" in cmd:
            threading.Thread(target=self._stream, args=(cmd["stream"],), daemon=True).start()
        if "reply" in cmd:
            answer = {"type": "command_result", "cmd_id": cmd.get("cmd_id"), **cmd["reply"]}
            if "hold" in cmd:
                self._held.setdefault(cmd["hold"], []).append(answer)
            else:
                timer = threading.Timer(cmd.get("delay", 0.0), self._send, args=(answer,))
                timer.daemon = True
                timer.start()
        for answer in self._held.pop(cmd.get("release"), ()):
            self._send(answer)
        if "flush_then_mark" in cmd:
            self._flush()
            open(cmd["flush_then_mark"], "w").close()
        if cmd.get("stall"):
            threading.Event().wait()
        if "exit" in cmd:
            self._flush()
            os._exit(cmd["exit"])

    def _stream(self, mac: str) -> None:
        record = make_record()
        while True:
            self._send({"type": "drovik", "device_mac": mac, "data": record})


class QuickProbeTarnik(ProbeTarnik):
    """The real worker with ProbeTarnik's hooks, whose device commands are cut off after 0.5 s."""

    def __init__(self, cmd_queue, result_queue, data_queue, log_path=None):
        super().__init__(cmd_queue, result_queue, data_queue, log_path, settings={"COMMAND_TIMEOUT": 0.5})


WORKERS = {"real": QuickProbeTarnik, "scripted": ScriptedTarnik}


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
        proxy.on_worker_ended = lambda: self.add("worker_ended")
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


__all__ = ["MAC", "NEVER", "WAIT", "Calls", "LogWatch", "QuickProbeTarnik", "ScriptedTarnik", "Unreadable", "WORKERS",
           "kill", "log", "make_proxy", "script", "wait_stopped"]
