"""The link faults of the simulated sensor over a real host stack: a plain bumble central
sees each one as it would see it from a real sensor, and the sensor recovers."""

from __future__ import annotations

import asyncio
import json
import struct
import threading

import pytest
from bumble.device import Device
from bumble.hci import Address
from bumble.transport import open_transport
from bumble_central import SensorLink, central, scan
from waiting import run_within

from sim import PRESETS, SimHub, decode, records_of
from sim.__main__ import handle

WAIT = 3.0


@pytest.fixture
def hub():
    configs = [PRESETS[name] for name in ("eeg8_universal_tav", "ppg_rfstar")]
    hub = SimHub(configs).start_in_thread()
    yield hub
    hub.close()
    assert not [t for t in threading.enumerate() if t.name == "SimHub"]


async def disconnection_of(link: SensorLink) -> asyncio.Future:
    ended = asyncio.get_running_loop().create_future()
    link.peer.connection.on("disconnection", lambda reason: ended.done() or ended.set_result(reason))
    return ended


@pytest.mark.parametrize("reason", [0x08, 0x13])
def test_a_lost_link_reaches_the_central_and_the_sensor_advertises_again(hub, reason):
    core = hub.cores[1]

    async def body():
        async with central(hub.transport) as device:
            found = await scan(device, {"SimPPG"})
            link = await SensorLink.open(device, found["SimPPG"].address, "RFSTAR")
            ended = await disconnection_of(link)
            hub.call(lambda: core.link_loss(reason))
            seen = await asyncio.wait_for(ended, WAIT)
            await scan(device, {"SimPPG"}, timeout=1.0)
            return seen

    assert run_within(body()) == reason
    assert [e["reason"] for e in core.events_of("disconnected")] == [reason]
    assert [e["action"] for e in core.events_of("fault")] == ["link_loss"]


@pytest.mark.parametrize("connected", [False, True])
def test_advertising_off_hides_the_sensor_for_its_time(hub, connected):
    core = hub.cores[1]

    async def body():
        async with central(hub.transport) as device:
            found = await scan(device, {"SimPPG"})
            loop = asyncio.get_running_loop()
            started = loop.time()
            if connected:  # the link's end honours what is left of the time
                link = await SensorLink.open(device, found["SimPPG"].address, "RFSTAR")
                ended = await disconnection_of(link)
                started = loop.time()
                hub.call(lambda: (core.advertising_off(0.8), core.link_loss(0x13)))
                await asyncio.wait_for(ended, WAIT)
            else:
                hub.call(lambda: core.advertising_off(0.8))
            with pytest.raises(TimeoutError):
                await scan(device, {"SimPPG"}, timeout=0.4)
            await scan(device, {"SimPPG"}, timeout=2.0)
            return loop.time() - started

    assert 0.7 <= run_within(body()) < 2.0


async def streamed(hub: SimHub, core, link: SensorLink, notifications: int) -> list[bytes]:
    """Streams EEG until `notifications` arrived, then stops and waits for the rest."""
    await link.wait_for(lambda: len(link.data_notifications) >= notifications)
    assert await link.command(0x04, struct.pack("<I", 0)) == (0, b"")
    sent = lambda: hub.call(lambda: (core.idle, core.sent_data))
    await link.wait_for(lambda: sent()[0] and len(link.data_notifications) >= sent()[1])
    return link.data_notifications


def test_a_buffering_stall_delays_but_loses_nothing(hub):
    core = hub.cores[0]

    async def body():
        async with central(hub.transport) as device:
            found = await scan(device, {"SimEEG8"})
            link = await SensorLink.open(device, found["SimEEG8"].address, "TAV")
            hub.call(lambda: core.stall(0.5, "buffer"))
            assert await link.command(0x04, struct.pack("<I", 0x08)) == (0, b"")  # answered during the stall
            assert len(link.data_notifications) == 1
            return await streamed(hub, core, link, 40)

    received = run_within(body())
    truth = hub.call(core.take_truth)
    assert decode(truth[0]["spec"], received) == records_of(truth)


def test_a_dropping_stall_mid_stream_shows_as_lost_packages(hub):
    core = hub.cores[0]

    async def body():
        async with central(hub.transport) as device:
            found = await scan(device, {"SimEEG8"})
            link = await SensorLink.open(device, found["SimEEG8"].address, "TAV")
            await link.command(0x04, struct.pack("<I", 0x08))
            await link.wait_for(lambda: len(link.data_notifications) >= 5)
            hub.call(lambda: core.stall(0.3, "drop"))
            return await streamed(hub, core, link, 40)

    received = run_within(body())
    truth = hub.call(core.take_truth)
    decoded = decode(truth[0]["spec"], received)
    assert hub.call(lambda: core.events_of("stall_dropped"))
    assert sum(record[6] for record in decoded) > 0  # lost package counts
    assert sum(record[6] for record in records_of(truth)) == 0


def test_an_unplugged_dongle_ends_its_transport_and_links(hub):
    core = hub.cores[1]

    async def body():
        async with await open_transport(hub.transport) as hci:
            device = Device.with_hci("central", Address("C0:00:00:00:00:02"), hci.source, hci.sink)
            await device.power_on()
            found = await scan(device, {"SimPPG"})
            await SensorLink.open(device, found["SimPPG"].address, "RFSTAR")
            hub.call(hub.dongle_unplug)
            await asyncio.wait_for(hci.source.terminated, WAIT)
        async with central(hub.transport) as device:  # plugged in again
            await scan(device, {"SimPPG"}, timeout=1.0)

    run_within(body())
    assert [e["reason"] for e in core.events_of("disconnected")] == [0x08]
    assert [e["action"] for e in core.events_of("fault")] == ["dongle_unplug"]


@pytest.mark.parametrize("line, event, effect", [
    ('{"cmd": "fault", "sensor": 1, "action": "advertising_off", "seconds": 5}', "fault",
     lambda hub: not hub.cores[1].advertising and hub.cores[0].advertising),
    ('{"cmd": "fault", "action": "stall", "seconds": 5, "mode": "drop"}', "fault",
     lambda hub: hub.cores[0].stall_mode == "drop"),
    ('{"cmd": "dongle_unplug"}', "fault", lambda hub: hub.cores[1].events_of("fault")),
    ('{"cmd": "fault", "action": "link_loss", "reason": 22}', "error", lambda hub: not hub.cores[0].events_of("fault")),
    ('{"cmd": "fault", "action": "link_loss", "mode": "supervision"}', "fault",
     lambda hub: hub.cores[0].events_of("fault")[0]["mode"] == "supervision"),
    ('{"cmd": "link", "sensor": 1}', "link", lambda hub: True),
    ('{"cmd": "truth"}', "truth", lambda hub: True),
    ('{"cmd": "fault", "sensor": 7, "action": "stall", "seconds": 1}', "error", lambda hub: True),
    ('not json', "error", lambda hub: True),
])
def test_subprocess_control_lines_fire_link_faults(capsys, line, event, effect):
    hub = SimHub([PRESETS["eeg8_universal_tav"], PRESETS["ppg_rfstar"]])  # not started: only its cores
    handle(hub, line)
    assert json.loads(capsys.readouterr().out)["event"] == event
    assert effect(hub)
