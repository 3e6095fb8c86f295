"""How soon an unsolicited end of a host-mode link reaches the application's disconnected callback: the
sensor ending the link, and the transport to the dongle lost. A simulated-sensor hub on a thread of this
process; each round scans, connects, ends the link from the hub's side and times the callback from the
moment the end was asked for (the hub's call round trip included).

Printed: per way of ending, the median, the 90th percentile and the longest of ROUNDS, beside the goal
that a link end reaches the callback within GOAL."""

import asyncio
import pathlib
import statistics
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))

from bleak import BleakClient, BleakScanner  # noqa: E402

from sensor.ziziv_bumble import BumbleTransportCfg, TransportScheme  # noqa: E402
from sensor.ziziv_bumble.client import ZizivClientBumble  # noqa: E402
from sensor.ziziv_bumble.scanner import ZizivScannerBumble  # noqa: E402
from sim import PRESETS, SimHub  # noqa: E402

ROUNDS = 20
GOAL = 0.2  # seconds
WAIT = 10.0
SENSOR = PRESETS["eeg8_universal_tav"].with_settings(fast=True)


def from_peer(hub: SimHub) -> None:
    hub.call(lambda: hub.cores[0].link_loss(0x13))


def transport_lost(hub: SimHub) -> None:
    hub.call(lambda: [dongle.transport.abort() for dongle in list(hub.dongles)])


async def found(cfg: BumbleTransportCfg):
    seen = asyncio.get_running_loop().create_future()

    def on_advertisement(device, advertisement) -> None:
        if advertisement.local_name == SENSOR.adv_name and not seen.done():
            seen.set_result(device)

    scanner = BleakScanner(on_advertisement, backend=ZizivScannerBumble, cfg=cfg)
    await scanner.start()
    try:
        return await asyncio.wait_for(seen, WAIT)
    finally:
        await scanner.stop()


async def one_end(hub: SimHub, cfg: BumbleTransportCfg, end_link) -> float:
    ended = asyncio.Event()
    at: list[float] = []

    def on_disconnect(_client) -> None:
        at.append(time.perf_counter())
        ended.set()

    client = BleakClient(await found(cfg), on_disconnect, backend=ZizivClientBumble, cfg=cfg, timeout=WAIT)
    await client.connect()
    started = time.perf_counter()
    await asyncio.to_thread(end_link, hub)
    await asyncio.wait_for(ended.wait(), WAIT)
    await client.disconnect()
    return at[0] - started


def main() -> None:
    hub = SimHub([SENSOR]).start_in_thread()
    try:
        cfg = BumbleTransportCfg(TransportScheme.TCP_CLIENT, f"{hub.host}:{hub.port}")
        for name, end_link in (("sensor ends the link", from_peer), ("transport lost", transport_lost)):
            times = sorted(asyncio.run(one_end(hub, cfg, end_link)) for _ in range(ROUNDS))
            p90 = times[int(0.9 * (len(times) - 1))]
            print(f"{name:22} to the disconnected callback: median {statistics.median(times) * 1e3:6.1f} ms, "
                  f"p90 {p90 * 1e3:6.1f} ms, longest {times[-1] * 1e3:6.1f} ms "
                  f"(goal under {GOAL * 1e3:.0f} ms: {'met' if times[-1] < GOAL else 'NOT met'})")
    finally:
        hub.close()


if __name__ == "__main__":
    main()
