"""A bleak backend without a radio: simulated sensors reached through the real
`bleak.BleakScanner(backend=FakeBleakScanner, sims=[...])` and
`bleak.BleakClient(device, backend=FakeBleakBackend)`, so that bleak's own front end
stays in the path and nothing is patched.

The scanner reports every advertising sensor of `sims` once per advertising interval,
with its BLEDevice's `details` set to the sensor core, so a client built from a scanned
device finds its sensor; `sim=core` names it directly. Everything runs on the loop that
called `connect`. Each connection runs through a SensorLink (sim/link.py), paced as the
bumble peripheral's are; the platform stack grants the sensor's request for connection
parameters at once. An adapter (`FakeAdapter`, `sim_adapter=` on the client, one
shared by default) can be unplugged: every link on it ends (0x08).

Knobs (client keyword arguments): `mtu` (the central's ATT MTU, default 247),
`drop_first` (the first N notifications never reach the callback), `fail_writes`
(writes raise BleakError), `hang` ("connect" or "disconnect" takes the whole time-out; a
connect then fails), `notify_early` (what is due arrives before `start_notify` returns),
`foreign_thread` (notifications and the link-end callback come from another thread),
`no_data_characteristic`."""

from __future__ import annotations

import asyncio
import struct
import threading
from typing import Any, Callable, Sequence

from bleak.backends.characteristic import BleakGATTCharacteristic
from bleak.backends.client import BaseBleakClient, NotifyCallback
from bleak.backends.device import BLEDevice
from bleak.backends.scanner import AdvertisementData, AdvertisementDataCallback, BaseBleakScanner
from bleak.backends.service import BleakGATTService, BleakGATTServiceCollection
from bleak.exc import BleakError

from .advertising import (AD_COMPLETE_NAME, AD_COMPLETE_UUIDS16, AD_INCOMPLETE_UUIDS16, AD_SERVICE_DATA16,
                          ad_fields, advertising_data, random_static_address)
from .core import AttWriteError, SimSensorCore
from .link import CONNECTION_TIMEOUT, LinkTiming, SensorLink
from .protocol import GATT
from .scan_hold import StopAtScan

ADVERTISING_INTERVAL = 0.1
RSSI = -50
REMOTE_USER_TERMINATED = 0x13
SERVICE_HANDLE, CMD_HANDLE, DATA_HANDLE = 0x0010, 0x0012, 0x0015
# What a platform stack connects with before the sensor's request is granted.
PLATFORM_INTERVAL, PLATFORM_TIMEOUT = 0.030, 0.72


def uuid128(uuid16: int) -> str:
    return f"0000{uuid16:04x}-0000-1000-8000-00805f9b34fb"


def advertisement_of(core: SimSensorCore) -> AdvertisementData:
    """The sensor's advertising data as a platform stack reports it: 128-bit lower-case UUIDs."""
    name, uuids, service_data = None, [], {}
    for kind, value in ad_fields(advertising_data(core.config)):
        if kind == AD_COMPLETE_NAME:
            name = value.decode("utf-8", "replace")
        elif kind in (AD_COMPLETE_UUIDS16, AD_INCOMPLETE_UUIDS16):
            uuids += [uuid128(u) for (u,) in struct.iter_unpack("<H", value[: len(value) // 2 * 2])]
        elif kind == AD_SERVICE_DATA16 and len(value) >= 2:
            service_data[uuid128(struct.unpack_from("<H", value)[0])] = bytes(value[2:])
    return AdvertisementData(local_name=name, manufacturer_data={}, service_data=service_data,
                             service_uuids=uuids, tx_power=None, rssi=RSSI, platform_data=())


class FakeAdapter:
    """The platform's Bluetooth adapter: the links made through it, and the scanners that run on it."""

    def __init__(self) -> None:
        self.clients: set[FakeBleakBackend] = set()
        self.scanners: set[FakeBleakScanner] = set()
        self.stop_at_scan = StopAtScan()  # this process, as the platform's central

    def unplug(self) -> None:
        """The adapter vanishes for a moment: every link on it ends (0x08), each client is told."""
        for client in list(self.clients):
            if client._radio is not None:
                client.core.log("fault", action="dongle_unplug", dongles=1)
                client._end_link(client._radio, CONNECTION_TIMEOUT, True)


ADAPTER = FakeAdapter()


class FakeBleakScanner(BaseBleakScanner):
    def __init__(self, detection_callback: AdvertisementDataCallback | None, service_uuids: list[str] | None,
                 scanning_mode: str = "active", *, sims: Sequence[SimSensorCore] = (), **_platform: Any) -> None:
        super().__init__(detection_callback, service_uuids)
        self.sims = list(sims)
        self._task: asyncio.Task | None = None

    async def start(self) -> None:
        if self._task is not None:
            raise BleakError("scanner already started")
        self.seen_devices = {}
        self._task = asyncio.get_running_loop().create_task(self._advertisements())
        ADAPTER.scanners.add(self)
        ADAPTER.stop_at_scan.scan_started()

    async def stop(self) -> None:
        ADAPTER.scanners.discard(self)
        task, self._task = self._task, None
        if task is not None:
            task.cancel()
            await asyncio.gather(task, return_exceptions=True)

    async def _advertisements(self) -> None:
        while True:
            for core in self.sims:
                if not core.advertising:
                    continue
                advertisement = advertisement_of(core)
                if not self.is_allowed_uuid(advertisement.service_uuids):
                    continue
                address = random_static_address(core.config.mac)
                device = self.create_or_update_device(address, address, advertisement.local_name, core,
                                                      advertisement)
                self.call_detection_callbacks(device, advertisement)
            await asyncio.sleep(ADVERTISING_INTERVAL)


class _FakeRadio:
    """The link's view of one fake connection."""

    def __init__(self, client: FakeBleakBackend, loop: asyncio.AbstractEventLoop) -> None:
        self.client = client
        self.loop = loop
        self.closed = False
        self.link: SensorLink | None = None

    @property
    def att_mtu(self) -> int:
        return min(self.client.requested_mtu, self.client.core.config.mtu)

    def send(self, characteristic: str, data: bytes) -> None:
        self.client._notify(CMD_HANDLE if characteristic == "cmd" else DATA_HANDLE, data)

    def end(self, reason: int) -> None:
        if not self.closed:
            self.loop.call_soon(self.client._end_link, self, reason, True)

    def request_parameters(self, interval_min: float, interval_max: float, latency: int, timeout: float) -> None:
        def grant() -> None:
            if self.link is not None and not self.link.closed:
                self.link.parameters_answered(True)
                self.link.set_parameters(interval_max, timeout)
        self.loop.call_soon(grant)


class FakeBleakBackend(BaseBleakClient):
    def __init__(self, address_or_ble_device: BLEDevice | str, *, disconnected_callback: Callable[[], None] | None,
                 timeout: float = 10.0, sim: SimSensorCore | None = None, mtu: int = 247, drop_first: int = 0,
                 fail_writes: bool = False, hang: str | None = None, notify_early: bool = False,
                 foreign_thread: bool = False, no_data_characteristic: bool = False,
                 sim_adapter: FakeAdapter = ADAPTER, **_platform: Any) -> None:
        super().__init__(address_or_ble_device, disconnected_callback=disconnected_callback, timeout=timeout)
        if sim is None and isinstance(address_or_ble_device, BLEDevice):
            sim = address_or_ble_device.details
        if not isinstance(sim, SimSensorCore):
            raise BleakError("no simulated sensor: pass sim=core or a device from FakeBleakScanner")
        self.core = sim
        self.adapter = sim_adapter
        self.requested_mtu = mtu
        self.drop_first = drop_first
        self.fail_writes = fail_writes
        self.hang = hang
        self.notify_early = notify_early
        self.foreign_thread = foreign_thread
        self.no_data_characteristic = no_data_characteristic
        self._radio: _FakeRadio | None = None
        self._callbacks: dict[int, NotifyCallback] = {}

    # ------------------------------------------------------------ link

    @property
    def name(self) -> str:
        return self.core.config.adv_name

    @property
    def mtu_size(self) -> int:
        return self._radio.att_mtu if self._radio is not None else 23

    @property
    def is_connected(self) -> bool:
        return self._radio is not None and not self._radio.closed

    async def connect(self, pair: bool, **kwargs: Any) -> None:
        if self.is_connected:
            return
        if self.hang == "connect":
            await asyncio.sleep(self._timeout)  # as a stack whose connect never completes
            raise TimeoutError(f"connect to {self.address} timed out after {self._timeout} s")
        loop = asyncio.get_running_loop()
        deadline = loop.time() + self._timeout
        while not self.core.advertising:  # the radio finds it at an advertising event or not at all
            if loop.time() >= deadline:
                raise TimeoutError(f"{self.address} not found within {self._timeout} s")
            await asyncio.sleep(ADVERTISING_INTERVAL)
        radio = _FakeRadio(self, loop)
        self._radio = radio
        self._callbacks.clear()
        self.services = self._service_collection()
        config = self.core.config
        timing = LinkTiming(interval=PLATFORM_INTERVAL, phy=config.phy, data_length=config.data_length,
                            supervision_timeout=PLATFORM_TIMEOUT)
        radio.link = SensorLink(self.core, radio, timing, self.core.clock)
        self.adapter.clients.add(self)
        radio.link.start()

    async def disconnect(self) -> None:
        if self.hang == "disconnect":
            await asyncio.sleep(self._timeout)  # the link still ends, only late
        if self._radio is not None:
            self._end_link(self._radio, REMOTE_USER_TERMINATED, False)

    def _end_link(self, radio: _FakeRadio, reason: int, unsolicited: bool) -> None:
        if radio.closed:
            return
        radio.closed = True
        self.adapter.clients.discard(self)
        if radio.link is not None:
            radio.link.close()
        if self.core.port is radio.link:
            self.core.on_disconnect(reason)
        callback = self._disconnected_callback
        if unsolicited and callback is not None:
            self._deliver(callback)

    def _deliver(self, fn: Callable[[], None]) -> None:
        if self.foreign_thread:
            thread = threading.Thread(target=fn, name="FakeBleakCallback", daemon=True)
            thread.start()
            thread.join(5.0)
        else:
            fn()

    async def pair(self, *args: Any, **kwargs: Any) -> None:
        raise NotImplementedError("the simulated sensor needs no pairing")

    async def unpair(self) -> None:
        raise NotImplementedError("the simulated sensor needs no pairing")

    # ------------------------------------------------------------ GATT

    def _service_collection(self) -> BleakGATTServiceCollection:
        gatt = GATT[self.core.config.chip]
        services = BleakGATTServiceCollection()
        service = BleakGATTService(None, SERVICE_HANDLE, gatt["service"])
        services.add_service(service)
        write = "write" if gatt["write_with_response"] else "write-without-response"
        characteristics = [(CMD_HANDLE, gatt["cmd"], ["read", write, "notify"])]
        if not self.no_data_characteristic:
            characteristics.append((DATA_HANDLE, gatt["data"], ["read", "notify"]))
        for handle, uuid, properties in characteristics:
            characteristic = BleakGATTCharacteristic(None, handle, uuid, properties,
                                                     lambda: self.mtu_size - 3, service)
            services.add_characteristic(characteristic)
        return services

    def _connected_radio(self) -> _FakeRadio:
        if self._radio is None or self._radio.closed:
            raise BleakError("Not connected")
        return self._radio

    async def read_gatt_char(self, characteristic: BleakGATTCharacteristic, *, use_cached: bool = False,
                             **kwargs: Any) -> bytearray:
        self._connected_radio()
        return bytearray(self.core.read_hello() if characteristic.handle == CMD_HANDLE else b"")

    async def write_gatt_char(self, characteristic: BleakGATTCharacteristic, data: Any, response: bool) -> None:
        radio = self._connected_radio()
        if len(data) > radio.att_mtu - 3:
            raise BleakError(f"write of {len(data)} bytes over ATT_MTU - 3")
        if self.fail_writes:
            raise BleakError("write failed")
        link = radio.link
        try:
            when = await link.write(bytes(data), with_response=response)
        except AttWriteError as error:
            if response:  # a write command has no way to report it
                raise BleakError(str(error)) from None
            return
        if not response:
            return
        if when is None:  # unheard on a silent link: the write fails when the link ends
            await asyncio.wait_for(link.ended.wait(), link.timing.supervision_timeout + 1.0)
            raise BleakError("Not connected")
        await asyncio.sleep(max(0.0, when - self.core.clock()))

    async def read_gatt_descriptor(self, descriptor: Any, *, use_cached: bool = False, **kwargs: Any) -> bytearray:
        raise BleakError("the simulated sensor has no readable descriptors")

    async def write_gatt_descriptor(self, descriptor: Any, data: Any) -> None:
        raise BleakError("the simulated sensor has no writable descriptors")

    async def start_notify(self, characteristic: BleakGATTCharacteristic, callback: NotifyCallback,
                           **kwargs: Any) -> None:
        radio = self._connected_radio()
        if "notify" not in characteristic.properties:
            raise BleakError(f"{characteristic.uuid} does not notify")
        self._callbacks[characteristic.handle] = callback
        self.core.log("notify", handle=characteristic.handle, on=True)
        if self.notify_early:
            radio.link.send_now()

    async def stop_notify(self, characteristic: BleakGATTCharacteristic) -> None:
        self._connected_radio()
        self._callbacks.pop(characteristic.handle, None)
        self.core.log("notify", handle=characteristic.handle, on=False)

    def _notify(self, handle: int, data: bytes) -> None:
        callback = self._callbacks.get(handle)
        if callback is None or self._radio is None or self._radio.closed:
            return
        if len(data) > self._radio.att_mtu - 3:
            raise RuntimeError(f"notification of {len(data)} bytes over ATT_MTU - 3")
        if self.drop_first > 0:
            self.drop_first -= 1
            return
        self._deliver(lambda: callback(bytearray(data)))
