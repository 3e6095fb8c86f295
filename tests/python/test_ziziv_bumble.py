"""The host-mode adapter under the real bleak frontend, over bumble's TCP transport to
the simulated-sensor hub (one virtual dongle per TCP client)."""

from __future__ import annotations

import asyncio
import subprocess
import sys
import threading
import time

import pytest
from bleak import BleakClient, BleakScanner
from bumble_central import response_payloads

from sensor.ziziv_bumble import BumbleTransportCfg, TransportScheme, transports
from sensor.ziziv_bumble.client import ZizivClientBumble
from sensor.ziziv_bumble.scanner import ZizivScannerBumble
from sim import PRESETS, SimHub
from sim.protocol import GATT, Op

SENSORS = ["eeg8_universal_tav", "imu_qat6_rfstar"]
UNKNOWN_PEER = "C1:22:33:44:55:66"
CALLBACK_BOUND = 0.2  # a link end reaches the disconnected callback within this


def uuid16(value: int) -> str:
    return f"{value:08x}-0000-1000-8000-00805f9b34fb"


@pytest.fixture
def hub():
    hub = SimHub([PRESETS[name].with_settings(speed=0) for name in SENSORS]).start_in_thread()
    yield hub
    hub.close()


@pytest.fixture
def cfg(hub):
    yield BumbleTransportCfg(TransportScheme.TCP_CLIENT, f"{hub.host}:{hub.port}")
    for transport in list(transports.values()):  # whatever a failed test left open
        asyncio.run(transport.close())
    transports.clear()


def run(coroutine, timeout: float = 10.0):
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
    async def body():
        seen = set()
        scanner = BleakScanner(lambda d, a: seen.add(a.local_name), [uuid16(0x1812)],
                               backend=ZizivScannerBumble, cfg=cfg)
        await scanner.start()
        await asyncio.sleep(0.5)  # several advertising intervals of both sensors
        await scanner.stop()
        return seen

    assert run(body()) == {PRESETS["imu_qat6_rfstar"].adv_name}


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
    hub.call(lambda: hub.peripherals[index].port.drop_link(0x13))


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
            calls.append(time.monotonic())
            ended.set()

        client = BleakClient(device, on_disconnect, backend=ZizivClientBumble, cfg=cfg, timeout=3.0)
        await client.connect()
        started = time.monotonic()
        await asyncio.to_thread(end_link, hub, 0)
        await asyncio.wait_for(ended.wait(), 2.0)
        assert not client.is_connected
        await client.disconnect()  # a user end after the link loss calls nothing more
        await asyncio.sleep(0.05)  # room for a second firing, had there been one
        return calls, started

    calls, started = run(body())
    assert len(calls) == 1
    assert calls[0] - started < CALLBACK_BOUND + 0.05  # the hub's call round trip included


def test_a_user_disconnect_fires_nothing(cfg):
    config = PRESETS[SENSORS[0]]

    async def body():
        device, _ = (await scan(cfg, {config.adv_name}))[config.adv_name]
        calls = []
        client = BleakClient(device, lambda c: calls.append(c), backend=ZizivClientBumble, cfg=cfg, timeout=3.0)
        await client.connect()
        await client.disconnect()
        await asyncio.sleep(0.05)
        return calls

    assert run(body()) == []


def test_connect_time_out_is_bounded_and_closes_the_transport(cfg):
    async def body():
        client = BleakClient(UNKNOWN_PEER, backend=ZizivClientBumble, cfg=cfg, timeout=0.5)
        started = time.monotonic()
        with pytest.raises(TimeoutError):
            await client.connect()
        return time.monotonic() - started

    assert run(body()) < 1.5
    assert not transports


@pytest.fixture
def transports_kept_open(monkeypatch):
    """Scanner stop and client teardown leave the transport open, as host mode runs them."""

    async def stop(self):
        if self._dev is None:
            raise RuntimeError("Scanner not started")
        await self._dev.stop_scanning()
        await self._dev.power_off()
        self._dev = None

    async def close_transport(self):
        self._dev = None

    monkeypatch.setattr(ZizivScannerBumble, "stop", stop)
    monkeypatch.setattr(ZizivClientBumble, "_close_transport", close_transport)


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
        while not finish.is_set():
            await asyncio.sleep(0.01)

    async def scan_start_and_keep(cfg):
        scanner = ZizivScannerBumble(None, None, cfg=cfg)
        await scanner._acquire_transport()

    thread = threading.Thread(target=lambda: asyncio.run(owner()), name="owner-loop")
    thread.start()
    try:
        assert opened.wait(5.0)

        async def close_all():
            started = time.monotonic()
            for transport in list(transports.values()):
                await transport.close()
            return time.monotonic() - started

        assert run(close_all()) < 3.0
        assert not transports
    finally:
        finish.set()
        thread.join(5.0)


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
