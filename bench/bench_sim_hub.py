"""The simulated-sensor hub streaming 8 sensors at once, each 8 EEG channels at 1000 samples
per second (the 500 Hz generator stream played at speed 2), to a bumble central in this
process over the TCP dongle on 127.0.0.1: the hub's CPU and the central's while streaming,
and whether every sensor's records decode to the generator's truth (no loss)."""

import asyncio
import json
import os
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))

import _sensor_sim_stream as streams  # noqa: E402
from bumble_central import SensorLink, central, scan  # noqa: E402

from sim import PRESETS  # noqa: E402

SENSORS = 8
SPEED = 2.0  # the EEG stream is 500 Hz
SECONDS = 4.0  # of stream, as played
SETTLE = 0.3
DNF_EEG = 0x08
PRESET = PRESETS["eeg8_universal_tav"]
PACKAGES = int(SECONDS * PRESET.kinds["EEG"]["fs"] * SPEED / 10)  # 10 samples per package


def sensor(index: int) -> dict:
    return {"preset": "eeg8_universal_tav", "mac": f"0A:1B:2C:3D:4F:{index:02X}", "adv_name": f"Bench{index}",
            "speed": SPEED, "packages": PACKAGES}


def cpu_seconds(pid: int) -> float:
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def stream_all(transport: str, hub_pid: int) -> tuple[list[list[bytes]], float, float, float, float, float]:
    async with central(transport) as device:
        names = {f"Bench{i}" for i in range(SENSORS)}
        found = await scan(device, names, timeout=5.0)
        links = [await SensorLink.open(device, found[f"Bench{i}"].address, "TAV") for i in range(SENSORS)]
        hub_before, own_before, started = cpu_seconds(hub_pid), time.process_time(), time.monotonic()
        await asyncio.gather(*(link.command(0x04, struct.pack("<I", DNF_EEG)) for link in links))
        last_arrival = await asyncio.wait_for(wait_settled(links), SECONDS + 20)
        window = time.monotonic() - started
        hub_cpu, own_cpu = cpu_seconds(hub_pid) - hub_before, time.process_time() - own_before
        return [link.data_notifications for link in links], started, last_arrival, window, hub_cpu, own_cpu


async def wait_settled(links: list[SensorLink]) -> float:
    """The time of the last notification, once none arrived for SETTLE seconds (the end of
    every stream shows as silence)."""
    last_total, last_change = -1, time.monotonic()
    while True:
        await asyncio.sleep(0.05)
        total = sum(len(link.data_notifications) for link in links)
        if total != last_total:
            last_total, last_change = total, time.monotonic()
        elif total > 0 and time.monotonic() - last_change >= SETTLE:
            return last_change


def ask(child: subprocess.Popen, request: dict) -> dict:
    child.stdin.write(json.dumps(request) + "\n")
    child.stdin.flush()
    return json.loads(child.stdout.readline())


def main() -> None:
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "hub.json"
        path.write_text(json.dumps({"sensors": [sensor(i) for i in range(SENSORS)]}))
        child = subprocess.Popen([sys.executable, "-m", "tests.support.sim", "--config", str(path)], cwd=REPO,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            transport = json.loads(child.stdout.readline())["transport"]
            received, started, last_arrival, window, hub_cpu, own_cpu = asyncio.run(stream_all(transport, child.pid))
            wall = last_arrival - started
            # Both processes read the same monotonic clock.
            stream_starts = [event["t"] for index in range(SENSORS)
                             for event in ask(child, {"cmd": "events", "sensor": index})["events"]
                             if event["event"] == "stream_start"]
            lossless = 0
            for index, notifications in enumerate(received):
                truth = ask(child, {"cmd": "truth", "sensor": index})
                config = PRESET.with_settings(mac=f"0A:1B:2C:3D:4F:{index:02X}")
                decoded = json.loads(json.dumps(streams.decode(config.shape, config.stream, config.mac,
                                                                 truth["slots"], notifications)))
                lossless += decoded == truth["truth"]
        finally:
            child.stdin.close()
            child.wait(5)
    notifications = sum(map(len, received))
    samples = SENSORS * PACKAGES * 10 * 8
    print(f"sensors: {SENSORS} x 8 channels x {PRESET.kinds['EEG']['fs'] * SPEED:.0f} samples/s, "
          f"{PACKAGES} packages each")
    print(f"a stream of {SECONDS:.2f} s delivered in {wall:.2f} s: the streams started "
          f"{min(stream_starts) - started:.2f}..{max(stream_starts) - started:.2f} s after the subscriptions were sent, "
          f"the last notification came {last_arrival - max(stream_starts) - SECONDS:.3f} s after the last stream's end")
    print(f"notifications: {notifications} ({notifications / wall:.0f}/s), channel samples {samples / wall:,.0f}/s")
    print(f"sensors whose records equal the generator truth: {lossless} of {SENSORS}")
    print(f"hub CPU:     {hub_cpu / window * 100:.1f} % of one core over {window:.2f} s "
          f"({hub_cpu / notifications * 1e6:.0f} us per notification)")
    print(f"central CPU: {own_cpu / window * 100:.1f} % of one core")
    print(f"together:    {(hub_cpu + own_cpu) / window * 100:.1f} % of one core (target: under 100 %)")

if __name__ == "__main__":
    main()
