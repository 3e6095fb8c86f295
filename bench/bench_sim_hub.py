"""The simulated-sensor hub with 8 sensors at their preset rates, paced like radio links:
every preset and a second EEG sensor in one hub subprocess, each subscribed to every bit it
has, streaming to a plain bumble central in this process (one dongle) for WINDOW seconds.

Printed: the hub's CPU while streaming (goal: under one core) and the central's; per sensor
its command round trips (before streaming), the notifications and bytes it sent a second,
the most notifications one connection event carried, beside what a real link of the same
parameters allows (from BLE timing: interval, PHY, data length, T_IFS; a round trip takes one
to two intervals); and whether its records equal its truth. Then each preset alone at FULL
times its rates, more than its link carries: the notifications a second and the most in
one connection event beside what a real link carries of notifications that size (with
sizes mixed, an event holds more small ones: its air time is what never exceeds). The
real-link figures are for a link of its own: a central with several links shares one
radio among them."""

import asyncio
import pathlib
import statistics
import struct
import sys
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))

from bumble_central import SensorLink, central, scan  # noqa: E402
from hub_process import HubProcess  # noqa: E402
from process_cpu import cpu_seconds  # noqa: E402

from sim import PRESETS, decode, records_of, through_json  # noqa: E402
from sim.link import LinkTiming  # noqa: E402

WINDOW = 10.0  # seconds of streaming measured
FULL = 50.0  # times the preset rates: a full link
FULL_WINDOW = 3.0
ROUND_TRIPS = 20
EVERY_BIT = 0x3FFF
SENSORS = [{"preset": name} for name in PRESETS] + [
    {"preset": "eeg8_universal_tav", "mac": "0A:1B:2C:3D:4F:08", "adv_name": "SimEEG8b"}]


def config_of(sensor: dict):
    return PRESETS[sensor["preset"]].with_settings(**{k: v for k, v in sensor.items() if k != "preset"})


async def round_trips(link: SensorLink) -> list[float]:
    times = []
    for _ in range(ROUND_TRIPS):
        started = time.perf_counter()
        await link.command(0x03)
        times.append(time.perf_counter() - started)
    return times


async def run(hub: HubProcess) -> dict:
    configs = [config_of(sensor) for sensor in SENSORS]
    async with central(hub.transport) as device:
        found = await scan(device, {c.adv_name for c in configs}, timeout=10.0)
        links = [await SensorLink.open(device, found[c.adv_name].address, c.chip, mtu=c.mtu) for c in configs]
        for index in range(len(links)):  # round trips at the intervals the sensors asked for
            while not hub.events(index, "parameters_answered"):
                await asyncio.sleep(0.01)
        rtts = [await round_trips(link) for link in links]
        hub_before, own_before, started = cpu_seconds(hub.child.pid), time.process_time(), time.monotonic()
        for config, link in zip(configs, links):
            await link.command(0x04, struct.pack("<I", EVERY_BIT))
            if not config.universal:
                await link.command(0x0D, b"\x01")
        await links[0].wait_for(lambda: time.monotonic() - started >= WINDOW, timeout=WINDOW + 30)
        window = time.monotonic() - started
        hub_cpu, own_cpu = cpu_seconds(hub.child.pid) - hub_before, time.process_time() - own_before
        figures = [hub.link(index) for index in range(len(links))]
        for index, (config, link) in enumerate(zip(configs, links)):
            await link.command(0x04, struct.pack("<I", 0)) if config.universal else await link.command(0x0D, b"\x00")
            await link.wait_for(lambda: (f := hub.link(index))["idle"] and len(link.data_notifications) >= f["sent_data"])
        return {"configs": configs, "links": links, "rtts": rtts, "figures": figures, "window": window,
                "hub_cpu": hub_cpu, "own_cpu": own_cpu}


async def full_link(hub: HubProcess, config) -> tuple[list[bytes], float, dict]:
    async with central(hub.transport) as device:
        found = await scan(device, {config.adv_name}, timeout=10.0)
        link = await SensorLink.open(device, found[config.adv_name].address, config.chip, mtu=config.mtu)
        while not hub.events(0, "parameters_answered"):
            await asyncio.sleep(0.01)
        await link.command(0x04, struct.pack("<I", EVERY_BIT))
        if not config.universal:
            await link.command(0x0D, b"\x01")
        link.data_notifications.clear()
        started = time.monotonic()
        await link.wait_for(lambda: time.monotonic() - started >= FULL_WINDOW, timeout=FULL_WINDOW + 30)
        window = time.monotonic() - started
        received, figures = list(link.data_notifications), hub.link()
        await link.peer.connection.disconnect()
        return received, window, figures


def full_links() -> None:
    print()
    print(f"each preset alone at {FULL:.0f} times its rates (a full link), {FULL_WINDOW:.0f} s")
    print()
    print("| sensor | interval | PHY | DL | mean notification | sim notif/s | real link notif/s (that size) "
          "| sim B/s | real link B/s | sim most/event | real link per event (that size) | sim most air time/event "
          "| an event's time |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name in PRESETS:
        config = PRESETS[name]
        with HubProcess([{"preset": name, "speed": FULL}]) as hub:
            received, window, figures = asyncio.run(full_link(hub, config))
        timing = LinkTiming(interval=figures["interval"], phy=figures["phy"], data_length=figures["data_length"])
        size = round(sum(map(len, received)) / len(received))
        per_event = timing.per_event(size)
        print(f"| {config.adv_name} | {timing.interval * 1000:.1f} ms | {timing.phy} | {timing.data_length} | {size} B | "
              f"{len(received) / window:.0f} | {per_event / timing.interval:.0f} | "
              f"{sum(map(len, received)) / window:,.0f} | {per_event * size / timing.interval:,.0f} | "
              f"{figures['most_in_an_event']} | {per_event} | {figures['most_airtime'] * 1000:.2f} ms | "
              f"{timing.event_time * 1000:.2f} ms |")


def main() -> None:
    with HubProcess(SENSORS) as hub:
        result = asyncio.run(run(hub))
        truths = [hub.truth(index) for index in range(len(SENSORS))]
    window = result["window"]
    print(f"{len(SENSORS)} sensors at their preset rates, every bit subscribed, paced, {window:.1f} s, "
          f"one plain bumble central (one dongle), hub in its own process")
    print(f"hub CPU:     {result['hub_cpu'] / window * 100:5.1f} % of one core (goal: under 100 %)")
    print(f"central CPU: {result['own_cpu'] / window * 100:5.1f} % of one core")
    print()
    print("| sensor | MTU | PHY | DL | interval | sim notif/s | sim B/s | real link notif/s (MTU-3 each) | real link B/s "
          "| sim most/event | real link per event (MTU-3) | sim round trip min/median/max | real link round trip "
          "| records = truth |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for config, link, rtt, figures, truth in zip(result["configs"], result["links"], result["rtts"],
                                                 result["figures"], truths):
        timing = LinkTiming(interval=figures["interval"], phy=figures["phy"], data_length=figures["data_length"])
        size = figures["att_mtu"] - 3
        per_event = timing.per_event(size)
        real_rate = per_event / timing.interval
        sent = sum(len(n) for n in link.data_notifications)
        equal = all(through_json(decode(segment["spec"], link.data_notifications)) == through_json(
            records_of([segment])) for segment in truth) and len(truth) == 1
        ms = [t * 1000 for t in rtt]
        print(f"| {config.adv_name} | {figures['att_mtu']} | {timing.phy} | {timing.data_length} | "
              f"{timing.interval * 1000:.1f} ms | {len(link.data_notifications) / window:.0f} | {sent / window:,.0f} | "
              f"{real_rate:.0f} | {real_rate * size:,.0f} | {figures['most_in_an_event']} | {per_event} | "
              f"{min(ms):.1f} / {statistics.median(ms):.1f} / {max(ms):.1f} ms | "
              f"{timing.interval * 1000:.1f}-{2 * timing.interval * 1000:.1f} ms | {'yes' if equal else 'NO'} |")
    full_links()


if __name__ == "__main__":
    main()
