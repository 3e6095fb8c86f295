"""BumblePeripheral: a SimSensorCore as a GATT server on a virtual controller of a LocalLink.

One central at a time; after a link ends the sensor advertises again, unless its
advertising is off for a while (a link fault).
Notifications go out as ATT PDUs of at most ATT_MTU - 3 bytes: bumble would cut a longer
value silently, so the size is asserted instead."""

from __future__ import annotations

import asyncio
import logging

from bumble import att, hci
from bumble.controller import Controller
from bumble.device import Connection, Device
from bumble.gatt import Characteristic, CharacteristicValue, Service
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport.common import AsyncPipeSink

from .core import AttWriteError, SimSensorCore
from .advertising import advertising_data, random_static_address
from .protocol import GATT

logger = logging.getLogger(__name__)

PUMP_PERIOD = 0.010
ADVERTISING_INTERVAL = 100  # ms: a central finds the sensor (and connects) within about this
ACL_PACKET_LENGTH = 251  # whole notifications in one ACL packet (the default 27 costs 2x CPU)
ATT_WRITE_REQUEST_REJECTED = 0x0E


def bumble_address(mac: str) -> hci.Address:
    return hci.Address(random_static_address(mac), hci.Address.RANDOM_DEVICE_ADDRESS)


class _LinkPort:
    """The core's view of one connection."""

    def __init__(self, peripheral: BumblePeripheral, connection: Connection) -> None:
        self.peripheral = peripheral
        self.connection = connection
        self.subscribed: set[int] = set()
        self.loop = asyncio.get_running_loop()
        self.closed = False

    @property
    def att_mtu(self) -> int:
        return self.connection.att_mtu

    def _notify(self, characteristic: Characteristic, data: bytes) -> None:
        if self.closed or characteristic.handle not in self.subscribed:
            return
        assert len(data) <= self.att_mtu - 3, f"notification of {len(data)} bytes over ATT_MTU - 3"
        pdu = att.ATT_Handle_Value_Notification(attribute_handle=characteristic.handle, attribute_value=data)
        self.peripheral.device.gatt_server.send_gatt_pdu(self.connection, bytes(pdu))

    def notify_cmd(self, data: bytes) -> None:
        self._notify(self.peripheral.cmd_characteristic, data)

    def notify_data(self, data: bytes) -> None:
        self._notify(self.peripheral.data_characteristic, data)

    def drop_link(self, reason: int) -> None:
        if not self.closed:
            self.loop.create_task(self.connection.disconnect(reason))

    def call_later(self, delay: float, fn) -> None:
        self.loop.call_later(delay, lambda: None if self.closed else fn())


class BumblePeripheral:
    def __init__(self, core: SimSensorCore, link: LocalLink) -> None:
        self.core = core
        self.link = link
        self.port: _LinkPort | None = None
        self._pump_task: asyncio.Task | None = None
        self._advertising_task: asyncio.Task | None = None

    async def start(self) -> None:
        config = self.core.config
        gatt = GATT[config.chip]
        self.controller = Controller("sensor-" + config.mac, link=self.link)
        self.controller.le_acl_data_packet_length = ACL_PACKET_LENGTH
        self.device = Device(name=config.adv_name, address=bumble_address(config.mac),
                             host=Host(self.controller, AsyncPipeSink(self.controller)))
        write = Characteristic.Properties.WRITE if gatt["write_with_response"] else \
            Characteristic.Properties.WRITE_WITHOUT_RESPONSE
        self.cmd_characteristic = Characteristic(
            gatt["cmd"], Characteristic.Properties.READ | Characteristic.Properties.NOTIFY | write,
            Characteristic.READABLE | Characteristic.WRITEABLE,
            CharacteristicValue(read=self._on_read, write=self._on_write))
        self.data_characteristic = Characteristic(
            gatt["data"], Characteristic.Properties.NOTIFY, Characteristic.READABLE, b"")
        self.device.add_service(Service(gatt["service"], [self.cmd_characteristic, self.data_characteristic]))
        self.device.gatt_server.max_mtu = config.mtu
        for characteristic in (self.cmd_characteristic, self.data_characteristic):
            characteristic.on("subscription", self._subscription_handler(characteristic))
        self.device.on("connection", self._on_connection)
        self.core.on_advertising_off = self._advertising_off
        await self.device.power_on()
        await self._advertise()

    async def _advertise(self) -> None:
        await self.device.start_advertising(advertising_data=advertising_data(self.core.config),
                                            advertising_interval_min=ADVERTISING_INTERVAL,
                                            advertising_interval_max=ADVERTISING_INTERVAL)
        self.core.log("advertising")

    def _advertising_off(self, seconds: float) -> None:
        # A connected sensor is not advertising; the end of its link honours what is left.
        if self.port is None:
            self._advertise_after(seconds, stop_first=True)

    def _advertise_after(self, seconds: float, stop_first: bool = False) -> None:
        if self._advertising_task is not None:
            self._advertising_task.cancel()
        self._advertising_task = asyncio.get_running_loop().create_task(self._advertising(seconds, stop_first))

    async def _advertising(self, after: float, stop_first: bool) -> None:
        if stop_first:
            await self.device.stop_advertising()
        await asyncio.sleep(after)
        if self.port is None:
            await self._advertise()

    def _subscription_handler(self, characteristic: Characteristic):
        def on_subscription(bearer, notify_enabled: bool, _indicate: bool) -> None:
            port = self.port
            if port is None or bearer is not port.connection:
                return
            (port.subscribed.add if notify_enabled else port.subscribed.discard)(characteristic.handle)
            self.core.log("notify", handle=characteristic.handle, on=notify_enabled)
        return on_subscription

    def _on_connection(self, connection: Connection) -> None:
        port = _LinkPort(self, connection)
        self.port = port
        self.core.on_connect(port)
        connection.on("disconnection", lambda reason: self._on_disconnection(port, reason))
        self._pump_task = asyncio.get_running_loop().create_task(self._pump(port))

    def _on_disconnection(self, port: _LinkPort, reason: int) -> None:
        port.closed = True
        if self.port is port:
            self.port = None
        if self._pump_task is not None:
            self._pump_task.cancel()
        self.core.on_disconnect(reason)
        self._advertise_after(max(0.0, self.core.advertising_off_until - self.core.clock()))

    async def _pump(self, port: _LinkPort) -> None:
        while not port.closed:
            self.core.pump()
            await asyncio.sleep(PUMP_PERIOD)

    def _on_read(self, _connection: Connection) -> bytes:
        return self.core.hello()

    def _on_write(self, _connection: Connection, value: bytes) -> None:
        try:
            self.core.on_write(bytes(value))
        except AttWriteError:
            raise att.ATT_Error(ATT_WRITE_REQUEST_REJECTED) from None

    async def close(self) -> None:
        for task in (self._pump_task, self._advertising_task):
            if task is not None:
                task.cancel()
        try:
            await asyncio.wait_for(self.device.power_off(), 1.0)
        except Exception:  # closing anyway
            logger.debug("power_off failed", exc_info=True)
        if self.controller in self.link.controllers:
            self.link.remove_controller(self.controller)
