"""Transport configuration and the process's open host-stack transports.

A transport is opened on the loop of its first user and shared by moniker, so a scan,
a connection and the next scan on one dongle reuse one HCI transport. Its users (the
scanner and every client on it) share one host-stack device as well, so they all run on
the owning loop: a user on another loop is refused while the transport is held."""

from __future__ import annotations

import asyncio
import enum
import os
import weakref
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


class TransportInUseError(RuntimeError):
    """Refused: the transport's present users would break (its loop, its scan or a link)."""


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
        self.users: weakref.WeakSet[Any] = weakref.WeakSet()  # the scanner and clients that hold it
        self.device: Any = None  # their shared host-stack device (shared_device.SharedDevice), made on first need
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

    @property
    def closed(self) -> bool:
        return self._closed

    def usable_on(self, loop: asyncio.AbstractEventLoop) -> bool:
        return not self._closed and not self.lost and self.loop is loop

    def held_elsewhere(self, loop: asyncio.AbstractEventLoop) -> bool:
        """Live users on another loop that is still open: replacing the transport would end them."""
        return bool(self.users) and not self._closed and not self.lost and self.loop is not loop \
            and not self.loop.is_closed()

    async def let_go(self, user: Any) -> None:
        """`user` stops using the transport; the last one's leaving powers the shared device off.
        The transport itself stays open (see TransportUser._close_transport)."""
        self.users.discard(user)
        if not self.users and self.device is not None:
            await self.device.power_off_unused()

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

_opening: dict[str, asyncio.Future] = {}  # monikers being opened, done when the opening ends


def _refuse_other_loop(moniker: str) -> TransportInUseError:
    return TransportInUseError(
        f"transport {moniker} is in use on another event loop: its users share one host-stack device, "
        "which runs on the loop that opened it")


async def acquire_transport(cfg: BumbleTransportCfg, user: Any) -> OpenTransport:
    """The open transport for `cfg` on the running loop, held by `user`: the shared one, or
    a new one. A transport that is held on another loop is refused, never replaced."""
    from bumble.transport import open_transport

    loop = asyncio.get_running_loop()
    moniker = cfg.moniker
    while True:
        opening = _opening.get(moniker)
        if opening is not None:  # opened by another user at this moment: take what it opens
            if opening.get_loop().is_closed():  # its opener's loop ended mid-open
                del _opening[moniker]
                continue
            if opening.get_loop() is not loop:
                raise _refuse_other_loop(moniker)
            await asyncio.shield(opening)
            continue
        entry = transports.get(moniker)
        if entry is None:
            break
        if entry.usable_on(loop):
            entry.users.add(user)
            return entry
        if entry.held_elsewhere(loop):
            raise _refuse_other_loop(moniker)
        try:
            await entry.close()
        except Exception:
            pass  # a dead or unused foreign transport is replaced in any case
    opened = _opening[moniker] = loop.create_future()
    try:
        entry = OpenTransport(moniker, await asyncio.wait_for(open_transport(moniker), OPEN_TIMEOUT), loop)
        transports[moniker] = entry
        entry.users.add(user)
        return entry
    finally:
        if _opening.get(moniker) is opened:
            del _opening[moniker]
        opened.set_result(None)


class TransportUser:
    """What the scanner and the client share: they reach their transport only through
    these two methods, which host mode may replace (it keeps transports open)."""

    _cfg: BumbleTransportCfg
    _transport: OpenTransport | None

    async def _acquire_transport(self) -> OpenTransport:
        self._transport = await acquire_transport(self._cfg, self)
        return self._transport

    async def _close_transport(self) -> None:
        """Lets go of the transport and closes it when no other user holds it."""
        transport, self._transport = self._transport, None
        if transport is not None:
            await transport.let_go(self)
            if not transport.users:
                await transport.close()
