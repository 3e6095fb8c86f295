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

from sim.protocol import GATT, crc16

WAIT = 3.0  # the longest a test waits for one exchange


def response_payloads(stream: bytes) -> list[bytes]:
    """Payloads of the valid response frames in a byte stream."""
    out, at = [], 0
    while at + 3 < len(stream):
        length = stream[at + 1]
        end = at + 2 + length + 2
        if stream[at] == 0xAA and length >= 3 and end <= len(stream) and \
                stream[end - 2 : end] == crc16(stream[at + 2 : end - 2]):
            out.append(stream[at + 2 : end - 2])
            at = end
        elif stream[at] == 0x55 and length >= 2 and end <= len(stream) and \
                stream[end - 2 : end] == crc16(stream[at + 2 : end - 2]):
            at = end
        else:
            at += 1
    return out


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


class SensorLink:
    """One connection to a simulated sensor."""

    def __init__(self, peer: Peer, chip: str) -> None:
        self.peer = peer
        self.gatt = GATT[chip]
        self.cmd_bytes = bytearray()
        self.data_notifications: list[bytes] = []
        self.arrived = asyncio.Event()
        self.seq = 0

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

    def _on_cmd(self, value: bytes) -> None:
        self.cmd_bytes += value
        self.arrived.set()

    def _on_data(self, value: bytes) -> None:
        self.data_notifications.append(bytes(value))
        self.arrived.set()

    def responses(self) -> list[bytes]:
        return response_payloads(bytes(self.cmd_bytes) + b"".join(self.data_notifications))

    async def wait_for(self, predicate, timeout: float = WAIT) -> None:
        async def loop() -> None:
            while not predicate():
                self.arrived.clear()
                await self.arrived.wait()
        await asyncio.wait_for(loop(), timeout)

    async def command(self, op: int, args: bytes = b"", seq: int | None = None) -> tuple[int, bytes]:
        """Sends one request and waits for its response: (status, data)."""
        seq = self.seq if seq is None else seq
        self.seq = (seq + 1) & 0xFF
        await self.peer.write_value(self.cmd, bytes((op, seq)) + args,
                                    with_response=self.gatt["write_with_response"])
        key = bytes((op | 0x80, seq))
        await self.wait_for(lambda: any(p[:2] == key for p in self.responses()))
        payload = next(p for p in self.responses() if p[:2] == key)
        return payload[2], payload[3:]
