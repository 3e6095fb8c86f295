"""The host-mode adapter's corrections: the MTU exchange after connect, the pause
before discovery, and the transports kept open across scans and connections. On the
adapter's real classes, alone and over bumble to the simulated-sensor hub."""

from __future__ import annotations

import asyncio

import pytest
from bleak import BleakClient, BleakScanner
from gavrin_support import gavrin_lines, gavrin_log, uncorrected  # noqa: F401
from waiting import run_within

import sensor.gavrin as gavrin
from sensor.ziziv_bumble import BumbleTransportCfg, TransportScheme, transports
from sensor.ziziv_bumble.client import ZizivClientBumble
from sensor.ziziv_bumble.scanner import ZizivScannerBumble
from sim import PRESETS, SimHub

SENSOR = PRESETS["eeg8_universal_tav"]


def new_client() -> ZizivClientBumble:
    return ZizivClientBumble("C1:22:33:44:55:66", cfg=BumbleTransportCfg(TransportScheme.USB, "0"))


class Peer:
    def __init__(self, failure: BaseException | None = None) -> None:
        self.requests: list[int] = []
        self.failure = failure

    async def request_mtu(self, mtu: int) -> int:
        self.requests.append(mtu)
        if self.failure is not None:
            raise self.failure
        return mtu


class Connection:
    def __init__(self, att_mtu: int) -> None:
        self.att_mtu = att_mtu


# ---------------------------------------------------------------- connect


@pytest.fixture
def scripted_connect(uncorrected):
    """The adapter's connect replaced (before the correction wraps it) by one that
    leaves the given peer and connection, fails, or gives back a value."""
    script = {"peer": None, "connection": None, "failure": None, "returns": None, "calls": []}

    async def connect(self, *args, **kwargs):
        script["calls"].append((args, kwargs))
        if script["failure"] is not None:
            raise script["failure"]
        self._peer, self._connection = script["peer"], script["connection"]
        return script["returns"]

    uncorrected.setattr(ZizivClientBumble, "connect", connect)
    gavrin._patch_bumble_client_connect()
    return script


CONNECTS = {
    # name: (peer, connection, requests, lines)
    "mtu_23_asks_for_247": (Peer(), Connection(23), [247], []),
    "mtu_246_asks_too": (Peer(), Connection(246), [247], []),
    "mtu_247_asks_nothing": (Peer(), Connection(247), [], []),
    "mtu_251_asks_nothing": (Peer(), Connection(251), [], []),
    "no_peer": (None, Connection(23), None, []),
    "no_connection": (Peer(), None, [], []),
    "exchange_fails": (
        Peer(TimeoutError("ATT exchange timed out")),
        Connection(23),
        [247],
        [("WARNING", "bumble MTU exchange failed: ATT exchange timed out")],
    ),
    "mtu_unreadable": (Peer(), object(), [], None),
}


@pytest.mark.parametrize("name", CONNECTS)
def test_connect_then_mtu_exchange(name, scripted_connect, gavrin_log):
    peer, connection, requests, lines = CONNECTS[name]
    scripted_connect.update(peer=peer, connection=connection, returns=True)
    client = new_client()
    assert run_within(client.connect(True, timeout=3.0)) is None  # the adapter's own result is not passed on
    assert scripted_connect["calls"] == [((True,), {"timeout": 3.0})]
    if peer is not None:
        assert peer.requests == requests
    log = gavrin_lines(gavrin_log)
    if lines is None:  # an attribute error of the step: one warning, the connect still succeeds
        assert [level for level, _ in log] == ["WARNING"]
        assert log[0][1].startswith("bumble MTU exchange failed: ")
    else:
        assert log == lines


def test_a_failed_connect_passes_its_error_and_asks_nothing(scripted_connect, gavrin_log):
    peer = Peer()
    scripted_connect.update(peer=peer, connection=Connection(23), failure=TimeoutError("connect timed out"))
    with pytest.raises(TimeoutError, match="connect timed out"):
        run_within(new_client().connect())
    assert peer.requests == []
    assert gavrin_lines(gavrin_log) == []


def test_a_cancelled_exchange_is_not_swallowed(scripted_connect, gavrin_log):
    scripted_connect.update(peer=Peer(asyncio.CancelledError()), connection=Connection(23))
    with pytest.raises(asyncio.CancelledError):
        run_within(new_client().connect())
    assert gavrin_lines(gavrin_log) == []


def test_each_discovery_pauses_first(uncorrected, monkeypatch):
    events = []

    async def get_services(self, *args, **kwargs):
        events.append(("discover", args, kwargs))
        return "services"

    async def sleep(delay, *args):
        events.append(("sleep", delay))

    uncorrected.setattr(ZizivClientBumble, "get_services", get_services)
    gavrin._patch_bumble_client_connect()
    monkeypatch.setattr(asyncio, "sleep", sleep)
    client = new_client()

    async def twice():
        return [await client.get_services(), await client.get_services(cache=False)]

    assert run_within(twice()) == ["services", "services"]
    assert events == [("sleep", 0.4), ("discover", (), {}), ("sleep", 0.4), ("discover", (), {"cache": False})]


def test_installing_twice_wraps_once(uncorrected):
    gavrin._patch_bumble_client_connect()
    installed = (vars(ZizivClientBumble)["connect"], vars(ZizivClientBumble)["get_services"])
    gavrin._patch_bumble_client_connect()
    assert (vars(ZizivClientBumble)["connect"], vars(ZizivClientBumble)["get_services"]) == installed
    assert ZizivClientBumble._sensor_sdk_mtu_patched is True


# ---------------------------------------------------------------- transport reuse


class HostDevice:
    def __init__(self, failure: Exception | None = None) -> None:
        self.calls: list[str] = []
        self.failure = failure

    async def stop_scanning(self) -> None:
        self.calls.append("stop_scanning")
        if self.failure is not None:
            raise self.failure

    async def power_off(self) -> None:
        self.calls.append("power_off")


def new_scanner() -> ZizivScannerBumble:
    return ZizivScannerBumble(None, None, cfg=BumbleTransportCfg(TransportScheme.USB, "0"))


def test_scanner_stop_powers_off_and_keeps_the_transport(uncorrected):
    gavrin._patch_bumble_transport_reuse()
    scanner = new_scanner()
    device = HostDevice()
    scanner._dev = device
    scanner._transport = kept = object()
    assert run_within(scanner.stop()) is None
    assert device.calls == ["stop_scanning", "power_off"]
    assert scanner._dev is None and scanner._transport is kept
    with pytest.raises(RuntimeError, match="^Scanner not started$"):  # stopped twice
        run_within(scanner.stop())


def test_scanner_stop_failure_keeps_the_device(uncorrected):
    gavrin._patch_bumble_transport_reuse()
    scanner = new_scanner()
    scanner._dev = device = HostDevice(OSError("HCI command timed out"))
    with pytest.raises(OSError, match="HCI command timed out"):
        run_within(scanner.stop())
    assert scanner._dev is device and device.calls == ["stop_scanning"]


def test_never_started_scanner_refuses_stop(uncorrected):
    gavrin._patch_bumble_transport_reuse()
    with pytest.raises(RuntimeError, match="^Scanner not started$"):
        run_within(new_scanner().stop())


def test_client_transport_close_only_forgets_its_device(uncorrected):
    gavrin._patch_bumble_transport_reuse()
    installed = (vars(ZizivScannerBumble)["stop"], vars(ZizivClientBumble)["_close_transport"])
    gavrin._patch_bumble_transport_reuse()
    assert (vars(ZizivScannerBumble)["stop"], vars(ZizivClientBumble)["_close_transport"]) == installed
    assert "_sensor_sdk_reuse_patched" not in vars(ZizivClientBumble)  # the scanner carries the marker
    client = new_client()
    client._dev = object()
    client._transport = kept = object()
    assert run_within(client._close_transport()) is None
    assert client._dev is None and client._transport is kept


# ---------------------------------------------------------------- over the hub


@pytest.fixture
def hub_cfg():
    hub = SimHub([SENSOR.with_settings(fast=True)]).start_in_thread()
    yield BumbleTransportCfg(TransportScheme.TCP_CLIENT, f"{hub.host}:{hub.port}")
    for transport in list(transports.values()):
        asyncio.run(transport.close())
    transports.clear()
    hub.close()


async def find_sensor(cfg):
    found = asyncio.get_running_loop().create_future()

    def on_advertisement(device, advertisement) -> None:
        if advertisement.local_name == SENSOR.adv_name and not found.done():
            found.set_result(device)

    scanner = BleakScanner(on_advertisement, backend=ZizivScannerBumble, cfg=cfg, host_mode=True)
    await scanner.start()
    try:
        return await asyncio.wait_for(found, 3.0)
    finally:
        await scanner.stop()


def test_scan_connect_scan_on_one_transport_with_the_larger_mtu(hub_cfg, uncorrected, gavrin_log):
    gavrin._patch_bumble_client_connect()
    gavrin._patch_bumble_transport_reuse()

    async def body():
        device = await find_sensor(hub_cfg)
        opened = transports[hub_cfg.moniker]
        async with BleakClient(device, backend=ZizivClientBumble, cfg=hub_cfg, host_mode=True, timeout=3.0) as client:
            mtu = client.mtu_size
            assert transports[hub_cfg.moniker] is opened
        await find_sensor(hub_cfg)
        return mtu, opened, transports.get(hub_cfg.moniker)

    mtu, opened, after = run_within(body(), 15.0)
    assert mtu == SENSOR.mtu == 247
    assert after is opened and not opened.lost
    assert gavrin_lines(gavrin_log) == []
