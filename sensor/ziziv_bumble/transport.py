"""Transport configuration and the process's open host-stack transports.

A transport is opened on the loop of its first user and shared by moniker, so a scan,
a connection and the next scan on one dongle reuse one HCI transport."""

from __future__ import annotations

import asyncio
import enum
import os
from typing import Any

CLOSE_TIMEOUT = 3.0  # the longest close() waits for the owning loop
OPEN_TIMEOUT = 10.0  # the longest opening a transport may take (a dongle or socket that never answers)


class TransportScheme(enum.Enum):
    """The host stack's transport monikers."""

    SERIAL = "serial"
    UDP = "udp"
    TCP_CLIENT = "tcp-client"
    TCP_SERVER = "tcp-server"
    WS_CLIENT = "ws-client"
    WS_SERVER = "ws-server"
    PTY = "pty"
    FILE = "file"
    VHCI = "vhci"
    HCI_SOCKET = "hci-socket"
    USB = "usb"
    PYUSB = "pyusb"
    ANDROID_EMULATOR = "android-emulator"
    ANDROID_NETSIM = "android-netsim"
    UNIX = "unix"
    UNIX_CLIENT = "unix-client"
    UNIX_SERVER = "unix-server"

    @classmethod
    def from_string(cls, text: str) -> TransportScheme:
        """The scheme whose moniker is exactly `text` (case matters: "USB" is no scheme)."""
        if not isinstance(text, str):
            raise TypeError(f"transport scheme must be str, not {type(text).__name__}")
        try:
            return cls(text)
        except ValueError:
            raise ValueError(f"unknown transport scheme {text!r}") from None


class BumbleTransportCfg:
    """One transport: a scheme and the text after its first ":" (or nothing)."""

    __slots__ = ("scheme", "args")

    def __init__(self, scheme: TransportScheme, args: str | None = None) -> None:
        if not isinstance(scheme, TransportScheme):
            raise TypeError(f"scheme must be a TransportScheme, not {type(scheme).__name__}")
        if args is not None and not isinstance(args, str):
            raise TypeError(f"args must be str or None, not {type(args).__name__}")
        self.scheme = scheme
        self.args = args

    @property
    def moniker(self) -> str:
        return self.scheme.value if self.args is None else f"{self.scheme.value}:{self.args}"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, BumbleTransportCfg) and other.moniker == self.moniker

    def __hash__(self) -> int:
        return hash(self.moniker)

    def __repr__(self) -> str:
        return f"BumbleTransportCfg({self.scheme!r}, {self.args!r})"


def _random_static_address() -> str:
    # The virtual link routes by address, so every transport's central gets its own.
    raw = bytearray(os.urandom(6))
    raw[0] |= 0xC0
    return ":".join(f"{b:02X}" for b in raw)


class OpenTransport:
    """An open host-stack transport, owned by the loop that opened it."""

    def __init__(self, moniker: str, transport: Any, loop: asyncio.AbstractEventLoop) -> None:
        self.moniker = moniker
        self.transport = transport
        self.loop = loop
        self.address = _random_static_address()
        self._closed = False

    @property
    def source(self) -> Any:
        return self.transport.source

    @property
    def sink(self) -> Any:
        return self.transport.sink

    @property
    def lost(self) -> bool:
        terminated = getattr(self.transport.source, "terminated", None)
        return terminated is not None and terminated.done()

    def usable_on(self, loop: asyncio.AbstractEventLoop) -> bool:
        return not self._closed and not self.lost and self.loop is loop

    async def close(self) -> None:
        """Closes on the owning loop while it runs (at most CLOSE_TIMEOUT), else directly."""
        if self._closed:
            return
        self._closed = True
        if transports.get(self.moniker) is self:
            del transports[self.moniker]
        try:
            current = asyncio.get_running_loop()
        except RuntimeError:
            current = None
        if current is self.loop:
            await asyncio.wait_for(self.transport.close(), CLOSE_TIMEOUT)
        elif self.loop.is_running():
            future = asyncio.run_coroutine_threadsafe(self.transport.close(), self.loop)
            await asyncio.wait_for(asyncio.wrap_future(future), CLOSE_TIMEOUT)
        else:
            self._close_without_loop()

    def _close_without_loop(self) -> None:
        # The owning loop is gone: close the socket or USB handles of each half as is.
        for half in (self.transport.source, self.transport.sink):
            close = getattr(half, "close", None)
            if close is not None:
                try:
                    close()
                except Exception:
                    pass


transports: dict[str, OpenTransport] = {}
"""The open transports by moniker; each value has an awaitable close()."""


async def acquire_transport(cfg: BumbleTransportCfg) -> OpenTransport:
    """The open transport for `cfg` on the running loop: the shared one, or a new one."""
    from bumble.transport import open_transport

    loop = asyncio.get_running_loop()
    entry = transports.get(cfg.moniker)
    if entry is not None and entry.usable_on(loop):
        return entry
    if entry is not None:
        try:
            await entry.close()
        except Exception:
            pass  # a dead or foreign transport is replaced in any case
    entry = OpenTransport(cfg.moniker, await asyncio.wait_for(open_transport(cfg.moniker), OPEN_TIMEOUT), loop)
    transports[cfg.moniker] = entry
    return entry


class TransportUser:
    """What the scanner and the client share: they reach their transport only through
    these two methods, which host mode may replace."""

    _cfg: BumbleTransportCfg
    _transport: OpenTransport | None

    async def _acquire_transport(self) -> OpenTransport:
        self._transport = await acquire_transport(self._cfg)
        return self._transport

    async def _close_transport(self) -> None:
        transport, self._transport = self._transport, None
        if transport is not None:
            await transport.close()
