"""The one host-stack device of an open transport, shared by its scanner and clients.

bumble's newest Host on a transport takes all of its incoming packets, so users that
built a Device each would break one another. Each user holds the shared device through a
DeviceHold instead; the first powers it on, the last one's leaving powers it off, and the
next user gets a fresh one."""

from __future__ import annotations

import asyncio
import contextlib
from typing import Any, Callable, Coroutine

from bumble import hci
from bumble.core import TimeoutError as HostTimeoutError
from bumble.device import Connection, Device

from .transport import CLOSE_TIMEOUT, OpenTransport, TransportInUseError

CANCEL_TIMEOUT = 1.0  # the longest the controller may take over what a user gave up: a connect, a scan's start or stop


def _address_text(address: Any) -> str:
    return address.to_string(False) if isinstance(address, hci.Address) else str(address).upper()


class SharedDevice:
    def __init__(self, transport: OpenTransport) -> None:
        self.transport = transport
        self.scanning: DeviceHold | None = None  # the hold whose scan runs: one scan at a time
        self.initiating = asyncio.Lock()  # the controller initiates one connection at a time
        self._device: Device | None = None
        self._power = asyncio.Lock()

    async def hold(self, user: Any) -> DeviceHold:
        """`user`'s hold on the device, which the first user powers on."""
        async with self._power:
            if self._device is None:
                transport = self.transport
                address = hci.Address(transport.address)
                device = Device.with_hci("sensor-sdk", address, transport.source, transport.sink)
                await device.power_on()
                self._device = device
            return DeviceHold(self, user, self._device)

    async def power_off_unused(self) -> None:
        """Powers the device off and drops it once no user holds it."""
        if self.transport.users:
            return
        async with self._power:
            if self.transport.users or self._device is None:
                return
            device, self._device = self._device, None
            if not self.transport.closed and not self.transport.lost:
                await asyncio.wait_for(device.power_off(), CLOSE_TIMEOUT)


async def _carried_out(command: Coroutine[Any, Any, Any]) -> None:
    """Awaits a controller command that its user must not cut short: the controller carries it out once sent, and
    the device's state must say so. A cancellation that comes meanwhile passes once the command has ended, or
    CANCEL_TIMEOUT after it came."""
    step = asyncio.ensure_future(command)
    step.add_done_callback(lambda done: done.cancelled() or done.exception())  # taken even when nobody awaits it
    try:
        await asyncio.shield(step)
    except asyncio.CancelledError:
        await asyncio.wait((step,), timeout=CANCEL_TIMEOUT)
        step.cancel()
        raise


async def hold_device(transport: OpenTransport, user: Any) -> DeviceHold:
    """`user`'s hold on the device that every user of `transport` shares."""
    if transport.device is None:
        transport.device = SharedDevice(transport)
    return await transport.device.hold(user)


class DeviceHold:
    """One user's hold on the shared device. Like a device of its own, it has
    stop_scanning() and power_off(), which is how a scan ends (host mode's scanner stop
    calls both); power_off() lets go, and powers the device off only when no other user
    holds it."""

    def __init__(self, shared: SharedDevice, user: Any, device: Device) -> None:
        self.device = device
        self._shared = shared
        self._user = user
        self._listener: Callable[[Any], None] | None = None

    # ------------------------------------------------------------ scanning

    async def start_scanning(self, active: bool, on_advertisement: Callable[[Any], None]) -> None:
        shared = self._shared
        if shared.scanning is not None:
            raise TransportInUseError(f"a scan already runs on transport {shared.transport.moniker}")
        shared.scanning = self
        self._listener = on_advertisement
        self.device.on("advertisement", on_advertisement)
        try:
            await _carried_out(self.device.start_scanning(active=active, filter_duplicates=False))
        except BaseException:
            try:
                if self.device.scanning:  # given up as the controller started: it stops, for the next scan
                    await _carried_out(self.device.stop_scanning())
            except Exception:
                pass  # the failure that ended the start is what its user sees
            finally:
                self._stop_listening()
            raise

    async def stop_scanning(self) -> None:
        try:
            if self._shared.scanning is self:
                await _carried_out(self.device.stop_scanning())
        finally:
            self._stop_listening()  # else the next scan finds the device taken by this one

    def _stop_listening(self) -> None:
        if self._listener is not None:
            self.device.remove_listener("advertisement", self._listener)
            self._listener = None
        if self._shared.scanning is self:
            self._shared.scanning = None

    async def power_off(self) -> None:
        if self._shared.scanning is self:
            await self.stop_scanning()
        await self._shared.transport.let_go(self._user)

    # ------------------------------------------------------------ connecting

    async def connect(self, address: Any, deadline: float) -> Connection:
        """A new link to `address`, up by `deadline` (on the loop's clock). Waiting for
        another user's connect counts against this one's deadline."""
        initiating = self._shared.initiating
        async with asyncio.timeout_at(deadline):
            await initiating.acquire()
        try:
            text = _address_text(address)
            if any(_address_text(link.peer_address) == text for link in self.device.connections.values()):
                moniker = self._shared.transport.moniker
                raise TransportInUseError(f"{text} is already connected through transport {moniker}")
            timeout = max(0.0, deadline - asyncio.get_running_loop().time())
            attempt = asyncio.ensure_future(self.device.connect(address, timeout=timeout))
            try:
                return await asyncio.shield(attempt)
            except HostTimeoutError:
                raise TimeoutError(f"no link to {text} within the deadline") from None
            except asyncio.CancelledError:
                await self._abandon(attempt)
                raise
        finally:
            initiating.release()

    async def _abandon(self, attempt: asyncio.Future) -> None:
        """Ends an attempt that its user gave up without cutting bumble's connect short
        (it must see the controller's answer): the controller is told to stop, and a link
        that came up all the same is closed, so the next user can connect."""
        try:
            async with asyncio.timeout(CANCEL_TIMEOUT):
                if not attempt.done():
                    with contextlib.suppress(hci.HCI_Error):  # nothing left to cancel
                        await self.device.send_sync_command(hci.HCI_LE_Create_Connection_Cancel_Command())
                connection = await attempt
                await connection.disconnect()
        except Exception:
            pass  # the failure that ended the connect is what its user sees
        finally:
            if not attempt.done():
                attempt.cancel()
