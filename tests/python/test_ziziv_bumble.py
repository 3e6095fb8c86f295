"""The host-mode adapter under the real bleak frontend, over bumble's TCP transport to
the simulated-sensor hub (one virtual dongle per TCP client)."""

from __future__ import annotations

import asyncio
import struct
import subprocess
import sys
import threading

import pytest
from bleak import BleakClient, BleakScanner
from bumble_central import response_payloads
from central_link import WAIT, CentralLink
from gavrin_support import uncorrected  # noqa: F401

import sensor.gavrin as gavrin
from sensor.ziziv_bumble import BumbleTransportCfg, TransportInUseError, TransportScheme, transports
from sensor.ziziv_bumble.client import ZizivClientBumble
from sensor.ziziv_bumble.scanner import ZizivScannerBumble
from sim import PRESETS, SimHub, decode, records_of
from sim.protocol import GATT, Op
from waiting import bound

SENSORS = ["eeg8_universal_tav", "imu_qat6_rfstar"]
# A test body of scans, connects and exchanges, each bounded on its own: seconds, unless the machine is loaded.
BODY_WAIT = bound(60.0)
UNKNOWN_PEER = "C1:22:33:44:55:66"


def uuid16(value: int) -> str:
    return f"{value:08x}-0000-1000-8000-00805f9b34fb"


@pytest.fixture
def hub():
    hub = SimHub([PRESETS[name].with_settings(fast=True) for name in SENSORS]).start_in_thread()
    yield hub
    hub.close()


@pytest.fixture
def cfg(hub):
    yield BumbleTransportCfg(TransportScheme.TCP_CLIENT, f"{hub.host}:{hub.port}")
    for transport in list(transports.values()):  # whatever a failed test left open
        asyncio.run(transport.close())
    transports.clear()


def run(coroutine, timeout: float = BODY_WAIT):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


async def scan(cfg, names: set[str]) -> dict:
    """(device, advertisement) by local name until every name was seen."""
    found: dict = {}
    seen_all = asyncio.Event()

    def on_advertisement(device, advertisement) -> None:
        if advertisement.local_name in names:
            found[advertisement.local_name] = (device, advertisement)
            if names <= found.keys():
                seen_all.set()

    scanner = BleakScanner(on_advertisement, backend=ZizivScannerBumble, cfg=cfg, host_mode=True)
    await scanner.start()
    try:
        await asyncio.wait_for(seen_all.wait(), 3.0)
    finally:
        await scanner.stop()
    return found


def test_scan_records_carry_uuids_service_data_and_names(cfg):
    found = run(scan(cfg, {PRESETS[name].adv_name for name in SENSORS}))
    for name in SENSORS:
        config = PRESETS[name]
        gatt = GATT[config.chip]
        device, advertisement = found[config.adv_name]
        mac = bytes.fromhex(config.mac.replace(":", ""))
        assert advertisement.service_uuids == [uuid16(u) for u in gatt["uuids16"]]
        assert device.name == config.adv_name
        # The address is the host stack's random static address, without a type suffix.
        assert device.address == f"{mac[0] | 0xC0:02X}:" + config.mac[3:]
        # The MAC comes from the sensor service's data, else from the HID service's, reversed.
        data = advertisement.service_data
        assert list(data) == [uuid16(gatt["service_data_uuid"])]
        derived = data[uuid16(0xFFD0)] if uuid16(0xFFD0) in data else data[uuid16(0x1812)][::-1]
        assert derived == mac
    assert not transports  # the scanner's stop closed its transport


def test_scanner_filters_by_service_uuid(cfg):
    eeg, imu = (PRESETS[name].adv_name for name in SENSORS)

    async def body():
        seen, heard = set(), set()  # names passed to the callback; names of every advertisement received
        received = asyncio.Event()
        scanner = BleakScanner(lambda d, a: seen.add(a.local_name), [uuid16(0x1812)],
                               backend=ZizivScannerBumble, cfg=cfg)
        backend = scanner._backend
        receive = backend._on_advertisement

        def every_advertisement(adv) -> None:
            receive(adv)  # the filter runs in here
            heard.add(backend._names.get(adv.address.to_string(False)))
            received.set()

        backend._on_advertisement = every_advertisement
        await scanner.start()
        try:
            while not (eeg in heard and imu in seen):
                received.clear()
                await asyncio.wait_for(received.wait(), WAIT)
        finally:
            await scanner.stop()
        return seen

    assert run(body()) == {imu}


@pytest.mark.parametrize("name", SENSORS)
def test_connect_read_write_notify_and_mtu(cfg, name):
    config = PRESETS[name]
    gatt = GATT[config.chip]

    async def body():
        device, _ = (await scan(cfg, {config.adv_name}))[config.adv_name]
        notified = bytearray()
        arrived = asyncio.Event()

        def on_notification(_characteristic, data: bytearray) -> None:
            assert isinstance(data, bytearray)
            notified.extend(data)
            arrived.set()

        async with BleakClient(device, backend=ZizivClientBumble, cfg=cfg, host_mode=True, timeout=3.0) as client:
            assert client.is_connected
            assert client.mtu_size == 23  # no exchange of its own
            hello = await client.read_gatt_char(gatt["cmd"])
            await client.start_notify(gatt["cmd"], on_notification)
            await client.start_notify(gatt["data"], on_notification)
            await client.write_gatt_char(gatt["cmd"], bytes((Op.GET_BATTERY, 7)),
                                         response=gatt["write_with_response"])
            while not any(p[:2] == bytes((Op.GET_BATTERY | 0x80, 7)) for p in response_payloads(bytes(notified))):
                arrived.clear()
                await asyncio.wait_for(arrived.wait(), 3.0)
            await client._backend._peer.request_mtu(247)
            mtu = client.mtu_size
        return hello, response_payloads(bytes(notified)), mtu, client.is_connected

    hello, responses, mtu, connected_after = run(body())
    assert hello[:3] == b"\x5a\x50\x01"
    assert hello[4:] == bytes.fromhex(config.mac.replace(":", ""))
    assert bytes((Op.GET_BATTERY | 0x80, 7, 0, config.battery)) in responses
    assert mtu == config.mtu
    assert not connected_after
    assert not transports


def drop_from_peer(hub, index):
    hub.call(lambda: hub.cores[index].link_loss(0x13))


def drop_transport(hub, _index):
    hub.call(lambda: [dongle.transport.abort() for dongle in list(hub.dongles)])


@pytest.mark.parametrize("end_link", [drop_from_peer, drop_transport], ids=["peer", "transport"])
def test_an_unsolicited_end_fires_the_callback_once(hub, cfg, end_link):
    config = PRESETS[SENSORS[0]]

    async def body():
        device, _ = (await scan(cfg, {config.adv_name}))[config.adv_name]
        calls = []
        ended = asyncio.Event()

        def on_disconnect(client) -> None:
            calls.append(client)
            ended.set()

        client = BleakClient(device, on_disconnect, backend=ZizivClientBumble, cfg=cfg, timeout=3.0)
        await client.connect()
        await asyncio.to_thread(end_link, hub, 0)
        await asyncio.wait_for(ended.wait(), WAIT)
        assert not client.is_connected
        await client.disconnect()  # a user end after the link loss calls nothing more
        await link_ended_on_both_sides(cfg, config)
        return calls

    assert len(run(body())) == 1


async def link_ended_on_both_sides(cfg, config) -> None:
    """Until the sensor advertises again: whatever the link's end and the transport's close were to
    deliver on this loop has run by then."""
    await scan(cfg, {config.adv_name})


def test_a_user_disconnect_fires_nothing(cfg):
    config = PRESETS[SENSORS[0]]

    async def body():
        device, _ = (await scan(cfg, {config.adv_name}))[config.adv_name]
        calls = []
        client = BleakClient(device, lambda c: calls.append(c), backend=ZizivClientBumble, cfg=cfg, timeout=3.0)
        await client.connect()
        await client.disconnect()
        await link_ended_on_both_sides(cfg, config)
        return calls

    assert run(body()) == []


def test_connect_time_out_is_bounded_and_closes_the_transport(cfg):
    async def body():
        client = BleakClient(UNKNOWN_PEER, backend=ZizivClientBumble, cfg=cfg, timeout=0.5)
        with pytest.raises(TimeoutError, match="timed out after 0.5 s"):  # its own deadline, not the caller's
            await client.connect()

    run(body())
    assert not transports


@pytest.fixture
def transports_kept_open(uncorrected):
    """Scanner stop and client teardown leave the transport open, as host mode runs them."""
    gavrin._patch_bumble_transport_reuse()


def test_scan_connect_scan_reuses_the_transport(hub, cfg, transports_kept_open):
    config = PRESETS[SENSORS[0]]

    async def body():
        device, _ = (await scan(cfg, {config.adv_name}))[config.adv_name]
        first = transports[cfg.moniker]
        async with BleakClient(device, backend=ZizivClientBumble, cfg=cfg, timeout=3.0) as client:
            await client.read_gatt_char(GATT[config.chip]["cmd"])
        await scan(cfg, {config.adv_name})
        again = transports[cfg.moniker]
        await again.close()
        return first, again

    first, again = run(body())
    assert first is again
    assert len(hub.dongles) <= 1  # never a second dongle
    assert not transports


def test_transports_close_from_another_loop(cfg):
    opened = threading.Event()
    finish = threading.Event()

    async def owner():
        await scan_start_and_keep(cfg)
        opened.set()
        await asyncio.to_thread(finish.wait, 60.0)  # the loop runs on meanwhile, free to close its transport

    async def scan_start_and_keep(cfg):
        scanner = ZizivScannerBumble(None, None, cfg=cfg)
        await scanner._acquire_transport()

    thread = threading.Thread(target=lambda: asyncio.run(owner()), name="owner-loop")
    thread.start()
    try:
        assert opened.wait(5.0)

        async def close_all():
            for transport in list(transports.values()):
                await transport.close()  # on the owner's loop; a time-out there raises

        run(close_all())
        assert not transports
    finally:
        finish.set()
        thread.join(5.0)


# ---------------------------------------------------------------- users sharing one transport

SUBSCRIPTIONS = {"eeg": 0x08 | 0x10, "imu_quat": 0x80}  # by sensor shape


@pytest.fixture(params=["closed_by_last_user", "kept_open"])
def transport_policy(request):
    """How users let go of a transport: the adapter's own way, or host mode's."""
    if request.param == "kept_open":
        request.getfixturevalue("transports_kept_open")
    return request.param


class HostLink(CentralLink):
    """A host-mode bleak client on one simulated sensor of the hub."""

    def __init__(self, hub, cfg, device, index: int, timeout: float = 3.0) -> None:
        super().__init__()
        self.hub = hub
        self.core = hub.cores[index]
        self.gatt = GATT[self.core.config.chip]
        self.ended = []
        self.client = BleakClient(device, self._on_end, backend=ZizivClientBumble, cfg=cfg, timeout=timeout)

    def _on_end(self, client) -> None:
        self.ended.append(client)
        self.arrived.set()

    async def open(self) -> HostLink:
        await self.client.connect()
        await self.client._backend._peer.request_mtu(247)  # room for whole stream packages
        await self.client.start_notify(self.gatt["cmd"], lambda _c, value: self._on_cmd(value))
        await self.client.start_notify(self.gatt["data"], lambda _c, value: self._on_data(value))
        return self

    async def _write(self, request: bytes) -> None:
        await self.client.write_gatt_char(self.gatt["cmd"], request, response=self.gatt["write_with_response"])

    async def start_stream(self) -> None:
        self.data_notifications.clear()
        subscription = SUBSCRIPTIONS[self.core.config.shape]
        assert await self.command(Op.SET_SUBSCRIPTION, struct.pack("<I", subscription)) == (0, b"")
        assert await self.command(Op.STREAM, b"\x01") == (0, b"")

    async def whole_stream(self, notifications: int = 60) -> bool:
        """Streams until `notifications` arrived, stops, waits for the rest, and tells whether
        every sample the sensor sent arrived, in order."""
        await self.wait_for(lambda: len(self.data_notifications) >= notifications, 4 * WAIT)
        assert await self.command(Op.STREAM, b"\x00") == (0, b"")
        assert await self.command(Op.SET_SUBSCRIPTION, struct.pack("<I", 0)) == (0, b"")
        sent = lambda: self.hub.call(lambda: (self.core.idle, self.core.sent_data))  # noqa: E731
        await self.wait_for(lambda: (state := sent())[0] and len(self.data_notifications) >= state[1], 4 * WAIT)
        truth = await asyncio.to_thread(self.hub.call, self.core.take_truth)
        return bool(truth) and decode(truth[-1]["spec"], self.data_notifications) == records_of(truth)

    async def batteries(self, count: int) -> list:
        return [await self.command(Op.GET_BATTERY) for _ in range(count)]


async def sensors(hub, cfg) -> list:
    """The BLE devices of the hub's sensors, in the hub's order, from one scan."""
    names = [core.config.adv_name for core in hub.cores]
    found = await scan(cfg, set(names))
    return [found[name][0] for name in names]


def expected_battery(link: HostLink) -> tuple[int, bytes]:
    return 0, bytes((link.core.config.battery,))


def test_two_clients_on_one_transport_run_commands_and_streams(hub, cfg, transport_policy):
    async def body():
        devices = await sensors(hub, cfg)
        links = [HostLink(hub, cfg, device, index) for index, device in enumerate(devices)]
        await asyncio.gather(*(link.open() for link in links))  # both connects at once
        held = transports[cfg.moniker]
        assert [link.client._backend._transport for link in links] == [held, held]
        await asyncio.gather(*(link.start_stream() for link in links))
        results = await asyncio.gather(*(link.batteries(25) for link in links),
                                       *(link.whole_stream() for link in links))
        for link in links:
            await link.client.disconnect()
        return links, results, held

    links, results, held = run(body())
    for link, batteries in zip(links, results):
        assert batteries == [expected_battery(link)] * 25
    assert results[len(links):] == [True] * len(links)
    assert [link.ended for link in links] == [[], []]
    assert transports.get(cfg.moniker) is (held if transport_policy == "kept_open" else None)


def test_a_scan_beside_a_connected_client_leaves_its_link_streaming(hub, cfg, transport_policy):
    async def body():
        devices = await sensors(hub, cfg)
        link = await HostLink(hub, cfg, devices[0], 0).open()
        held = transports[cfg.moniker]
        await link.start_stream()
        found = await scan(cfg, {hub.cores[1].config.adv_name})  # on the same transport, stopped again
        streamed = await link.whole_stream()
        batteries = await link.batteries(3)
        still_held = transports.get(cfg.moniker)
        connected = link.client.is_connected
        await link.client.disconnect()
        return link, found, streamed, batteries, held, still_held, connected

    link, found, streamed, batteries, held, still_held, connected = run(body())
    assert list(found) == [hub.cores[1].config.adv_name]
    assert streamed and connected and link.ended == []
    assert batteries == [expected_battery(link)] * 3
    assert still_held is held  # the scanner's stop left the client's transport open


def drop_both(hub, _index):
    hub.call(hub.dongle_unplug)


# name: (how the first link ends, whether the second survives, callbacks of the first)
ENDINGS = {
    "user_disconnect": (None, True, 0),
    "peer_ends": (drop_from_peer, True, 1),
    "transport_lost": (drop_both, False, 1),
}


@pytest.mark.parametrize("ending", ENDINGS)
def test_one_client_ending_leaves_the_other_working(hub, cfg, transport_policy, ending):
    end_link, survives, callbacks = ENDINGS[ending]

    async def body():
        first, second = [HostLink(hub, cfg, device, index) for index, device in enumerate(await sensors(hub, cfg))]
        await first.open()
        await second.open()
        if end_link is None:
            await first.client.disconnect()
        else:
            await asyncio.to_thread(end_link, hub, 0)
            await first.wait_for(lambda: len(first.ended) == callbacks)
            await first.client.disconnect()
        open_between = cfg.moniker in transports
        batteries = None
        if survives:
            batteries = await second.batteries(3)
            await second.start_stream()
            assert await second.whole_stream()
        else:
            await second.wait_for(lambda: second.ended)
        await second.client.disconnect()
        return first, second, batteries, open_between

    first, second, batteries, open_between = run(body())
    assert len(first.ended) == callbacks
    assert len(second.ended) == (0 if survives else 1)
    if survives:
        assert batteries == [expected_battery(second)] * 3
        assert open_between  # the second client still held it
    assert (cfg.moniker in transports) is (transport_policy == "kept_open")


async def second_scan(cfg, _device) -> None:
    scanner = BleakScanner(lambda d, a: None, backend=ZizivScannerBumble, cfg=cfg)
    await scanner.start()


async def second_client(cfg, device) -> None:
    await BleakClient(device, backend=ZizivClientBumble, cfg=cfg, timeout=3.0).connect()


def on_another_loop(use):
    async def elsewhere(cfg, device):
        await asyncio.to_thread(asyncio.run, use(cfg, device))
    return elsewhere


# name: (the refused use, given the transport and the first client's sensor; its error's text)
REFUSALS = {
    "scan_beside_a_scan": (second_scan, "a scan already runs on transport"),
    "client_to_a_linked_sensor": (second_client, "is already connected through transport"),
    "scan_on_another_loop": (on_another_loop(second_scan), "is in use on another event loop"),
    "client_on_another_loop": (on_another_loop(second_client), "is in use on another event loop"),
}


@pytest.mark.parametrize("refused", REFUSALS)
def test_uses_that_would_break_the_holders_are_refused(hub, cfg, transport_policy, refused):
    use, text = REFUSALS[refused]
    scanned_name = hub.cores[1].config.adv_name

    async def body():
        devices = await sensors(hub, cfg)
        link = await HostLink(hub, cfg, devices[0], 0).open()
        seen = asyncio.Event()
        scanner = BleakScanner(lambda d, a: a.local_name == scanned_name and seen.set(),
                               backend=ZizivScannerBumble, cfg=cfg)
        await scanner.start()
        with pytest.raises(TransportInUseError, match=text):
            await use(cfg, devices[0])
        seen.clear()
        await asyncio.wait_for(seen.wait(), WAIT)  # the first scan goes on
        await scanner.stop()
        batteries = await link.batteries(3)
        await link.client.disconnect()
        return link, batteries

    link, batteries = run(body())
    assert batteries == [expected_battery(link)] * 3
    assert link.ended == []


@pytest.fixture
def scan_enable_sent(monkeypatch):
    """Two events, set when a host-stack device sends its controller the command that starts scanning (True) or
    stops it (False): while its answer is awaited, a cancellation lands in the middle of the start or the stop."""
    from bumble import device, hci
    sent = {True: asyncio.Event(), False: asyncio.Event()}
    send = device.Device.send_sync_command

    async def watched(self, command, *args, **kwargs):
        if isinstance(command, hci.HCI_LE_Set_Scan_Enable_Command):
            sent[bool(command.le_scan_enable)].set()
        elif isinstance(command, hci.HCI_LE_Set_Extended_Scan_Enable_Command):
            sent[bool(command.enable)].set()
        return await send(self, command, *args, **kwargs)

    monkeypatch.setattr(device.Device, "send_sync_command", watched)
    return sent


async def cancelled_start(scanner, sent) -> asyncio.Task:
    starting = asyncio.ensure_future(scanner.start())
    await sent[True].wait()
    return starting


async def cancelled_stop(scanner, sent) -> asyncio.Task:
    await scanner.start()
    stopping = asyncio.ensure_future(scanner.stop())
    await sent[False].wait()
    return stopping


@pytest.mark.parametrize("step", [cancelled_start, cancelled_stop], ids=["start", "stop"])
def test_a_scan_cancelled_while_the_controller_starts_or_stops_leaves_the_transport_to_the_next_scan(
        hub, cfg, transport_policy, scan_enable_sent, step):
    name = hub.cores[0].config.adv_name

    async def body():
        scanner = BleakScanner(lambda d, a: None, backend=ZizivScannerBumble, cfg=cfg)
        given_up = await step(scanner, scan_enable_sent)
        given_up.cancel()
        with pytest.raises(asyncio.CancelledError):
            await given_up
        scanning = await asyncio.to_thread(hub.call, hub.scanning)
        return scanning, await scan(cfg, {name})  # refused as "a scan already runs" when the stop skipped its part

    scanning, found = run(body())
    assert scanning == 0  # the controller was told to stop, and did
    assert list(found) == [name]


def test_a_transport_nobody_holds_moves_to_a_new_loop(hub, cfg, transports_kept_open):
    devices = run(sensors(hub, cfg))
    left = transports[cfg.moniker]  # kept open, held by nobody, its loop gone

    async def body():
        link = await HostLink(hub, cfg, devices[0], 0).open()
        batteries = await link.batteries(1)
        await link.client.disconnect()
        return link, batteries

    link, batteries = run(body())
    assert batteries == [expected_battery(link)]
    assert left.closed and transports[cfg.moniker] is not left


async def time_out(client) -> None:
    await client.connect()


async def cancel_early(client) -> None:
    await asyncio.wait_for(client.connect(), 0.2)


@pytest.mark.parametrize("give_up", [time_out, cancel_early], ids=["time_out", "cancelled"])
def test_a_given_up_connect_leaves_the_transport_to_the_others(hub, cfg, transport_policy, give_up):
    async def body():
        devices = await sensors(hub, cfg)
        link = await HostLink(hub, cfg, devices[0], 0).open()
        stray = BleakClient(UNKNOWN_PEER, backend=ZizivClientBumble, cfg=cfg, timeout=0.5)
        with pytest.raises(TimeoutError):
            await give_up(stray)
        batteries = await link.batteries(3)
        other = await HostLink(hub, cfg, devices[1], 1).open()  # the controller gave the stray attempt up
        batteries += await other.batteries(1)
        await other.client.disconnect()
        await link.client.disconnect()
        return link, other, batteries

    link, other, batteries = run(body())
    assert batteries == [expected_battery(link)] * 3 + [expected_battery(other)]
    assert link.ended == [] and other.ended == []


SCHEMES = [
    ("usb", TransportScheme.USB),
    ("tcp-client", TransportScheme.TCP_CLIENT),
    ("hci-socket", TransportScheme.HCI_SOCKET),
    ("USB", ValueError),
    ("", ValueError),
    ("usb:0", ValueError),
    (b"usb", TypeError),
    (None, TypeError),
]


@pytest.mark.parametrize("text,expected", SCHEMES)
def test_transport_scheme_from_string(text, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            TransportScheme.from_string(text)
    else:
        assert TransportScheme.from_string(text) is expected


def test_transport_cfg_moniker_and_equality():
    usb = BumbleTransportCfg(TransportScheme.USB, "10d7:b012#1!")
    assert usb.moniker == "usb:10d7:b012#1!"
    assert BumbleTransportCfg(TransportScheme.USB).moniker == "usb"
    assert usb == BumbleTransportCfg(TransportScheme.USB, "10d7:b012#1!")
    assert len({usb, BumbleTransportCfg(TransportScheme.USB, "10d7:b012#1!")}) == 1
    assert usb != BumbleTransportCfg(TransportScheme.USB, "0")
    with pytest.raises(TypeError):
        BumbleTransportCfg("usb", "0")
    with pytest.raises(TypeError):
        BumbleTransportCfg(TransportScheme.USB, 0)


def test_package_import_loads_no_bumble():
    code = "import sys, sensor.ziziv_bumble; assert not [m for m in sys.modules if m.split('.')[0] == 'bumble']"
    subprocess.run([sys.executable, "-c", code], check=True, timeout=30)
