"""The simulated link's event rate with its hub starved for CPU: an EEG sensor at four times its pace (a
connection event never lacks data) streams to a plain bumble central for WINDOW seconds while busy loops,
one per core by default, run beside the hub.

Printed: the load average, the connection events that carried data a second against the link's own rate (one
an interval; goal: within 5 %), on the events' own times, the events a starved hub gave up (more than a
supervision time-out late), and the notifications a second. `--busy N` runs N busy loops instead (0: a quiet machine)."""

import argparse
import asyncio
import os
import pathlib
import struct
import subprocess
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))

from bumble_central import SensorLink, central, scan  # noqa: E402
from hub_process import HubProcess  # noqa: E402

from sim import PRESETS  # noqa: E402

PRESET = "eeg8_universal_tav"
SPEED = 4.0
EEG_BIT = 0x08
WINDOW = 20.0  # seconds measured
SETTLE = 2.0  # seconds of streaming before the window: the parameter update and the stream's start are behind


async def measure(hub: HubProcess) -> dict:
    config = PRESETS[PRESET]
    async with central(hub.transport) as device:
        found = await scan(device, {config.adv_name})
        link = await SensorLink.open(device, found[config.adv_name].address, config.chip, mtu=config.mtu)
        while not hub.events(0, "parameters_answered"):
            await asyncio.sleep(0.01)
        await link.command(0x04, struct.pack("<I", EEG_BIT))
        await asyncio.sleep(SETTLE)
        before, started = hub.link(), time.monotonic()
        received = len(link.data_notifications)
        await asyncio.sleep(WINDOW)
        after, window = hub.link(), time.monotonic() - started
        received = len(link.data_notifications) - received
        await link.command(0x04, struct.pack("<I", 0))
        missed = sum(event["events"] for event in hub.events(0, "events_missed"))
        # The events served between the last one served at each end: a hub catching up serves some late.
        return {"events": after["events"] - before["events"], "window": window, "interval": after["interval"],
                "events_window": after["last_event"] - before["last_event"], "notifications": received,
                "missed": missed}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--busy", type=int, default=os.cpu_count(), help="busy loops beside the hub")
    busy_count = parser.parse_args().busy
    busy = [subprocess.Popen([sys.executable, "-c", "while 1: pass"]) for _ in range(busy_count)]
    try:
        with HubProcess([{"preset": PRESET, "speed": SPEED}]) as hub:
            result = asyncio.run(measure(hub))
        load = os.getloadavg()
    finally:
        for process in busy:
            process.kill()
            process.wait()
    rate, link_rate = result["events"] / result["events_window"], 1 / result["interval"]
    print(f"{PRESET} at {SPEED:g} times its pace, {result['window']:.1f} s, {busy_count} busy loops beside the hub "
          f"on {os.cpu_count()} cores, load average {load[0]:.1f} / {load[1]:.1f}")
    print(f"connection events with data: {rate:.2f}/s; the link's: {link_rate:.2f}/s "
          f"({rate / link_rate * 100:.1f} %; goal: within 5 %)")
    print(f"events given up by a hub starved past the supervision time-out: {result['missed']}")
    print(f"notifications: {result['notifications'] / result['window']:.0f}/s")


if __name__ == "__main__":
    main()
