"""SimHub: N simulated sensors on one LocalLink, reached by centrals over bumble's TCP
transport on 127.0.0.1, one virtual dongle (controller) per TCP client. The hub listens on
one port per dongle it offers (`dongles`), so that a central that keeps one transport per
moniker, as the host-mode adapter does, finds each of them as a dongle of its own.

A dongle whose client goes away ends its links at once (reason 0x08), so the sensors
see the disconnection and advertise again; a reset of the dongle does the same. Every
dongle gets its own public address, since the link routes by address."""

from __future__ import annotations

import asyncio
import itertools
import logging
import threading
from typing import Sequence

from bumble import hci
from bumble.controller import Controller
from bumble.link import LocalLink
from bumble.transport.common import PacketParser, StreamPacketSink

from .config import SimSensorConfig
from .core import SimSensorCore
from .peripheral import ACL_PACKET_LENGTH, BumblePeripheral, end_le_links
from .scan_hold import StopAtScan

logger = logging.getLogger(__name__)


def _bound(timeout: float | None) -> float:
    """`timeout`, or else the tests' bound on a wait for the build under test. Only the tests' process starts and
    calls a hub on a thread, and only there are the tests' helpers on the path: not in a hub process of its own."""
    if timeout is not None:
        return timeout
    from waiting import WAIT
    return WAIT


CONNECTION_TIMEOUT = 0x08


class SimDongleController(Controller):
    def __init__(self, *args, stop_at_scan: StopAtScan, **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.stop_at_scan = stop_at_scan

    def on_hci_le_set_scan_enable_command(self, command: hci.HCI_LE_Set_Scan_Enable_Command):
        self._scan_enable(command.le_scan_enable)
        return super().on_hci_le_set_scan_enable_command(command)

    def on_hci_le_set_extended_scan_enable_command(self, command: hci.HCI_LE_Set_Extended_Scan_Enable_Command):
        self._scan_enable(command.enable)
        return super().on_hci_le_set_extended_scan_enable_command(command)

    def _scan_enable(self, enable: int) -> None:
        if enable:
            self.stop_at_scan.scan_started()

    def end_links(self, reason: int = CONNECTION_TIMEOUT) -> None:
        end_le_links(self, reason, tell_host=False)  # its host is gone
        self.le_legacy_advertiser.stop()
        self.le_scan_enable = False

    def on_hci_reset_command(self, command: hci.HCI_Reset_Command):
        self.end_links()
        self.pending_le_connection = None
        return super().on_hci_reset_command(command)

    def on_hci_le_create_connection_cancel_command(self, command: hci.HCI_LE_Create_Connection_Cancel_Command):
        # As a real controller: the pending connect ends, reported after the command's completion.
        pending = self.pending_le_connection
        if pending is None:
            return hci.HCI_StatusReturnParameters(hci.HCI_ErrorCode.COMMAND_DISALLOWED_ERROR)
        self.pending_le_connection = None
        ended = hci.HCI_LE_Connection_Complete_Event(
            status=hci.HCI_ErrorCode.UNKNOWN_CONNECTION_IDENTIFIER_ERROR, connection_handle=0, role=hci.Role.CENTRAL,
            peer_address_type=pending.peer_address_type, peer_address=pending.peer_address, connection_interval=0,
            peripheral_latency=0, supervision_timeout=0, central_clock_accuracy=0)
        asyncio.get_running_loop().call_soon(self.send_hci_packet, ended)
        return hci.HCI_StatusReturnParameters(hci.HCI_ErrorCode.SUCCESS)


class _DongleProtocol(asyncio.Protocol):
    def __init__(self, hub: SimHub) -> None:
        self.hub = hub
        self.controller: SimDongleController | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        number = next(self.hub._dongle_numbers)
        address = f"F0:00:00:00:{number >> 8 & 0xFF:02X}:{number & 0xFF:02X}"
        self.controller = SimDongleController(f"dongle-{number}", host_sink=StreamPacketSink(transport),
                                              link=self.hub.link, public_address=address,
                                              stop_at_scan=self.hub.stop_at_scan)
        self.controller.le_acl_data_packet_length = ACL_PACKET_LENGTH
        self.parser = PacketParser(self.controller)
        self.hub.dongles.add(self)
        self.transport = transport

    def data_received(self, data: bytes) -> None:
        self.parser.feed_data(data)

    def connection_lost(self, exc: Exception | None) -> None:
        controller = self.controller
        if controller is None:
            return
        controller.host = None  # nothing more to a closed socket
        controller.end_links()
        if controller in self.hub.link.controllers:
            self.hub.link.remove_controller(controller)
        self.hub.dongles.discard(self)
        self.controller = None


class SimHub:
    def __init__(self, configs: Sequence[SimSensorConfig], host: str = "127.0.0.1", port: int = 0,
                 dongles: int = 1) -> None:
        macs = [c.mac for c in configs]
        if len(set(macs)) != len(macs):
            raise ValueError("two simulated sensors share a MAC")
        self.configs = list(configs)
        self.host = host
        self.port = port
        self.ports: list[int] = []
        self.dongle_count = max(1, dongles)
        self.cores = [SimSensorCore(c) for c in self.configs]
        self.peripherals: list[BumblePeripheral] = []
        self.dongles: set[_DongleProtocol] = set()
        self._dongle_numbers = itertools.count(1)
        self._servers: list[asyncio.AbstractServer] = []
        self._thread: threading.Thread | None = None
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop: asyncio.Event | None = None
        self.probe = None  # the subprocess's wake-up probe, once asked for
        self.stop_at_scan = StopAtScan()  # a dongle's central

    @property
    def transport(self) -> str:
        return f"tcp-client:{self.host}:{self.port}"

    @property
    def transports(self) -> list[str]:
        """One moniker per dongle offered, the first being `transport`."""
        return [f"tcp-client:{self.host}:{port}" for port in self.ports]

    # ------------------------------------------------------------ in a running loop

    async def start(self) -> None:
        self.link = LocalLink()
        for core in self.cores:
            peripheral = BumblePeripheral(core, self.link)
            await peripheral.start()
            self.peripherals.append(peripheral)
        for index in range(self.dongle_count):
            server = await asyncio.get_running_loop().create_server(
                lambda: _DongleProtocol(self), self.host, self.port if index == 0 else 0)
            self._servers.append(server)
            self.ports.append(server.sockets[0].getsockname()[1])
        self.port = self.ports[0]

    def link_figures(self, core: SimSensorCore) -> dict:
        """The sensor's link statistics and, while connected, its connection's parameters."""
        figures = {**core.link_stats, "sent_data": core.sent_data, "idle": core.idle, "streaming": core.streaming}
        link = core.port
        if link is not None:
            t = link.timing
            figures.update(interval=t.interval, supervision_timeout=t.supervision_timeout, phy=t.phy,
                           data_length=t.data_length, att_mtu=link.att_mtu, fast=link.fast)
        return figures

    def scanning(self) -> int:
        """How many dongles scan now."""
        return sum(1 for dongle in self.dongles if dongle.controller is not None and dongle.controller.le_scan_enable)

    def dongle_unplug(self) -> None:
        """Every dongle vanishes: its central's transport ends and its links end (0x08).
        The listener stays, so a central may plug in again."""
        for core in self.cores:
            core.log("fault", action="dongle_unplug", dongles=len(self.dongles))
        for dongle in list(self.dongles):
            dongle.transport.abort()
            dongle.connection_lost(None)

    async def aclose(self) -> None:
        for server in self._servers:
            server.close()
        for dongle in list(self.dongles):
            dongle.transport.abort()
            dongle.connection_lost(None)
        for peripheral in self.peripherals:
            await peripheral.close()
        for server in self._servers:
            await asyncio.wait_for(server.wait_closed(), 1.0)

    async def serve(self, ready=None) -> None:
        """start(), then run until stop() (or cancellation), then aclose()."""
        self._stop = asyncio.Event()
        self._loop = asyncio.get_running_loop()
        try:
            await self.start()
            if ready is not None:
                ready()
            await self._stop.wait()
        finally:
            await self.aclose()

    def stop(self) -> None:
        """Ends serve() from any thread."""
        if self._loop is not None and self._stop is not None and not self._loop.is_closed():
            self._loop.call_soon_threadsafe(self._stop.set)

    def call(self, fn, timeout: float | None = None):
        """Runs fn() on the hub's loop (from another thread) and returns its result."""
        async def run():
            return fn()
        return asyncio.run_coroutine_threadsafe(run(), self._loop).result(_bound(timeout))

    # ------------------------------------------------------------ on a daemon thread

    def start_in_thread(self, timeout: float | None = None) -> SimHub:
        timeout = _bound(timeout)
        ready = threading.Event()
        failure: list[BaseException] = []

        def main() -> None:
            try:
                asyncio.run(self.serve(ready.set))
            except BaseException as error:  # reported to the starter
                failure.append(error)
                ready.set()

        self._thread = threading.Thread(target=main, name="SimHub", daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise TimeoutError(f"SimHub not ready within {timeout} s")
        if failure:
            raise RuntimeError("SimHub failed to start") from failure[0]
        return self

    def close(self, timeout: float | None = None) -> None:
        timeout = _bound(timeout)
        self.stop()
        if self._thread is not None:
            self._thread.join(timeout)
            if self._thread.is_alive():
                raise TimeoutError(f"SimHub did not stop within {timeout} s")
            self._thread = None
