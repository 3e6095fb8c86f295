"""python3.12 -m tests.support.sim --config cfg.json | --preset NAME ...

Runs a SimHub, prints {"event":"ready","transport":"tcp-client:127.0.0.1:PORT"} first, then
takes JSON lines on stdin ({"cmd": "truth", "sensor": i} writes the sensor's stream truth
as a JSON line; {"cmd": "events", "sensor": i} its event log; {"cmd": "fault", "sensor": i,
"action": "stall" | "link_loss" | "advertising_off", ...arguments} fires a link fault and
{"cmd": "dongle_unplug"} unplugs every dongle, each answered by a "fault" event) and exits
on EOF or SIGTERM. A bad line is answered by an "error" event."""

from __future__ import annotations

import argparse
import asyncio
import json
import signal
import sys
import threading

from .config import PRESETS, SimSensorConfig
from .hub import SimHub


def load_configs(args: argparse.Namespace) -> list[SimSensorConfig]:
    configs = [PRESETS[name] for name in args.preset]
    if args.config:
        with open(args.config) as file:
            data = json.load(file)
        configs += [SimSensorConfig.from_json(entry) for entry in data["sensors"]]
    if not configs:
        raise SystemExit("give --config or --preset")
    return configs


def emit(message: dict) -> None:
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def handle(hub: SimHub, line: str) -> None:
    try:
        request = json.loads(line)
        core = hub.cores[int(request.get("sensor", 0))]
        if request["cmd"] == "truth":
            emit({"event": "truth", "sensor": request.get("sensor", 0), "slots": core.stream_slots(),
                  "truth": core.truth()})
        elif request["cmd"] == "events":
            emit({"event": "events", "sensor": request.get("sensor", 0), "events": core.events})
        elif request["cmd"] == "fault":
            arguments = {k: v for k, v in request.items() if k not in ("cmd", "sensor")}
            core.link_fault(**arguments)
            emit({"event": "fault", "sensor": request.get("sensor", 0), **arguments})
        elif request["cmd"] == "dongle_unplug":
            hub.dongle_unplug()
            emit({"event": "fault", "action": "dongle_unplug"})
        else:
            emit({"event": "error", "text": f"unknown cmd {request['cmd']!r}"})
    except (ValueError, KeyError, IndexError, TypeError) as error:
        emit({"event": "error", "text": str(error)})


async def main(configs: list[SimSensorConfig]) -> None:
    hub = SimHub(configs)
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
        emit({"event": "ready", "transport": hub.transport})
        threading.Thread(target=read_stdin, name="SimHub stdin", daemon=True).start()

    await hub.serve(ready)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(prog="python3.12 -m tests.support.sim")
    parser.add_argument("--config", help="JSON file: {\"sensors\": [config or {\"preset\": name, ...}]}")
    parser.add_argument("--preset", action="append", default=[], help="a preset name (repeatable)")
    asyncio.run(main(load_configs(parser.parse_args())))
