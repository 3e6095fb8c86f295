"""BumblePeripheral: a SimSensorCore as a GATT server on a virtual controller of a LocalLink.

One central at a time; after a link ends the sensor advertises again, unless its
advertising is off for a while (a link fault). Each connection runs through a
SensorLink (sim/link.py), which paces what the sensor sends. The command characteristic
takes only the write type it offers: a write request otherwise fails with Write Not
Permitted, a write command otherwise is ignored. After connecting, the sensor asks for
its connection parameters over L2CAP."""

from __future__ import annotations

import asyncio
import logging

from bumble import att, hci, ll
from bumble.controller import Controller
from bumble.core import ConnectionParameterUpdateError
from bumble.device import Connection, Device
from bumble.gatt import Characteristic, CharacteristicValue, Service
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport.common import AsyncPipeSink

from .advertising import advertising_data, random_static_address
from .core import AttWriteError, SimSensorCore
from .link import LinkTiming, SensorLink
from .protocol import GATT

logger = logging.getLogger(__name__)

ADVERTISING_INTERVAL = 100  # ms: a central finds the sensor (and connects) within about this
ACL_PACKET_LENGTH = 251  # whole notifications in one ACL packet (the default 27 costs 2x CPU)
PARAMETER_ANSWER_WAIT = 5.0  # s


def bumble_address(mac: str) -> hci.Address:
    return hci.Address(random_static_address(mac), hci.Address.RANDOM_DEVICE_ADDRESS)


def end_le_links(controller: Controller, reason: int, tell_host: bool) -> None:
    """Ends every LE link of `controller` as a radio would: the peers see `reason`, and so does
    the controller's own host when `tell_host`."""
    for connection in list(controller.le_connections.values()):
        connection.send_ll_control_pdu(ll.TerminateInd(reason))
        if tell_host:
            controller.on_le_disconnected(connection, reason)
    controller.le_connections.clear()


class SensorController(Controller):
    """A sensor's controller that keeps the parameters of the central's connect request (the
    stock one tells its host fixed values): interval (1.25 ms units), latency, timeout (10 ms)."""

    connect_parameters: tuple[int, int, int] | None = None

    def on_le_connect_ind(self, packet: ll.ConnectInd) -> None:
        before = len(self.le_connections)
        super().on_le_connect_ind(packet)
        if len(self.le_connections) > before:
            self.connect_parameters = (packet.interval, packet.latency, packet.timeout)


class _Radio:
    """The link's view of one bumble connection."""

    def __init__(self, peripheral: BumblePeripheral, connection: Connection) -> None:
        self.peripheral = peripheral
        self.connection = connection
        self.subscribed: set[int] = set()
        self.link: SensorLink | None = None

    @property
    def att_mtu(self) -> int:
        return self.connection.att_mtu

    def send(self, characteristic: str, data: bytes) -> None:
        peripheral = self.peripheral
        target = peripheral.cmd_characteristic if characteristic == "cmd" else peripheral.data_characteristic
        if target.handle not in self.subscribed or self.link is None or self.link.closed:
            return
        if len(data) > self.att_mtu - 3:  # bumble would cut it silently
            raise RuntimeError(f"notification of {len(data)} bytes over ATT_MTU - 3")
        pdu = att.ATT_Handle_Value_Notification(attribute_handle=target.handle, attribute_value=data)
        peripheral.device.gatt_server.send_gatt_pdu(self.connection, bytes(pdu))

    def end(self, reason: int) -> None:
        end_le_links(self.peripheral.controller, reason, tell_host=True)

    def request_parameters(self, interval_min: float, interval_max: float, latency: int, timeout: float) -> None:
        asyncio.get_running_loop().create_task(self._request(interval_min, interval_max, latency, timeout))

    async def _request(self, interval_min: float, interval_max: float, latency: int, timeout: float) -> None:
        update = self.peripheral.device.update_connection_parameters(
            self.connection, interval_min * 1000, interval_max * 1000, latency, timeout * 1000, use_l2cap=True)
        try:
            await asyncio.wait_for(update, PARAMETER_ANSWER_WAIT)
            accepted = True
        except ConnectionParameterUpdateError:
            accepted = False
        except Exception:  # the link ended, or no answer came
            logger.debug("connection parameter request unanswered", exc_info=True)
            return
        if self.link is not None and not self.link.closed:
            self.link.parameters_answered(accepted)


class BumblePeripheral:
    def __init__(self, core: SimSensorCore, link: LocalLink) -> None:
        self.core = core
        self.link = link
        self.radio: _Radio | None = None
        self._advertising_task: asyncio.Task | None = None

    @property
    def sensor_link(self) -> SensorLink | None:
        return self.radio.link if self.radio is not None else None

    async def start(self) -> None:
        config = self.core.config
        gatt = GATT[config.chip]
        self.controller = SensorController("sensor-" + config.mac, link=self.link)
        self.controller.le_acl_data_packet_length = ACL_PACKET_LENGTH
        self.device = Device(name=config.adv_name, address=bumble_address(config.mac),
                             host=Host(self.controller, AsyncPipeSink(self.controller)))
        write = Characteristic.Properties.WRITE if gatt["write_with_response"] else \
            Characteristic.Properties.WRITE_WITHOUT_RESPONSE
        self.cmd_characteristic = Characteristic(
            gatt["cmd"], Characteristic.Properties.READ | Characteristic.Properties.NOTIFY | write,
            Characteristic.READABLE | Characteristic.WRITEABLE, CharacteristicValue(read=self._on_read))
        self.data_characteristic = Characteristic(
            gatt["data"], Characteristic.Properties.NOTIFY, Characteristic.READABLE, b"")
        self.device.add_service(Service(gatt["service"], [self.cmd_characteristic, self.data_characteristic]))
        self.device.gatt_server.max_mtu = config.mtu
        self._take_command_writes()
        for characteristic in (self.cmd_characteristic, self.data_characteristic):
            characteristic.on("subscription", self._subscription_handler(characteristic))
        self.device.on("connection", self._on_connection)
        self.core.on_advertising_off = self._advertising_off
        await self.device.power_on()
        await self._advertise()

    def _take_command_writes(self) -> None:
        """Both write types to the command characteristic go to the link, which knows which the sensor takes."""
        server = self.device.gatt_server
        on_request, on_command = server.on_att_write_request, server.on_att_write_command

        def write_request(bearer, request: att.ATT_Write_Request):
            if request.attribute_handle != self.cmd_characteristic.handle:
                return on_request(bearer, request)
            asyncio.get_running_loop().create_task(self._write_request(bearer, request))

        def write_command(bearer, request: att.ATT_Write_Command):
            if request.attribute_handle != self.cmd_characteristic.handle:
                return on_command(bearer, request)
            asyncio.get_running_loop().create_task(self._write_command(request))

        server.on_att_write_request = write_request
        server.on_att_write_command = write_command

    async def _write_command(self, request: att.ATT_Write_Command) -> None:
        link = self.sensor_link
        if link is not None:
            try:
                await link.write(bytes(request.attribute_value), with_response=False)
            except AttWriteError:
                pass  # a write command has no way to report it

    async def _write_request(self, bearer, request: att.ATT_Write_Request) -> None:
        server, link = self.device.gatt_server, self.sensor_link
        if link is None:
            return
        try:
            when = await link.write(bytes(request.attribute_value), with_response=True)
        except AttWriteError as error:
            server.send_response(bearer, att.ATT_Error_Response(
                request_opcode_in_error=request.op_code, attribute_handle_in_error=request.attribute_handle,
                error_code=error.code))
            return
        if when is None:  # a silent link never answers
            return
        await asyncio.sleep(max(0.0, when - self.core.clock()))
        if not link.closed:
            server.send_response(bearer, att.ATT_Write_Response())

    async def _advertise(self) -> None:
        await self.device.start_advertising(advertising_data=advertising_data(self.core.config),
                                            advertising_interval_min=ADVERTISING_INTERVAL,
                                            advertising_interval_max=ADVERTISING_INTERVAL)
        self.core.log("advertising")

    def _advertising_off(self, seconds: float) -> None:
        # A connected sensor is not advertising; the end of its link honours what is left.
        if self.radio is None:
            self._advertise_after(seconds, stop_first=True)

    def _advertise_after(self, seconds: float, stop_first: bool = False) -> None:
        if self._advertising_task is not None:
            self._advertising_task.cancel()
        self._advertising_task = asyncio.get_running_loop().create_task(self._advertising(seconds, stop_first))

    async def _advertising(self, after: float, stop_first: bool) -> None:
        if stop_first:
            await self.device.stop_advertising()
        await asyncio.sleep(after)
        if self.radio is None:
            await self._advertise()

    def _subscription_handler(self, characteristic: Characteristic):
        def on_subscription(bearer, notify_enabled: bool, _indicate: bool) -> None:
            radio = self.radio
            if radio is None or bearer is not radio.connection:
                return
            (radio.subscribed.add if notify_enabled else radio.subscribed.discard)(characteristic.handle)
            self.core.log("notify", handle=characteristic.handle, on=notify_enabled)
        return on_subscription

    def _on_connection(self, connection: Connection) -> None:
        radio = _Radio(self, connection)
        self.radio = radio
        # The connect request's parameters (a request the controller missed: 12.5 ms, 720 ms).
        interval, _latency, timeout = self.controller.connect_parameters or (10, 0, 72)
        timing = LinkTiming(interval=interval * 1.25e-3, phy=self.core.config.phy,
                            data_length=self.core.config.data_length, supervision_timeout=timeout * 10e-3)
        radio.link = SensorLink(self.core, radio, timing, self.core.clock)
        connection.on("disconnection", lambda reason: self._on_disconnection(radio, reason))
        connection.on(connection.EVENT_CONNECTION_PARAMETERS_UPDATE, lambda: self._on_parameters(radio))
        radio.link.start()

    def _on_parameters(self, radio: _Radio) -> None:
        parameters = radio.connection.parameters
        if radio.link is not None and not radio.link.closed:
            radio.link.set_parameters(parameters.connection_interval / 1000, parameters.supervision_timeout / 1000)

    def _on_disconnection(self, radio: _Radio, reason: int) -> None:
        if radio.link is not None:
            radio.link.close()
        if self.radio is radio:
            self.radio = None
        self.core.on_disconnect(reason)
        self._advertise_after(max(0.0, self.core.advertising_off_until - self.core.clock()))

    def _on_read(self, _connection: Connection) -> bytes:
        return self.core.read_hello()

    async def close(self) -> None:
        if self.sensor_link is not None:
            self.sensor_link.close()
        if self._advertising_task is not None:
            self._advertising_task.cancel()
        try:
            await asyncio.wait_for(self.device.power_off(), 1.0)
        except Exception:  # closing anyway
            logger.debug("power_off failed", exc_info=True)
        if self.controller in self.link.controllers:
            self.link.remove_controller(self.controller)
