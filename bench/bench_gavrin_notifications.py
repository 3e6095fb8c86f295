"""Notifications of one simulated sensor through the host-mode adapter (sensor.ziziv_bumble,
with sensor.gavrin's corrections) to a bleak callback, beside bumble's own
peripheral-to-central rate in the same run: sensors of one hub subprocess, paced like a
radio link and streaming EEG at SPEED times its rate (more than the link carries, so the
link is full), send the same number of notifications in turn to a plain bumble central
and to bleak's client on the adapter (ROUNDS rounds, so that neither path always comes
first). Printed: notifications per second and this process's CPU per notification for
each path (the best round of each), and their ratios."""

import asyncio
import json
import pathlib
import struct
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))

from bleak import BleakClient, BleakScanner  # noqa: E402
from bumble.core import UUID  # noqa: E402
from bumble.device import Peer  # noqa: E402
from bumble_central import central, scan  # noqa: E402

import sensor.gavrin as gavrin  # noqa: E402
from sensor.ziziv_bumble import BumbleTransportCfg, TransportScheme, transports  # noqa: E402
from sensor.ziziv_bumble.client import ZizivClientBumble  # noqa: E402
from sensor.ziziv_bumble.scanner import ZizivScannerBumble  # noqa: E402
from sim.protocol import GATT  # noqa: E402

NOTIFICATIONS = 5000
SPEED = 20.0
ROUNDS = 2
SET_SUBSCRIPTION = 0x04
DNF_EEG = 0x08
SUBSCRIBE = bytes((SET_SUBSCRIPTION, 1)) + struct.pack("<I", DNF_EEG)
UNSUBSCRIBE = bytes((SET_SUBSCRIPTION, 2)) + struct.pack("<I", 0)
GATT_TAV = GATT["TAV"]


def name(path: str, round_: int) -> str:
    return f"B{path[0]}{round_}"


def sensor(index: int, adv_name: str) -> dict:
    return {"preset": "eeg8_universal_tav", "mac": f"0A:1B:2C:3D:4F:{index:02X}", "adv_name": adv_name,
            "speed": SPEED}


class Count:
    def __init__(self) -> None:
        self.notifications = 0
        self.last = 0.0

    def __call__(self, *_args) -> None:
        self.notifications += 1
        self.last = time.monotonic()


async def measure(count: Count, write) -> tuple[int, float, float]:
    """(notifications, seconds from the subscription to the last one, CPU seconds of this process)."""
    cpu_before, started = time.process_time(), time.monotonic()
    await write(SUBSCRIBE)
    while count.notifications < NOTIFICATIONS:
        await asyncio.sleep(0.05)
    result = count.notifications, count.last - started, time.process_time() - cpu_before
    await write(UNSUBSCRIBE)
    return result


async def bumble_path(transport: str, adv_name: str) -> tuple[int, float, float]:
    async with central(transport) as device:
        found = await scan(device, {adv_name}, timeout=5.0)
        peer = Peer(await device.connect(found[adv_name].address, timeout=5.0))
        await peer.request_mtu(247)
        await peer.discover_services([UUID(GATT_TAV["service"])])
        await peer.discover_characteristics()
        cmd = peer.get_characteristics_by_uuid(UUID(GATT_TAV["cmd"]))[0]
        data = peer.get_characteristics_by_uuid(UUID(GATT_TAV["data"]))[0]
        count = Count()
        await peer.subscribe(data, count)
        await peer.subscribe(cmd, lambda _value: None)
        return await measure(count, lambda request: peer.write_value(
            cmd, request, with_response=GATT_TAV["write_with_response"]))


async def adapter_path(cfg: BumbleTransportCfg, adv_name: str) -> tuple[int, float, float]:
    try:
        device = await BleakScanner.find_device_by_name(adv_name, 5.0, backend=ZizivScannerBumble, cfg=cfg,
                                                        host_mode=True)
        async with BleakClient(device, backend=ZizivClientBumble, cfg=cfg, host_mode=True, timeout=5.0) as client:
            count = Count()
            await client.start_notify(GATT_TAV["data"], count)
            await client.start_notify(GATT_TAV["cmd"], lambda *_: None)
            return await measure(count, lambda request: client.write_gatt_char(
                GATT_TAV["cmd"], request, response=GATT_TAV["write_with_response"]))
    finally:
        for open_transport in list(transports.values()):
            await open_transport.close()


def report(label: str, runs: list[tuple[int, float, float]]) -> tuple[float, float]:
    """The best rate and the least CPU per notification over the rounds."""
    rate = max(n / seconds for n, seconds, _ in runs)
    cpu = min(cpu / n for n, _, cpu in runs)
    print(f"{label:<38} {runs[0][0]:>6} notifications: {rate:7.0f}/s, {cpu * 1e6:5.1f} us CPU per notification "
          f"(rounds: {', '.join(f'{n / s:.0f}/s' for n, s, _ in runs)})")
    return rate, cpu


def main() -> None:
    # As the worker runs host mode: the MTU exchange and transports kept open.
    gavrin._patch_bumble_client_connect()
    gavrin._patch_bumble_transport_reuse()
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "hub.json"
        names = [name(kind, r) for r in range(ROUNDS) for kind in ("raw", "adapter")]
        path.write_text(json.dumps({"sensors": [sensor(i, n) for i, n in enumerate(names)]}))
        child = subprocess.Popen([sys.executable, "-m", "tests.support.sim", "--config", str(path)], cwd=REPO,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            transport = json.loads(child.stdout.readline())["transport"]
            scheme, _, address = transport.partition(":")
            cfg = BumbleTransportCfg(TransportScheme.from_string(scheme), address)
            raw, adapted = [], []
            for r in range(ROUNDS):
                first, second = ("raw", "adapter") if r % 2 == 0 else ("adapter", "raw")
                for kind in (first, second):
                    if kind == "raw":
                        raw.append(asyncio.run(bumble_path(transport, name("raw", r))))
                    else:
                        adapted.append(asyncio.run(adapter_path(cfg, name("adapter", r))))
        finally:
            child.stdin.close()
            child.wait(5)
    print(f"one sensor at a time, {NOTIFICATIONS} notifications of EEG at {SPEED:.0f}x its rate each, as many "
          "as the paced link carries (hub in its own process)")
    raw_rate, raw_cpu = report("bumble central (baseline)", raw)
    rate, cpu = report("sensor.ziziv_bumble -> bleak callback", adapted)
    print(f"adapter / bumble's own: rate {rate / raw_rate:.2f}x, CPU per notification {cpu / raw_cpu:.2f}x")


if __name__ == "__main__":
    main()
