"""The simulated sensor as a central sees it over a real host stack: a hub subprocess whose
sensors are paced like a radio link, and a plain bumble central written from
docs/device-protocol.md. Times on the sensor's side come from the hub's event log (both
processes read the same monotonic clock)."""

from __future__ import annotations

import asyncio
import contextlib
import struct
import time

import pytest
from bumble_central import SensorLink, central, scan
from central_link import packages_of, response_payloads
from hub_process import HubProcess
from waiting import run_within

from sim import PRESETS, decode, records_of, through_json

SET_SUBSCRIPTION, SET_RAW_CONFIG, SET_IMU_CONFIG, STREAM, GET_BATTERY = 0x04, 0x09, 0x0C, 0x0D, 0x03
EVERY_BIT = 0x3FFF


@contextlib.asynccontextmanager
async def linked(hub: HubProcess, preset: str, mtu: int = 247):
    config = PRESETS[preset]
    async with central(hub.transport) as device:
        found = await scan(device, {config.adv_name})
        yield await SensorLink.open(device, found[config.adv_name].address, config.chip, mtu=mtu)


async def subscribe(link: SensorLink, preset: str, bits: int) -> None:
    assert await link.command(SET_SUBSCRIPTION, struct.pack("<I", bits)) == (0, b"")
    if not PRESETS[preset].universal:
        assert await link.command(STREAM, b"\x01") == (0, b"")


async def stop_and_drain(hub: HubProcess, link: SensorLink, preset: str, sensor: int = 0) -> None:
    """Stops the stream and waits until all that the sensor made has arrived."""
    if PRESETS[preset].universal:
        assert await link.command(SET_SUBSCRIPTION, struct.pack("<I", 0)) == (0, b"")
    else:
        assert await link.command(STREAM, b"\x00") == (0, b"")
    await link.wait_for(lambda: (f := hub.link(sensor))["idle"] and len(link.data_notifications) >= f["sent_data"])


def stream_times(hub: HubProcess, sensor: int = 0) -> list[tuple[float, float]]:
    """(start, stop) of each stream, on the sensor's clock."""
    starts = [e["t"] for e in hub.events(sensor, "stream_start")]
    stops = [e["t"] for e in hub.events(sensor, "stream_stop")]
    return list(zip(starts, stops))


def indexes_by_type(packages: list[bytes]) -> dict[int, list[int]]:
    out: dict[int, list[int]] = {}
    for package in packages:
        out.setdefault(package[0] & 0x7F, []).append(int.from_bytes(package[1:3], "little"))
    return out


# The sensor's clock paced four times as fast: its minute of EEG crosses the link in a quarter of one,
# paced as ever, and every package of the minute is still checked.
MINUTE_SPEED = 4.0


# A minute of EEG at its rate: a hub starved among the parallel runs made less than a minute's worth.
@pytest.mark.long
@pytest.mark.quiet
def test_an_eeg_stream_runs_a_minute_without_a_skip_and_on_across_a_stop_and_a_start():
    with HubProcess([{"preset": "eeg8_universal_tav", "speed": MINUTE_SPEED}]) as hub:
        async def stream_for(link: SensorLink, seconds: float) -> None:
            """Streams until the sensor's clock has run `seconds`."""
            await subscribe(link, "eeg8_universal_tav", 0x08 | 0x10 | 0x20)
            started = hub.events(0, "stream_start")[-1]["t"]
            wall = seconds / MINUTE_SPEED
            await link.wait_for(lambda: time.monotonic() - started >= wall, timeout=wall + 30)
            await stop_and_drain(hub, link, "eeg8_universal_tav")

        async def body():
            async with linked(hub, "eeg8_universal_tav") as link:
                await stream_for(link, 60.0)
                first = len(link.data_notifications)
                await stream_for(link, 2.0)
                return link.data_notifications[:first], link.data_notifications[first:]

        parts = run_within(body(), 120.0)
        truth = hub.truth()
    packages = [packages_of("universal", part) for part in parts]
    by_type = indexes_by_type(packages[0] + packages[1])
    assert sorted(by_type) == [16, 17, 18]  # EEG, ECG, impedance
    for indexes in by_type.values():
        assert {(b - a) % 65536 for a, b in zip(indexes, indexes[1:])} == {1}
    assert len(indexes_by_type(packages[0])[16]) >= 60 * 50 - 2  # a minute of EEG, but for the event at each end
    assert [segment["stream"] for segment in truth] == [1, 2]
    for part, segment in zip(parts, truth):  # a decoder starts anew with each stream
        assert through_json(decode(segment["spec"], part)) == through_json(records_of([segment]))


def ppg_config(fs: int) -> bytes:
    return struct.pack("<BHBQHBH", 4, fs, 24, 0x3, 5, 1, 1)


# A preset, the bits, a configuration written first, and per data type its packages a
# second and the size of one package, as the preset's configuration says.
RATES = [
    ("eeg8_universal_tav", 0x08 | 0x10 | 0x20, None, {16: (50, 243), 17: (50, 33), 18: (10, 75)}),
    ("emg8_new_concat_tav", 0x02 | 0x04, None, {8: (500 / 15, 243), 7: (500 / 32, 7)}),
    ("emg8_old_plain_tav", 0x02 | 0x04, None, {8: (500 / 16, 130), 7: (500 / 32, 7)}),
    ("ecg_brth_plain_rfstar", 0x10 | 0x40, None, {17: (25, 33), 21: (5, 13)}),
    ("ppg_rfstar", 0x1000 | 0x40, (SET_RAW_CONFIG, ppg_config(50)), {24: (10, 33), 21: (5, 13)}),
    ("ppg_rfstar", 0x1000 | 0x40, (SET_RAW_CONFIG, ppg_config(100)), {24: (20, 33), 21: (5, 13)}),
    ("imu_qat6_rfstar", 0x80, (SET_IMU_CONFIG, struct.pack("<BHH", 6, 100, 1)), {19: (100, 3 + 24)}),
    ("imu_qat6_rfstar", 0x80, (SET_IMU_CONFIG, struct.pack("<BHH", 6, 100, 4)), {19: (25, 3 + 4 * 24)}),
    ("motion_plain_tav", 0x100 | 0x200 | 0x400 | 0x800 | 0x2000, None,
     {4: (40, 14), 5: (40, 18), 1: (40, 14), 2: (40, 14), 13: (40, 5)}),
]


@pytest.mark.quiet
@pytest.mark.parametrize("preset, bits, write, rates", RATES)
def test_each_subscription_bit_sends_its_types_at_its_configured_rate(preset, bits, write, rates):
    with HubProcess([{"preset": preset}]) as hub:
        async def body():
            async with linked(hub, preset) as link:
                if write is not None:
                    assert await link.command(*write) == (0, b"")
                await subscribe(link, preset, bits)
                started = hub.events(0, "stream_start")[-1]["t"]
                await link.wait_for(lambda: time.monotonic() - started >= 3.0, timeout=20.0)
                await stop_and_drain(hub, link, preset)
                return link.data_notifications, hub.link()["interval"]

        notifications, interval = run_within(body(), 40.0)
        (start, stop), = stream_times(hub)
    packages = packages_of(PRESETS[preset].stream, notifications)
    assert {package[0] & 0x7F for package in packages} == set(rates)
    for data_type, (rate, size) in rates.items():
        mine = [package for package in packages if package[0] & 0x7F == data_type]
        assert {len(package) for package in mine} == {size}
        # What the sensor's clock reached, give or take the event at each end.
        assert abs(len(mine) - rate * (stop - start)) <= rate * interval + 2, data_type


@pytest.mark.quiet
def test_no_connection_event_carries_more_than_the_link_allows():
    # Twenty times the EEG rate: more than the link carries, so every event is as full as it gets.
    with HubProcess([{"preset": "eeg8_universal_tav", "speed": 20.0}]) as hub:
        async def body():
            async with linked(hub, "eeg8_universal_tav") as link:
                await subscribe(link, "eeg8_universal_tav", 0x08)
                await link.wait_for(lambda: len(link.data_notifications) >= 500, timeout=20.0)
                figures = hub.link()
                await stop_and_drain(hub, link, "eeg8_universal_tav")
                return link.data_notifications, figures

        notifications, figures = run_within(body(), 40.0)
    assert (figures["phy"], figures["data_length"], figures["interval"]) == ("2M", 251, 0.025)
    # The first event carries what the sensor made since the stream began: less than an event's worth when the
    # stream began late in an interval, so its last notification may be short. Every later one is full.
    short = [index for index, notification in enumerate(notifications[:500]) if len(notification) != 244]
    assert short == [] or (len(short) == 1 and short[0] < figures["most_in_an_event"]), short
    # 2M, 251 octets: an exchange is the central's empty packet (44 us), 150 us, the sensor's
    # 262 octets (1048 us), 150 us; 17 of them fit the 24.85 ms an event may use.
    assert figures["most_in_an_event"] == 17
    assert figures["most_airtime"] <= 0.025 - 150e-6


@pytest.mark.parametrize("preset", ["eeg8_universal_tav", "ppg_rfstar"])  # a write request, a write command
def test_a_command_round_trip_takes_at_least_one_interval(preset):
    with HubProcess([{"preset": preset}]) as hub:
        async def body():
            async with linked(hub, preset) as link:
                await link.wait_for(lambda: hub.events(0, "parameters_answered"))
                loop = asyncio.get_running_loop()
                took = []
                for _ in range(10):
                    started = loop.time()
                    assert (await link.command(GET_BATTERY))[0] == 0
                    took.append(loop.time() - started)
                return took, hub.link()["interval"]

        took, interval = run_within(body(), 30.0)
    assert interval == 0.025  # what the sensor asked for, which bumble's central grants
    assert min(took) >= interval


@pytest.mark.quiet
@pytest.mark.parametrize("preset", ["eeg8_universal_tav", "imu_qat6_rfstar"])
def test_the_subscription_answer_leaves_within_two_intervals_ahead_of_the_data(preset):
    with HubProcess([{"preset": preset}]) as hub:
        async def body():
            async with linked(hub, preset) as link:
                await link.wait_for(lambda: hub.events(0, "parameters_answered"))
                link.clear()
                await subscribe(link, preset, EVERY_BIT)
                await link.wait_for(lambda: len(link.data_notifications) >= 10)
                return link, hub.events(), hub.link()["interval"]

        link, events, interval = run_within(body(), 30.0)
    # The answer travels ahead of the data: first in the data stream, or before it on the command characteristic.
    first = response_payloads(link.data_notifications[0] if PRESETS[preset].universal else bytes(link.cmd_bytes))[0]
    assert first[:3] == bytes((SET_SUBSCRIPTION | 0x80, 0, 0))
    heard = next(e for e in events if e["event"] == "command" and e["op"] == SET_SUBSCRIPTION)
    made = next(e for e in events if e["event"] == "response" and e["n"] > heard["n"])
    sent = next(e for e in events if e["event"] == "answer_sent" and e["n"] > heard["n"])
    # Due within two intervals of the write; carried no earlier, and later only when the hub woke late.
    assert made["due"] - heard["t"] <= 2 * interval and sent["at"] >= made["due"] - 1e-6


def test_a_supervision_loss_is_silent_for_the_time_out_then_ends_with_0x08():
    with HubProcess([{"preset": "eeg8_universal_tav"}]) as hub:
        async def body():
            async with linked(hub, "eeg8_universal_tav") as link:
                await link.wait_for(lambda: hub.events(0, "parameters_answered"))
                loop = asyncio.get_running_loop()
                ended = loop.create_future()
                link.peer.connection.on("disconnection", lambda reason: ended.done() or ended.set_result(
                    (time.monotonic(), reason)))
                await subscribe(link, "eeg8_universal_tav", 0x08)
                await link.wait_for(lambda: len(link.data_notifications) >= 20)
                assert hub.ask({"cmd": "fault", "action": "link_loss", "mode": "supervision"})["event"] == "fault"
                figures = hub.link()
                unheard = asyncio.ensure_future(link.command(GET_BATTERY))
                end_time, reason = await asyncio.wait_for(ended, figures["supervision_timeout"] + 5.0)
                unheard.cancel()
                return figures, end_time, reason, len(link.data_notifications)

        figures, end_time, reason, received = run_within(body(), 40.0)
        (silent,) = hub.events(0, "link_silent")
        (disconnected,) = hub.events(0, "disconnected")
        unheard = hub.events(0, "unheard")
    assert figures["supervision_timeout"] == 3.0 and reason == 0x08 and disconnected["reason"] == 0x08
    assert received == figures["sent_data"]  # nothing left the sensor after the loss
    assert [e["request"][:2] for e in unheard] == ["03"]  # nor reached it
    assert end_time - silent["t"] >= 3.0  # the central heard of the end only after the time-out


@pytest.mark.quiet
def test_a_thread_in_the_hub_never_stalls_while_streams_start_and_run():
    presets = list(PRESETS)
    with HubProcess([{"preset": name} for name in presets]) as hub:
        hub.ask({"cmd": "stalls"})  # starts the probe

        async def body():
            async with contextlib.AsyncExitStack() as stack:
                device = await stack.enter_async_context(central(hub.transport))
                names = {PRESETS[name].adv_name for name in presets}
                found = await scan(device, names)
                links = [await SensorLink.open(device, found[PRESETS[name].adv_name].address, PRESETS[name].chip)
                         for name in presets]
                for name, link in zip(presets, links):
                    await subscribe(link, name, EVERY_BIT)
                started = time.monotonic()
                await links[0].wait_for(lambda: time.monotonic() - started >= 3.0, timeout=20.0)
                return sum(len(link.data_notifications) for link in links)

        received = run_within(body(), 60.0)
        worst = hub.ask({"cmd": "stalls"})["worst"]
    assert received > 0
    # A stream generated while holding the GIL stalls the probe for seconds; a loaded machine only for tens of ms.
    assert worst < 1.0
