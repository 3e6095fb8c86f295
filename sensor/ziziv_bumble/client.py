"""bleak's client backend on the host stack: one connection through a transport whose
device it shares with the transport's other users."""

from __future__ import annotations

import asyncio
from typing import Any

from bleak.backends.characteristic import BleakGATTCharacteristic
from bleak.backends.client import BaseBleakClient, NotifyCallback
from bleak.backends.descriptor import BleakGATTDescriptor
from bleak.backends.device import BLEDevice
from bleak.exc import BleakError
from bumble.device import Connection, Peer
from bumble.hci import Address

from .gatt import build_collection
from .shared_device import CANCEL_TIMEOUT, DeviceHold, hold_device
from .transport import BumbleTransportCfg, OpenTransport, TransportUser

DEFAULT_ATT_MTU = 23
DISCONNECT_TIMEOUT = 3.0


class ZizivClientBumble(BaseBleakClient, TransportUser):
    def __init__(
        self,
        address_or_ble_device: BLEDevice | str,
        *,
        cfg: BumbleTransportCfg,
        host_mode: bool = True,
        timeout: float = 10.0,
        disconnected_callback: Any = None,
        **kwargs: Any,
    ) -> None:
        super().__init__(address_or_ble_device, disconnected_callback=disconnected_callback, timeout=timeout)
        if not isinstance(cfg, BumbleTransportCfg):
            raise TypeError(f"cfg must be a BumbleTransportCfg, not {type(cfg).__name__}")
        self._cfg = cfg
        self._host_mode = host_mode
        details = address_or_ble_device.details if isinstance(address_or_ble_device, BLEDevice) else None
        self._peer_address: Address | str = details if isinstance(details, Address) else self.address
        self._transport: OpenTransport | None = None
        self._dev: DeviceHold | None = None
        self._connection: Connection | None = None
        self._peer: Peer | None = None
        self._watched_source: Any = None
        self._link_ended = True  # until a connect succeeds; the callback fires once per link

    # ------------------------------------------------------------ link

    @property
    def mtu_size(self) -> int:
        connection = self._connection
        return connection.att_mtu if connection is not None else DEFAULT_ATT_MTU

    @property
    def is_connected(self) -> bool:
        return self._connection is not None and not self._link_ended

    async def connect(self, pair: bool = False, **kwargs: Any) -> None:
        if self.is_connected:
            raise BleakError("Already connected")
        timeout = kwargs.get("timeout", self._timeout)
        deadline = asyncio.get_running_loop().time() + timeout
        try:
            # Past the deadline only while the controller gives up an attempt that ran out of time.
            async with asyncio.timeout_at(deadline + CANCEL_TIMEOUT):
                async with asyncio.timeout_at(deadline):
                    transport = await self._acquire_transport()
                    self._dev = await hold_device(transport, self)
                connection = await self._dev.connect(self._peer_address, deadline)
        except TimeoutError:
            await self._let_go()
            raise TimeoutError(f"connect to {self.address} timed out after {timeout} s") from None
        except BaseException:
            await self._let_go()
            raise
        self._connection = connection
        self._peer = Peer(connection)
        self._link_ended = False
        self._watched_source = transport.source
        connection.on("disconnection", self._on_disconnection)
        transport.source.terminated.add_done_callback(self._on_transport_lost)
        try:
            await self.get_services()
        except BaseException:
            await self.disconnect()
            raise

    async def get_services(self, **kwargs: Any) -> Any:
        if self.services is not None:
            return self.services
        peer = self._require_peer()
        await peer.discover_all()
        self.services = build_collection(peer.services, lambda: self.mtu_size)
        return self.services

    async def disconnect(self) -> None:
        connection = self._connection
        was_up = self._end_link()
        try:
            if was_up and connection is not None:
                try:
                    await asyncio.wait_for(connection.disconnect(), DISCONNECT_TIMEOUT)
                except Exception:
                    pass  # the link may already be gone; it is let go of below
        finally:
            await self._let_go()

    async def _let_go(self) -> None:
        """Lets go of the shared device, then of the transport (host mode keeps that open)."""
        self._dev = None
        transport = self._transport
        try:
            if transport is not None:
                await transport.let_go(self)
        finally:
            await self._close_transport()

    def _end_link(self) -> bool:
        """Marks the link ended; True when it was up. The one place the flag flips."""
        if self._link_ended:
            return False
        self._link_ended = True
        source = self._watched_source
        if source is not None:
            source.terminated.remove_done_callback(self._on_transport_lost)
        return True

    def _unsolicited_end(self) -> None:
        if self._end_link() and self._disconnected_callback is not None:
            self._disconnected_callback()

    def _on_disconnection(self, _reason: int) -> None:
        self._unsolicited_end()

    def _on_transport_lost(self, _future: asyncio.Future) -> None:
        # The host stack does not turn a lost transport into disconnections.
        self._unsolicited_end()

    def _require_peer(self) -> Peer:
        if self._peer is None or self._link_ended:
            raise BleakError("Not connected")
        return self._peer

    async def pair(self, *args: Any, **kwargs: Any) -> None:
        raise NotImplementedError("pairing is not supported in host mode")

    async def unpair(self) -> None:
        raise NotImplementedError("pairing is not supported in host mode")

    # ------------------------------------------------------------ GATT

    async def read_gatt_char(
        self, characteristic: BleakGATTCharacteristic, *, use_cached: bool = False, **kwargs: Any
    ) -> bytearray:
        return bytearray(await self._require_peer().read_value(characteristic.handle))

    async def read_gatt_descriptor(
        self, descriptor: BleakGATTDescriptor, *, use_cached: bool = False, **kwargs: Any
    ) -> bytearray:
        return bytearray(await self._require_peer().read_value(descriptor.handle))

    async def write_gatt_char(self, characteristic: BleakGATTCharacteristic, data: Any, response: bool) -> None:
        await self._require_peer().write_value(characteristic.handle, bytes(data), with_response=response)

    async def write_gatt_descriptor(self, descriptor: BleakGATTDescriptor, data: Any) -> None:
        await self._require_peer().write_value(descriptor.handle, bytes(data), with_response=True)

    async def start_notify(
        self, characteristic: BleakGATTCharacteristic, callback: NotifyCallback, **kwargs: Any
    ) -> None:
        await self._require_peer().subscribe(characteristic.obj, lambda value: callback(bytearray(value)))

    async def stop_notify(self, characteristic: BleakGATTCharacteristic) -> None:
        await self._require_peer().unsubscribe(characteristic.obj)

