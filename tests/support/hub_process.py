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
from waiting import WAIT, bound

REPO = pathlib.Path(__file__).resolve().parents[2]
# A hub alive and silent this long after its start is stuck: under load, importing bumble alone takes over 10 s.
START_SILENCE = bound(60.0)
ANSWER_WAIT = WAIT  # an answer to a control line
STDERR_TAIL = 4000  # characters of a failed hub's stderr in its error
# Niceness steps a hub that comes first runs ahead of the test's processes, where the user may lower a niceness.
HUB_AHEAD = 5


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


def _read_line_or_silence(child: subprocess.Popen, timeout: float) -> tuple[str, bool]:
    """A line of the child's output ("" once it has ended), and whether the child stayed alive and silent for
    `timeout` seconds, which ends it and so the wait."""
    silent = threading.Event()

    def end_silent() -> None:
        if child.poll() is None:
            silent.set()
            child.kill()
    timer = threading.Timer(timeout, end_silent)
    timer.start()
    try:
        return child.stdout.readline(), silent.is_set()
    finally:
        timer.cancel()


def read_line(child: subprocess.Popen, timeout: float) -> str:
    """A line of the child's output, "" once it has ended; a child that never answers is killed,
    which ends the wait."""
    return _read_line_or_silence(child, timeout)[0]


def read_message(child: subprocess.Popen, timeout: float, waiting_for: str,
                 stderr: pathlib.Path | None = None) -> dict:
    """The child's next JSON line. A hub that ended fails at once, one alive and silent for `timeout` seconds
    is ended first; the error says which, with the tail of the hub's stderr when it went to `stderr`."""
    line, silent = _read_line_or_silence(child, timeout)
    if line and not silent:
        return json.loads(line)
    if silent:
        what = f"was alive and silent for {timeout:g} s {waiting_for}, so it was ended"
    else:
        try:
            status = child.wait(ANSWER_WAIT)  # its output closes as it ends
        except subprocess.TimeoutExpired:
            status = "unknown: it closed its output but went on"
        what = f"ended {waiting_for} (exit status {status})"
    text = stderr.read_text(errors="replace")[-STDERR_TAIL:] if stderr is not None and stderr.exists() else ""
    raise RuntimeError(f"the hub {what}" + (f"; its stderr:\n{text}" if text.strip() else ""))


def read_ready(child: subprocess.Popen, stderr: pathlib.Path | None = None) -> dict:
    """The hub's "ready" line: a slow start is waited for, see read_message."""
    ready = read_message(child, START_SILENCE, "before it was ready", stderr)
    if ready.get("event") != "ready":
        raise RuntimeError(f"the hub did not start: {ready}")
    return ready


class HubProcess:
    """A hub of `sensors` that, unless `first` is false, comes first: one hub serves every sensor and dongle of a
    test, and starved beside busy processes it heard commands past their 3 s. It runs in a session of its own, so
    that where the scheduler shares the CPU out by session (autogroups) it gets a share of its own rather than one
    among the test's many processes, and HUB_AHEAD niceness steps ahead where the user may."""

    def __init__(self, sensors: list[dict], fast: bool = False, dongles: int = 1, first: bool = True) -> None:
        self._folder = tempfile.TemporaryDirectory()
        path = pathlib.Path(self._folder.name) / "hub.json"
        path.write_text(json.dumps({"sensors": sensors, "dongles": dongles}))
        env = {**os.environ, FAST_VARIABLE: "1" if fast else "0"}
        # A file rather than a pipe, which a hub that logs much could fill: its error shows what it printed.
        self._stderr = pathlib.Path(self._folder.name) / "hub.stderr"
        with open(self._stderr, "w") as stderr:
            self.child = subprocess.Popen([sys.executable, "-m", "tests.support.sim", "--config", str(path),
                                           "--ahead", str(HUB_AHEAD if first else 0)],
                                          cwd=REPO, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=stderr, text=True, start_new_session=first)
        self._lock = threading.Lock()
        try:
            ready = read_ready(self.child, self._stderr)
        except BaseException:
            self.close()
            raise
        self.transport = ready["transport"]
        self.transports: list[str] = ready["transports"]  # one per dongle

    def ask(self, request: dict, timeout: float = ANSWER_WAIT) -> dict:
        with self._lock:
            self.child.stdin.write(json.dumps(request) + "\n")
            self.child.stdin.flush()
            return read_message(self.child, timeout, f"without answering {request}", self._stderr)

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
            return self.child.wait(ANSWER_WAIT)
        finally:
            self.child.kill()
            self.child.wait(ANSWER_WAIT)
            self.child.stdout.close()
            # Where the hub's stderr went before; a child forked beside the rig may have removed it at its exit.
            if self._stderr.exists():
                sys.stderr.write(self._stderr.read_text(errors="replace"))
            self._folder.cleanup()

    def __enter__(self) -> HubProcess:
        return self

    def __exit__(self, *exc) -> None:
        self.close()
