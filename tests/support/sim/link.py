"""The radio link between a simulated sensor and its central, as timing, in one place
for every front end (the bumble peripheral and the fake bleak backend).

`LinkTiming` is what a link of given parameters carries: a connection event every
`interval`, in which the central and the sensor take turns (an empty packet from the
central, T_IFS, a data packet from the sensor, T_IFS) until the next event is due; a
notification of n bytes is an L2CAP packet of n + 7 bytes cut into packets of at most
`data_length` bytes, each on air for its bits at the PHY's rate.

`SensorLink` drives one connection by that timing: each connection event it lets the
sensor's core make what is due and sends what the event carries, answers first. As a
controller runs its events whatever its host does, a late wake-up serves every event that
fell due meanwhile, up to a supervision time-out's worth (a link starved longer would have
been lost; the events beyond are logged as missed); a write's
answer leaves one interval after the event that carried the write; a supervision loss
keeps the link silent for the supervision time-out, then ends it (0x08). The fast setting
drops the timing: what is ready leaves at once.

A front end gives the link a radio: `att_mtu`, `send(characteristic, data)` with
characteristic "cmd" or "data", `end(reason)` (the link is gone, both sides see `reason`)
and `request_parameters(...)` (the sensor's request for connection parameters; the
front end answers `SensorLink.parameters_answered` and, once the central applies them,
`SensorLink.set_parameters`)."""

from __future__ import annotations

import asyncio
import bisect
import dataclasses
import math
from typing import Callable, Protocol

from .config import DATA_LENGTHS
from .core import WRITE_NOT_PERMITTED, AttWriteError

T_IFS = 150e-6  # inter-frame space, s
PHY_RATES = {"1M": 1e6, "2M": 2e6}  # bits per second, of each of PHYS
PREAMBLE = {"1M": 1, "2M": 2}  # octets
ACCESS_ADDRESS, LL_HEADER, CRC = 4, 2, 3  # octets
ATT_NOTIFY_HEADER, L2CAP_HEADER = 3, 4  # octets ahead of a notification's value

# What the sensor asks for after connecting: interval 12.5..25 ms, latency 0, supervision 3 s.
PREFERRED_INTERVAL = (0.0125, 0.025)
PREFERRED_LATENCY = 0
PREFERRED_TIMEOUT = 3.0

CONNECTION_TIMEOUT = 0x08
FAST_PERIOD = 0.010  # how often a fast link looks for data
FAST_BURST = 64  # notifications a fast link sends at one look, so one callback stays short


@dataclasses.dataclass(frozen=True)
class LinkTiming:
    interval: float = 0.0125  # s
    phy: str = "1M"
    data_length: int = 251  # LL payload octets
    supervision_timeout: float = 0.72  # s

    def __post_init__(self) -> None:
        if self.phy not in PHY_RATES:
            raise ValueError(f"unknown PHY {self.phy!r}: one of {sorted(PHY_RATES)}")
        if not DATA_LENGTHS[0] <= self.data_length <= DATA_LENGTHS[1]:
            raise ValueError(f"data length {self.data_length} outside {DATA_LENGTHS[0]}..{DATA_LENGTHS[1]}")
        if not 0.0075 <= self.interval <= 4.0:
            raise ValueError(f"connection interval {self.interval} s outside 7.5 ms..4 s")

    def packet_time(self, payload: int) -> float:
        """Seconds on air of one LL data packet with `payload` octets."""
        octets = PREAMBLE[self.phy] + ACCESS_ADDRESS + LL_HEADER + payload + CRC
        return octets * 8 / PHY_RATES[self.phy]

    def exchange_time(self, payload: int) -> float:
        """The central's empty packet and the sensor's packet, each followed by T_IFS."""
        return self.packet_time(0) + T_IFS + self.packet_time(payload) + T_IFS

    def notification_time(self, size: int) -> float:
        """Seconds of a connection event that a notification of `size` value bytes takes."""
        full, rest = divmod(size + ATT_NOTIFY_HEADER + L2CAP_HEADER, self.data_length)
        return full * self.exchange_time(self.data_length) + (self.exchange_time(rest) if rest else 0.0)

    @property
    def event_time(self) -> float:
        """The part of an interval a connection event may use: it ends T_IFS before the next one."""
        return self.interval - T_IFS

    def per_event(self, size: int) -> int:
        """Notifications of `size` bytes that one connection event carries."""
        return int(self.event_time // self.notification_time(size))

    def largest(self, budget: float, limit: int) -> int:
        """The largest notification (at most `limit` bytes) that fits `budget` seconds of an event; 0 if none."""
        sizes = range(1, limit + 1)
        return bisect.bisect_right(sizes, budget, key=self.notification_time)

    def with_parameters(self, interval: float, supervision_timeout: float) -> LinkTiming:
        return dataclasses.replace(self, interval=interval, supervision_timeout=supervision_timeout)


class Radio(Protocol):
    att_mtu: int

    def send(self, characteristic: str, data: bytes) -> None: ...
    def end(self, reason: int) -> None: ...
    def request_parameters(self, interval_min: float, interval_max: float, latency: int, timeout: float) -> None: ...


class SensorLink:
    """One connection of a sensor core, paced like a radio link (or not, when fast)."""

    def __init__(self, core, radio: Radio, timing: LinkTiming, clock: Callable[[], float]) -> None:
        self.core = core
        self.radio = radio
        self.timing = timing
        self.clock = clock
        self.fast = core.config.fast
        self.closed = False
        self.silent = False
        self.ended = asyncio.Event()
        self._wake = asyncio.Event()
        self._anchor = clock()  # connection events fall at anchor + k * interval
        self._next_event = self._anchor  # the first event not yet served
        self._task: asyncio.Task | None = None
        self._silence: asyncio.TimerHandle | None = None

    @property
    def att_mtu(self) -> int:
        return self.radio.att_mtu

    # ------------------------------------------------------------ the core's port

    def answer_time(self, heard: float) -> float:
        """When an answer to a write heard at `heard` may leave: in the event one interval after the one that
        carried the write (writes reach the sensor in the event that carries them)."""
        return heard if self.fast else self._event_at_or_before(heard) + self.timing.interval

    def wake(self) -> None:
        self._wake.set()

    def drop_link(self, reason: int) -> None:
        self.radio.end(reason)

    def call_later(self, delay: float, fn: Callable[[], None]) -> None:
        asyncio.get_running_loop().call_later(delay, lambda: None if self.closed else fn())

    def lose(self) -> None:
        """A supervision loss: silence both ways, then the end after the supervision time-out."""
        if self.silent or self.closed:
            return
        self.silent = True
        self.core.log("link_silent", timeout=self.timing.supervision_timeout)
        self._silence = asyncio.get_running_loop().call_later(
            self.timing.supervision_timeout, lambda: self.radio.end(CONNECTION_TIMEOUT))

    # ------------------------------------------------------------ the front end's calls

    def start(self) -> None:
        self.core.on_connect(self)
        self._log_parameters()
        self.radio.request_parameters(*PREFERRED_INTERVAL, PREFERRED_LATENCY, PREFERRED_TIMEOUT)
        self.core.log("parameters_requested", interval=list(PREFERRED_INTERVAL), latency=PREFERRED_LATENCY,
                      timeout=PREFERRED_TIMEOUT)
        self._task = asyncio.get_running_loop().create_task(self._run())

    async def write(self, request: bytes, with_response: bool) -> float | None:
        """Hands a write to the sensor in the connection event that carries it. Returns when
        the write's ATT answer may leave, or None when none ever does (a silent link, or a
        write command). A write request that the command characteristic does not offer fails
        with AttWriteError (write not permitted); such a write command is ignored."""
        now = self.clock()
        if not self.fast:
            await asyncio.sleep(self._event_at_or_after(now) - now)
        if self.silent or self.closed:
            self.core.log("unheard", request=request.hex())
            return None
        if with_response != self.core.write_with_response:
            self.core.log("refused_write", with_response=with_response, request=request.hex())
            if with_response:
                raise AttWriteError(WRITE_NOT_PERMITTED)
            return None
        self.core.on_write(request)
        return self.answer_time(self.clock()) if with_response else None

    def send_now(self) -> None:
        """Makes and sends what is due at once, off the event grid (a stack that delivers early)."""
        if not self.silent and not self.closed:
            now = self.clock()
            self.core.pump(now)
            self._send(now)

    def set_parameters(self, interval: float, supervision_timeout: float) -> None:
        """The central applied new connection parameters: events follow the new interval from the next one."""
        now = self.clock()
        self._anchor = self._next_event = self._event_at_or_after(now)
        self.timing = self.timing.with_parameters(interval, supervision_timeout)
        self._log_parameters()
        self._wake.set()

    def parameters_answered(self, accepted: bool) -> None:
        self.core.log("parameters_answered", accepted=accepted)

    def close(self) -> None:
        """The link ended (whoever ended it)."""
        if self.closed:
            return
        self.closed = True
        self.ended.set()
        if self._silence is not None:
            self._silence.cancel()
        if self._task is not None:
            self._task.cancel()

    # ------------------------------------------------------------ events

    def _log_parameters(self) -> None:
        t = self.timing
        self.core.log("connection_parameters", interval=t.interval, supervision_timeout=t.supervision_timeout,
                      phy=t.phy, data_length=t.data_length, fast=self.fast)

    def _event_at_or_before(self, when: float) -> float:
        interval = self.timing.interval
        return self._anchor + math.floor(max(0.0, when - self._anchor) / interval + 1e-9) * interval

    def _event_at_or_after(self, when: float) -> float:
        interval = self.timing.interval
        return self._anchor + math.ceil(max(0.0, when - self._anchor) / interval - 1e-9) * interval

    def serve_due(self, now: float) -> None:
        """Serves what is due at `now`: the moment itself when fast, else every connection event since the last
        served, the last supervision time-out's worth of them at most."""
        if self.fast:
            self._serve(now)
            return
        interval = self.timing.interval
        last = self._event_at_or_before(now)
        due = round((last - self._next_event) / interval) + 1
        kept = max(1, int(self.timing.supervision_timeout / interval))
        if due > kept:
            self.core.log("events_missed", events=due - kept)
        for back in range(min(due, kept) - 1, -1, -1):
            self._serve(last - back * interval)
        self._next_event = max(self._next_event, last + interval)

    def _serve(self, event: float) -> None:
        self.core.pump(event)
        self._send(event)

    async def _run(self) -> None:
        while not self.closed:
            if not self.silent:
                self.serve_due(self.clock())
            if self.silent or not self.core.busy:
                # Nothing to send: sleep until something is; it leaves at the next event, and the events
                # that passed meanwhile had nothing to carry.
                self._wake.clear()
                await self._wake.wait()
                if not self.fast:
                    now = self.clock()
                    self._next_event = self._event_at_or_after(now)
                    await asyncio.sleep(self._next_event - now)
            elif self.fast:
                self._wake.clear()
                try:
                    await asyncio.wait_for(self._wake.wait(), FAST_PERIOD)
                except TimeoutError:
                    pass
            else:
                now = self.clock()
                await asyncio.sleep(self._event_at_or_after(now + 1e-6) - now)

    def _send(self, now: float) -> None:
        limit = self.radio.att_mtu - 3
        budget = self.timing.event_time
        sent = used = 0
        while sent < FAST_BURST or not self.fast:
            room = limit if self.fast else self.timing.largest(budget - used, limit)
            if room <= 0:
                break
            item = self.core.next_notification(now, room)
            if item is None:
                break
            self.radio.send(*item)
            sent += 1
            used += self.timing.notification_time(len(item[1]))
        if sent:
            self.core.note_event(sent, used, now)
