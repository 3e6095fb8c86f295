"""The simulated-sensor hub as a subprocess (`python3.12 -m tests.support.sim`), driven
through its control lines, for tests and benchmarks that keep the hub's CPU and GIL apart
from their own."""

from __future__ import annotations

import json
import os
import pathlib
import subprocess
import sys
import tempfile
import threading
from collections.abc import Callable

from sim.__main__ import FAST_VARIABLE

REPO = pathlib.Path(__file__).resolve().parents[2]
READY_WAIT = 10.0


def gather_truth(ask: Callable[[dict], dict], sensor: int) -> list[dict]:
    """The sensor's truth segments from a hub's control lines, asked for part by part; the parts of one
    stream joined."""
    segments: list[dict] = []
    while True:
        answer = ask({"cmd": "truth", "sensor": sensor})
        for segment in answer["segments"]:
            if segments and segments[-1]["stream"] == segment["stream"]:
                segments[-1]["records"] += segment["records"]
            else:
                segments.append(segment)
        if not answer["more"]:
            return segments


def gather_send_log(ask: Callable[[dict], dict], sensor: int) -> dict:
    """Everything the sensor's send log holds, from a hub's control lines, asked for part by part."""
    log: dict = {"notifications": [], "packages": [], "dropped": 0}
    while True:
        answer = ask({"cmd": "send_log", "sensor": sensor, "action": "take"})
        if not answer.get("on"):
            raise RuntimeError(f"the send log is off: {answer}")
        log["notifications"] += answer["notifications"]
        log["packages"] += answer["packages"]
        log["dropped"] = answer["dropped"]
        if not answer["more"]:
            return log


def read_line(child: subprocess.Popen, timeout: float) -> str:
    """A line of the child's output, "" once it has ended; a child that never answers is killed,
    which ends the wait."""
    timer = threading.Timer(timeout, child.kill)
    timer.start()
    try:
        return child.stdout.readline()
    finally:
        timer.cancel()


class HubProcess:
    def __init__(self, sensors: list[dict], fast: bool = False, dongles: int = 1) -> None:
        self._folder = tempfile.TemporaryDirectory()
        path = pathlib.Path(self._folder.name) / "hub.json"
        path.write_text(json.dumps({"sensors": sensors, "dongles": dongles}))
        env = {**os.environ, FAST_VARIABLE: "1" if fast else "0"}
        self.child = subprocess.Popen([sys.executable, "-m", "tests.support.sim", "--config", str(path)], cwd=REPO,
                                      env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self._lock = threading.Lock()
        ready = self._read(READY_WAIT)
        if ready.get("event") != "ready":
            raise RuntimeError(f"the hub did not start: {ready}")
        self.transport = ready["transport"]
        self.transports: list[str] = ready["transports"]  # one per dongle

    def _read(self, timeout: float) -> dict:
        line = read_line(self.child, timeout)
        if not line:
            raise RuntimeError("the hub ended")
        return json.loads(line)

    def ask(self, request: dict, timeout: float = 10.0) -> dict:
        with self._lock:
            self.child.stdin.write(json.dumps(request) + "\n")
            self.child.stdin.flush()
            return self._read(timeout)

    def link(self, sensor: int = 0) -> dict:
        return self.ask({"cmd": "link", "sensor": sensor})

    def events(self, sensor: int = 0, event: str | None = None) -> list[dict]:
        events = self.ask({"cmd": "events", "sensor": sensor})["events"]
        return [e for e in events if event is None or e["event"] == event]

    def truth(self, sensor: int = 0) -> list[dict]:
        """Every truth segment the sensor has, asked for part by part."""
        return gather_truth(self.ask, sensor)

    def start_send_log(self, sensor: int = 0) -> None:
        self.ask({"cmd": "send_log", "sensor": sensor, "action": "start"})

    def send_log(self, sensor: int = 0) -> dict:
        """Everything the sensor's send log holds, asked for part by part."""
        return gather_send_log(self.ask, sensor)

    def close(self) -> int:
        if self.child.stdin and not self.child.stdin.closed:
            self.child.stdin.close()
        try:
            return self.child.wait(5)
        finally:
            self.child.kill()
            self.child.wait(5)
            self.child.stdout.close()
            self._folder.cleanup()

    def __enter__(self) -> HubProcess:
        return self

    def __exit__(self, *exc) -> None:
        self.close()
