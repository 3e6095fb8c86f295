"""python3.12 -m tests.support.sim --config cfg.json | --preset NAME ... [--ahead N]

Runs a SimHub, prints {"event":"ready","transport":"tcp-client:127.0.0.1:PORT","transports":[...]}
first (one transport per dongle: "dongles" in the config file, default 1), then
takes JSON lines on stdin and exits on EOF or SIGTERM:
- {"cmd": "truth", "sensor": i}: the truth of what the sensor sent since the last ask, by
  stream ({"segments": [{"stream", "spec", "records"}, ...], "more": ...}), a bounded part
  at a time ("more" is true while records are left);
- {"cmd": "events", "sensor": i}: its event log; {"cmd": "link", "sensor": i}: its link's
  figures (the most notifications and air time in one connection event, events, parameters);
- {"cmd": "fault", "sensor": i, "action": "stall" | "link_loss" | "advertising_off",
  ...arguments} fires a link fault, {"cmd": "dongle_unplug"} unplugs every dongle, each
  answered by a "fault" event;
- {"cmd": "scanning"}: how many dongles (on the platform stack: scanners) scan now;
- {"cmd": "stop_at_scan", "pid": pid}: the process pid is stopped (SIGSTOP) as a
  discovery next starts scanning (its central's, held there);
- {"cmd": "stalls"}: the longest a thread of this process that wakes every millisecond
  overslept since the last ask (the first ask starts it);
- {"cmd": "send_log", "sensor": i, "action": "start" | "take" | "stop"}: its send log (off
  unless started; a start clears it): when each data notification left and which packages
  it completed, on time.monotonic, which all processes share; "take" hands out a bounded
  part at a time ({"notifications": [[ordinal, t], ...], "packages": [[type, ordinal, t],
  ...], "dropped": n, "more": ...}).
A bad line is answered by an "error" event. With SENSOR_SIM_FAST=1 in the environment
every sensor is fast (no link timing). --ahead N runs the hub N niceness steps ahead of
the process that started it, where the user may lower a niceness."""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import signal
import sys
import threading
import time
from typing import TYPE_CHECKING

from .config import PRESETS, SimSensorConfig

if TYPE_CHECKING:
    from .hub import SimHub

FAST_VARIABLE = "SENSOR_SIM_FAST"
TRUTH_SAMPLES = 10_000  # a truth line at a time holds the hub's loop for a few milliseconds
SEND_LOG_ENTRIES = 20_000  # entries of each kind in one send-log line


def load_configs(args: argparse.Namespace) -> tuple[list[SimSensorConfig], int]:
    configs = [PRESETS[name] for name in args.preset]
    dongles = 1
    if args.config:
        with open(args.config) as file:
            data = json.load(file)
        configs += [SimSensorConfig.from_json(entry) for entry in data["sensors"]]
        dongles = int(data.get("dongles", 1))
    if not configs:
        raise SystemExit("give --config or --preset")
    if os.environ.get(FAST_VARIABLE) == "1":
        configs = [config.with_settings(fast=True) for config in configs]
    return configs, dongles


class WakeProbe:
    """A thread that sleeps a millisecond at a time and keeps the longest it overslept."""

    PERIOD = 0.001

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._worst = 0.0
        threading.Thread(target=self._run, name="SimHub wake probe", daemon=True).start()

    def _run(self) -> None:
        while True:
            asked = time.monotonic()
            time.sleep(self.PERIOD)
            late = time.monotonic() - asked - self.PERIOD
            with self._lock:
                self._worst = max(self._worst, late)

    def take(self) -> float:
        with self._lock:
            worst, self._worst = self._worst, 0.0
        return worst


def go_ahead(steps: int) -> None:
    """Runs `steps` niceness steps ahead of now, where this user may: called before any thread starts, so that all
    of the hub's inherit it. One hub serves every sensor and dongle of its clients, and starved it answers their
    commands past their bounds; without the right to go ahead it keeps its starter's place."""
    if steps > 0:
        try:
            os.setpriority(os.PRIO_PROCESS, 0, os.getpriority(os.PRIO_PROCESS, 0) - steps)
        except PermissionError:
            pass


def emit(message: dict) -> None:
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def reply(hub: SimHub, line: str) -> dict:
    """The answer to one control line; `hub` needs cores, link_figures, scanning, dongle_unplug, probe and
    stop_at_scan."""
    try:
        request = json.loads(line)
        core = hub.cores[int(request.get("sensor", 0))]
        if request["cmd"] == "truth":
            segments = core.take_truth(TRUTH_SAMPLES)
            return {"event": "truth", "sensor": request.get("sensor", 0), "segments": segments,
                    "more": core.truth_left > 0}
        if request["cmd"] == "events":
            return {"event": "events", "sensor": request.get("sensor", 0), "events": list(core.events)}
        if request["cmd"] == "link":
            return {"event": "link", "sensor": request.get("sensor", 0), **hub.link_figures(core)}
        if request["cmd"] == "stalls":
            if hub.probe is None:
                hub.probe = WakeProbe()
            return {"event": "stalls", "worst": hub.probe.take()}
        if request["cmd"] == "send_log":
            action = request["action"]
            if action == "start":
                core.start_send_log()
            elif action == "stop":
                core.stop_send_log()
            elif action != "take":
                raise ValueError(f"unknown send_log action {action!r}")
            taken = core.take_send_log(SEND_LOG_ENTRIES) if action == "take" else None
            return {"event": "send_log", "sensor": request.get("sensor", 0), "on": core.send_log is not None,
                    **(taken or {})}
        if request["cmd"] == "fault":
            arguments = {k: v for k, v in request.items() if k not in ("cmd", "sensor")}
            core.link_fault(**arguments)
            return {"event": "fault", "sensor": request.get("sensor", 0), **arguments}
        if request["cmd"] == "scanning":
            return {"event": "scanning", "scanning": hub.scanning()}
        if request["cmd"] == "stop_at_scan":
            hub.stop_at_scan.arm(int(request["pid"]))
            return {"event": "stop_at_scan", "pid": request["pid"]}
        if request["cmd"] == "dongle_unplug":
            hub.dongle_unplug()
            return {"event": "fault", "action": "dongle_unplug"}
        return {"event": "error", "text": f"unknown cmd {request['cmd']!r}"}
    except (ValueError, KeyError, IndexError, TypeError) as error:
        return {"event": "error", "text": str(error)}


def handle(hub: SimHub, line: str) -> None:
    emit(reply(hub, line))


async def main(configs: list[SimSensorConfig], dongles: int) -> None:
    # Imported here: the hub pulls in bumble, which the users of the control lines alone (the platform stack's
    # workers, the tests' processes) never need.
    from .hub import SimHub

    hub = SimHub(configs, dongles=dongles)
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, hub.stop)
    loop.add_signal_handler(signal.SIGINT, hub.stop)

    def on_line(line: str) -> None:
        if not line:
            hub.stop()
        elif line.strip():
            handle(hub, line)

    def read_stdin() -> None:
        # A thread, since stdin may be a file or /dev/null, which the loop cannot poll.
        while True:
            line = sys.stdin.readline()
            loop.call_soon_threadsafe(on_line, line)
            if not line:
                return

    def ready() -> None:
        # What the hub made to start (modules, sensors, peripherals) is never garbage: left
        # out of the collector's full passes, those stay far below the hub's stall budget.
        gc.freeze()
        emit({"event": "ready", "transport": hub.transport, "transports": hub.transports})
        threading.Thread(target=read_stdin, name="SimHub stdin", daemon=True).start()

    await hub.serve(ready)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(prog="python3.12 -m tests.support.sim")
    parser.add_argument("--config", help="JSON file: {\"sensors\": [config or {\"preset\": name, ...}]}")
    parser.add_argument("--preset", action="append", default=[], help="a preset name (repeatable)")
    parser.add_argument("--ahead", type=int, default=0,
                        help="niceness steps ahead of the process that started it, where permitted (0)")
    args = parser.parse_args()
    go_ahead(args.ahead)
    asyncio.run(main(*load_configs(args)))
