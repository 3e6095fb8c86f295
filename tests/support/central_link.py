"""The central's side of one link to a simulated sensor, whatever stack carries it: it
collects what the sensor sends, waits on it and runs one request at a time. A subclass
writes the requests (`_write`) and feeds `_on_cmd` and `_on_data`."""

from __future__ import annotations

import asyncio

from sim.protocol import crc8, crc16
from waiting import bound

WAIT = bound(10.0)  # the longest a test waits for one exchange: a loaded machine may hold up its two ends


def _scan(stream, markers: tuple[int, ...], check: int, at: int = 0) -> tuple[list[tuple[int, int, bytes]], int]:
    """(position, marker, payload) of the valid frames from `at` on, and where the first frame that more bytes may
    yet complete starts (the stream's end if none): what lies before it is settled."""
    out, unsettled = [], None
    while at + 3 < len(stream):
        length = stream[at + 1]
        end = at + 2 + length + check
        if stream[at] in markers and length >= 2:
            if end > len(stream):
                unsettled = at if unsettled is None else unsettled
            else:
                payload = bytes(stream[at + 2 : end - check])
                if stream[end - check : end] == (crc16(payload) if check == 2 else bytes((crc8(payload),))):
                    out.append((at, stream[at], payload))
                    at = end
                    continue
        at += 1
    return out, at if unsettled is None else unsettled


def frames(stream: bytes, markers: tuple[int, ...], check: int) -> list[tuple[int, bytes]]:
    """(marker, payload) of the valid frames with one of `markers` in a byte stream, skipping
    what starts none; `check` is 2 for a CRC-16, 1 for a CRC-8."""
    return [(marker, payload) for _, marker, payload in _scan(stream, markers, check)[0]]


class FrameReader:
    """`frames` of a byte stream that keeps growing, each settled part read once: a link that waits on every
    notification would otherwise read the whole stream again each time."""

    def __init__(self, markers: tuple[int, ...], check: int) -> None:
        self._markers, self._check = markers, check
        self.clear()

    def clear(self) -> None:
        self._stream = bytearray()
        self._settled: list[tuple[int, bytes]] = []
        self._at = 0

    def add(self, data: bytes) -> None:
        self._stream += data

    def frames(self) -> list[tuple[int, bytes]]:
        found, self._at = _scan(self._stream, self._markers, self._check, self._at)
        self._settled += [(marker, payload) for at, marker, payload in found if at < self._at]
        return self._settled + [(marker, payload) for at, marker, payload in found if at >= self._at]


RESPONSE_FRAMES = ((0xAA, 0x55), 2)  # markers and check of the frames that carry responses


def _responses_of(found: list[tuple[int, bytes]]) -> list[bytes]:
    return [payload for marker, payload in found if marker == 0xAA and len(payload) >= 3]


def response_payloads(stream: bytes) -> list[bytes]:
    """Payloads of the valid response frames in a byte stream."""
    return _responses_of(frames(stream, *RESPONSE_FRAMES))


def packages_of(kind: str, notifications: list[bytes]) -> list[bytes]:
    """The data packages in what a sensor of stream `kind` sent, in order."""
    if kind == "plain":
        return list(notifications)
    if kind == "concat":
        return [payload for _, payload in frames(b"".join(notifications), (0x55,), 1)]
    return [payload for marker, payload in frames(b"".join(notifications), (0x55, 0xAA), 2) if marker == 0x55]


class CentralLink:
    def __init__(self) -> None:
        self.cmd_bytes = bytearray()
        self.data_notifications: list[bytes] = []
        self.arrived = asyncio.Event()
        self.seq = 0
        self._cmd_frames = FrameReader(*RESPONSE_FRAMES)
        self._data_frames = FrameReader(*RESPONSE_FRAMES)

    async def _write(self, request: bytes) -> None:
        raise NotImplementedError

    def _on_cmd(self, value: bytes) -> None:
        self.cmd_bytes += value
        self._cmd_frames.add(value)
        self.arrived.set()

    def _on_data(self, value: bytes) -> None:
        self.data_notifications.append(bytes(value))
        self._data_frames.add(value)
        self.arrived.set()

    def clear(self) -> None:
        """Forgets what arrived so far."""
        self.cmd_bytes.clear()
        self.data_notifications.clear()
        self._cmd_frames.clear()
        self._data_frames.clear()

    def responses(self) -> list[bytes]:
        """The responses on the command characteristic, then those in the data stream (a universal sensor's)."""
        return _responses_of(self._cmd_frames.frames() + self._data_frames.frames())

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
        await self._write(bytes((op, seq)) + args)
        key = bytes((op | 0x80, seq))
        await self.wait_for(lambda: any(p[:2] == key for p in self.responses()))
        payload = next(p for p in self.responses() if p[:2] == key)
        return payload[2], payload[3:]
