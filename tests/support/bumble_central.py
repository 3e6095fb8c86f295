"""A plain bumble central for the simulated sensor's tests: scan, connect, read the hello,
subscribe, send requests and collect notifications. It knows only bumble and the protocol
reference, not the SDK."""

from __future__ import annotations

import asyncio
import contextlib

from bumble.core import UUID
from bumble.device import Device, Peer
from bumble.hci import Address
from bumble.transport import open_transport

from central_link import WAIT, CentralLink, response_payloads
from sim.protocol import GATT

__all__ = ["SensorLink", "central", "response_payloads", "scan"]


@contextlib.asynccontextmanager
async def central(transport: str, address: str = "C0:00:00:00:00:01"):
    async with await open_transport(transport) as hci:
        device = Device.with_hci("central", Address(address), hci.source, hci.sink)
        await device.power_on()
        yield device


async def scan(device: Device, names: set[str], timeout: float = WAIT) -> dict:
    """Advertisements by name until every name in `names` was seen."""
    found: dict = {}
    done = asyncio.Event()

    def on_advertisement(advertisement) -> None:
        name = advertisement.data.get(0x09)
        if name is not None:
            text = name if isinstance(name, str) else bytes(name).decode()
            found[text] = advertisement
            if names <= found.keys():
                done.set()

    device.on("advertisement", on_advertisement)
    await device.start_scanning(filter_duplicates=False)
    try:
        await asyncio.wait_for(done.wait(), timeout)
    finally:
        device.remove_listener("advertisement", on_advertisement)
        await device.stop_scanning()
    return found


class SensorLink(CentralLink):
    """One connection to a simulated sensor."""

    def __init__(self, peer: Peer, chip: str) -> None:
        super().__init__()
        self.peer = peer
        self.gatt = GATT[chip]

    @classmethod
    async def open(cls, device: Device, address: Address, chip: str, mtu: int = 247) -> SensorLink:
        connection = await device.connect(address, timeout=WAIT)
        peer = Peer(connection)
        link = cls(peer, chip)
        await peer.request_mtu(mtu)
        await peer.discover_services([UUID(link.gatt["service"])])
        await peer.discover_characteristics()
        link.cmd = peer.get_characteristics_by_uuid(UUID(link.gatt["cmd"]))[0]
        link.data = peer.get_characteristics_by_uuid(UUID(link.gatt["data"]))[0]
        link.hello = bytes(await peer.read_value(link.cmd))
        await peer.subscribe(link.cmd, link._on_cmd)
        await peer.subscribe(link.data, link._on_data)
        return link

    async def _write(self, request: bytes) -> None:
        await self.peer.write_value(self.cmd, request, with_response=self.gatt["write_with_response"])
