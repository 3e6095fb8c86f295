"""The fake bleak backend under bleak's real BleakScanner and BleakClient: scan records,
GATT, commands, streams against the generator's truth, the link's pacing and faults, the
link end and the knobs."""

from __future__ import annotations

import asyncio
import struct
import threading

import pytest
from bleak import BleakClient, BleakScanner
from bleak.exc import BleakError
from central_link import WAIT, CentralLink
from waiting import run_within

from sim import PRESETS, SimSensorCore, decode, records_of
from sim.fake_bleak import FakeAdapter, FakeBleakBackend, FakeBleakScanner
from sim.protocol import GATT


def core_of(preset: str, **changes) -> SimSensorCore:
    """A sensor without link timing, for tests of answers."""
    return SimSensorCore(PRESETS[preset].with_settings(fast=True, **changes))


class Link(CentralLink):
    """A bleak client on one simulated sensor."""

    def __init__(self, core: SimSensorCore, timeout: float = 1.0, **knobs) -> None:
        super().__init__()
        self.core = core
        self.gatt = GATT[core.config.chip]
        self.ended = []
        self.client = BleakClient("sim", disconnected_callback=self.ended.append, backend=FakeBleakBackend,
                                  sim=core, timeout=timeout, **knobs)

    async def open(self) -> Link:
        loop = asyncio.get_running_loop()
        await self.client.connect()
        self.hello = bytes(await self.client.read_gatt_char(self.gatt["cmd"]))
        # Callbacks from a foreign thread hop to the loop, as an application's must.
        await self.client.start_notify(self.gatt["cmd"], lambda _c, v: loop.call_soon_threadsafe(self._on_cmd, v))
        await self.client.start_notify(self.gatt["data"], lambda _c, v: loop.call_soon_threadsafe(self._on_data, v))
        return self

    async def _write(self, request: bytes) -> None:
        await self.client.write_gatt_char(self.gatt["cmd"], request, response=self.gatt["write_with_response"])


def test_scanner_reports_each_preset_as_a_platform_stack_does():
    cores = [core_of(name) for name in PRESETS]

    async def body():
        found = {}
        everyone = set(c.config.adv_name for c in cores)
        seen = asyncio.Event()

        def on_advertisement(device, advertisement):
            found[advertisement.local_name] = (device, advertisement)
            if everyone <= found.keys():
                seen.set()

        async with BleakScanner(on_advertisement, backend=FakeBleakScanner, sims=cores):
            await asyncio.wait_for(seen.wait(), WAIT)
        return found

    found = run_within(body())
    for core in cores:
        config = core.config
        gatt = GATT[config.chip]
        device, advertisement = found[config.adv_name]
        mac = bytes.fromhex(config.mac.replace(":", ""))
        assert device.address == f"{mac[0] | 0xC0:02X}:" + config.mac[3:]
        assert device.details is core
        assert advertisement.service_uuids == [f"0000{u:04x}-0000-1000-8000-00805f9b34fb" for u in gatt["uuids16"]]
        assert advertisement.service_data == {
            f"0000{gatt['service_data_uuid']:04x}-0000-1000-8000-00805f9b34fb": mac if config.chip == "TAV" else mac[::-1]}


def test_scanner_filters_by_service_and_skips_connected_sensors():
    tav, rfstar, busy = core_of("eeg8_universal_tav"), core_of("ppg_rfstar"), core_of("imu_qat6_rfstar")
    busy.port = object()  # connected elsewhere: not advertising

    async def body():
        scanner = BleakScanner(backend=FakeBleakScanner, sims=[tav, rfstar, busy],
                               service_uuids=["00001812-0000-1000-8000-00805F9B34FB"])
        backend = scanner._backend
        allowed, refused, offered = backend.is_allowed_uuid, [], asyncio.Event()

        def watched(uuids) -> bool:  # asked for every advertisement of an advertising sensor
            verdict = allowed(uuids)
            if not verdict:
                refused.append(uuids)
            offered.set()
            return verdict

        backend.is_allowed_uuid = watched
        async with scanner:
            while not (refused and any(d.name == "SimPPG" for d in scanner.discovered_devices)):
                offered.clear()
                await asyncio.wait_for(offered.wait(), 10.0)
        return {d.name for d in scanner.discovered_devices}

    assert run_within(body()) == {"SimPPG"}


@pytest.mark.parametrize("preset, subscription", [
    ("eeg8_universal_tav", 0x08 | 0x10),
    ("emg8_new_concat_tav", 0x02 | 0x04),
    ("emg8_old_plain_tav", 0x02),
    ("imu_qat6_rfstar", 0x80),
    ("ppg_rfstar", 0x1000 | 0x40),
    ("ecg_brth_plain_rfstar", 0x10 | 0x40),
    ("motion_plain_tav", 0x100 | 0x200 | 0x400 | 0x800 | 0x2000),
])
def test_a_scanned_sensor_answers_and_streams_its_truth(preset, subscription):
    core = SimSensorCore(PRESETS[preset])  # paced
    config = core.config

    async def body():
        device = await BleakScanner.find_device_by_name(config.adv_name, timeout=WAIT, backend=FakeBleakScanner,
                                                        sims=[core])
        link = Link(core)
        link.client = BleakClient(device, disconnected_callback=link.ended.append, backend=FakeBleakBackend)  # sensor from the scan
        await link.open()
        services = link.client.services
        assert {c.uuid for c in services.characteristics.values()} == {link.gatt["cmd"], link.gatt["data"]}
        battery = await link.command(0x03)
        assert await link.command(0x04, struct.pack("<I", subscription)) == (0, b"")
        assert await link.command(0x0D, b"\x01") == (0, b"")
        await link.wait_for(lambda: len(link.data_notifications) >= 20)
        assert await link.command(0x0D, b"\x00") == (0, b"")
        assert await link.command(0x04, b"\x00\x00\x00\x00") == (0, b"")
        await link.wait_for(lambda: core.idle and len(link.data_notifications) >= core.sent_data)
        await link.client.stop_notify(link.gatt["data"])
        await link.client.disconnect()
        return link, battery

    link, battery = run_within(body())
    mac = bytes.fromhex(config.mac.replace(":", ""))
    assert link.hello == b"\x5a\x50\x01" + bytes((config.universal,)) + mac
    assert battery == (0, bytes((config.battery,)))
    truth = core.take_truth()
    decoded = decode(truth[0]["spec"], link.data_notifications)
    assert decoded and decoded == records_of(truth)
    assert link.ended == [] and not link.client.is_connected  # a user end calls nothing
    assert [e["reason"] for e in core.events_of("disconnected")] == [0x13]  # the sensor sees the central end it


def test_the_link_is_paced_and_gets_the_sensors_parameters():
    core = SimSensorCore(PRESETS["ppg_rfstar"])

    async def body():
        link = await Link(core).open()
        loop = asyncio.get_running_loop()
        took = []
        for _ in range(3):
            started = loop.time()
            assert (await link.command(0x03))[0] == 0
            took.append(loop.time() - started)
        await link.client.disconnect()
        return took

    took = run_within(body())
    assert [e["accepted"] for e in core.events_of("parameters_answered")] == [True]
    last = core.events_of("connection_parameters")[-1]
    assert (last["interval"], last["supervision_timeout"]) == (0.025, 3.0)
    assert min(took) >= 0.025


def test_a_supervision_loss_is_silent_then_ends_the_link():
    core = SimSensorCore(PRESETS["eeg8_universal_tav"])

    async def body():
        link = await Link(core, timeout=5.0).open()
        assert (await link.command(0x03))[0] == 0
        assert core.events_of("parameters_answered")  # the supervision time-out is the sensor's 3 s
        loop = asyncio.get_running_loop()
        ended = asyncio.Event()
        link.client._backend._disconnected_callback = lambda: loop.call_soon_threadsafe(ended.set)
        lost = loop.time()
        core.link_loss(0x08, mode="supervision")
        with pytest.raises(BleakError, match="Not connected"):  # unheard: it fails when the link ends
            await link.client.write_gatt_char(link.gatt["cmd"], bytes((0x03, 0)), response=True)
        await asyncio.wait_for(ended.wait(), WAIT)
        return loop.time() - lost, link

    silent, link = run_within(body(), timeout=15.0)
    assert silent >= 3.0
    assert len(link.responses()) == 1  # the battery's, from before the loss
    assert [e["reason"] for e in core.events_of("disconnected")] == [0x08]


def test_an_unplugged_adapter_ends_its_links():
    adapter = FakeAdapter()
    cores = [core_of("ppg_rfstar"), core_of("eeg8_universal_tav")]

    async def body():
        links = [await Link(core, sim_adapter=adapter).open() for core in cores]
        adapter.unplug()
        assert not any(link.client.is_connected for link in links)
        again = await Link(cores[0], sim_adapter=adapter).open()  # plugged in again
        await again.client.disconnect()
        return links

    links = run_within(body())
    assert all(len(link.ended) == 1 for link in links)
    for core in cores:
        assert [e["reason"] for e in core.events_of("disconnected")][:1] == [0x08]
        assert [e["action"] for e in core.events_of("fault")] == ["dongle_unplug"]


@pytest.mark.parametrize("foreign_thread", [False, True])
def test_an_unsolicited_end_calls_back_once(foreign_thread):
    core = core_of("ppg_rfstar", faults=[{"action": "disconnect_on", "op": "GET_BATTERY"}])
    threads = []

    async def body():
        link = await Link(core, foreign_thread=foreign_thread).open()
        loop = asyncio.get_running_loop()
        ended = asyncio.Event()
        link.client._backend._disconnected_callback = lambda: (threads.append(threading.current_thread()),
                                                               loop.call_soon_threadsafe(ended.set))
        await link.client.write_gatt_char(link.gatt["cmd"], bytes((0x03, 0)), response=False)
        await asyncio.wait_for(ended.wait(), WAIT)
        await link.client.disconnect()  # afterwards: no second call
        with pytest.raises(BleakError, match="Not connected"):
            await link.client.read_gatt_char(link.gatt["cmd"])
        return link

    link = run_within(body())
    assert len(threads) == 1 and (threads[0] is not threading.main_thread()) == foreign_thread
    assert [e["reason"] for e in core.events_of("disconnected")] == [0x13]
    assert core.advertising


def test_knobs_shape_the_link():
    async def body():
        small = await Link(core_of("imu_qat6_rfstar"), mtu=23).open()
        assert small.client.mtu_size == 23
        status, data = await small.command(0x0B)  # a response longer than one notification
        assert status == 0 and len(data) == 21
        await small.client.disconnect()

        dropping = await Link(core_of("eeg8_universal_tav"), drop_first=1).open()
        await dropping.client.write_gatt_char(dropping.gatt["cmd"], bytes((0x03, 0x40)), response=True)
        assert await dropping.command(0x03) == (0, b"\x57")
        assert [p[:2] for p in dropping.responses()] == [b"\x83\x00"]  # the first answer never arrived
        await dropping.client.disconnect()

        failing = await Link(core_of("ppg_rfstar"), fail_writes=True).open()
        with pytest.raises(BleakError, match="write failed"):
            await failing.command(0x03)
        await failing.client.disconnect()

        now = [0.0]  # the sensor's clock, moved by hand: data falls due between two pumps
        early = Link(SimSensorCore(PRESETS["eeg8_universal_tav"], clock=lambda: now[0]), notify_early=True)
        await early.client.connect()
        await early.client.write_gatt_char(early.gatt["cmd"], bytes((0x04, 0, 0x08, 0, 0, 0)), response=True)
        now[0] += 0.5
        returned = []
        before_return = []
        await early.client.start_notify(early.gatt["data"], lambda _c, _v: before_return.append(not returned))
        returned.append(True)
        assert before_return and all(before_return)
        await early.client.disconnect()

        bare = Link(core_of("ppg_rfstar"), no_data_characteristic=True)
        await bare.client.connect()
        assert bare.client.services.get_characteristic(bare.gatt["data"]) is None
        await bare.client.disconnect()

        hanging = Link(core_of("ppg_rfstar"), hang="connect", timeout=0.1)
        with pytest.raises(TimeoutError, match="timed out after 0.1 s"):
            await hanging.client.connect()
        assert not hanging.client.is_connected

        slow = await Link(core_of("ppg_rfstar"), hang="disconnect", timeout=0.1).open()
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(slow.client.disconnect(), 0.05)
        assert slow.client.is_connected
        await slow.client.disconnect()
        assert not slow.client.is_connected

    run_within(body())


@pytest.mark.parametrize("preset, response, refused", [
    ("eeg8_universal_tav", False, None),  # TAV takes write requests only: a write command is ignored
    ("ppg_rfstar", True, r"ATT error 0x03 \(WRITE_NOT_PERMITTED\)"),  # RFSTAR takes write commands only
])
def test_writes_follow_the_characteristic_properties(preset, response, refused):
    core = core_of(preset)

    async def body():
        link = await Link(core).open()
        write = link.client.write_gatt_char(link.gatt["cmd"], bytes((0x03, 0)), response=response)
        if refused:
            with pytest.raises(BleakError, match=refused):
                await write
        else:
            await write
        with pytest.raises(BleakError, match="over ATT_MTU"):
            await link.client.write_gatt_char(link.gatt["cmd"], bytes(300), response=not response)
        await link.client.disconnect()

    run_within(body())
    assert core.events_of("command") == [] and core.events_of("refused_write")


@pytest.mark.parametrize("preset, raises", [("eeg8_universal_tav", True), ("ppg_rfstar", False)])
def test_att_error_fails_only_a_write_with_response(preset, raises):
    core = core_of(preset, faults=[{"action": "att_error", "count": 1}])

    async def body():
        link = await Link(core).open()
        write = link.client.write_gatt_char(link.gatt["cmd"], bytes((0x03, 0)),
                                            response=link.gatt["write_with_response"])
        if raises:
            with pytest.raises(BleakError, match=r"ATT error 0x0E \(UNLIKELY_ERROR\)"):
                await write
        else:  # a command without response cannot report it
            await write
        await link.client.disconnect()

    run_within(body())
    assert [e["action"] for e in core.events_of("fault")] == ["att_error"]


def test_connect_waits_for_advertising_and_times_out():
    core = core_of("ppg_rfstar")
    core.advertising_off_until = core.clock() + 60

    async def body():
        with pytest.raises(TimeoutError, match="not found within"):
            await Link(core, timeout=0.3).open()

    run_within(body())
