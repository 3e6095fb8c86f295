"""The link model of the simulated sensor: what a connection event carries (against figures
worked out by hand from BLE timing), and a SensorLink over a radio of the test's: answers
one interval after the write's event or at once when fast, the write types a chip takes,
the event capacity under a full backlog, a supervision loss and the parameter request."""

from __future__ import annotations

import asyncio
import itertools
import types

import pytest

from sim import PRESETS, AttWriteError, SimSensorCore
from sim.link import LinkTiming, SensorLink


# Air time by hand: a packet is preamble (1 octet on 1M, 2 on 2M) + access address 4 + header 2
# + payload + CRC 3, 8 bits an octet at 1 or 2 Mbit/s; an exchange is the central's empty
# packet, T_IFS (150 us), the sensor's packet, T_IFS; an event ends T_IFS before the next.
@pytest.mark.parametrize("interval, phy, data_length, size, per_event", [
    (0.0075, "1M", 251, 244, 2),  # 80 + 150 + 2088 + 150 = 2468 us an exchange; 7350 us
    (0.025, "2M", 251, 244, 17),  # 44 + 150 + 1048 + 150 = 1392 us; 24850 us
    (0.0125, "1M", 27, 20, 18),  # 27 octets with ATT and L2CAP headers: 80 + 150 + 296 + 150 = 676 us
    (0.0125, "1M", 27, 244, 1),  # 251 octets in 9 packets of 27 and one of 8: 6608 us
    (0.015, "2M", 27, 182, 4),  # 189 octets: 7 x (44 + 150 + 152 + 150) = 3472 us; 14850 us
])
def test_a_connection_event_carries_what_ble_timing_allows(interval, phy, data_length, size, per_event):
    timing = LinkTiming(interval=interval, phy=phy, data_length=data_length)
    assert timing.per_event(size) == per_event
    assert timing.largest(timing.notification_time(size), 512) == size


class Radio:
    def __init__(self, mtu: int = 247) -> None:
        self.att_mtu = mtu
        self.sent: list[tuple[float, str, bytes]] = []
        self.ended: list[tuple[float, int]] = []
        self.requests: list[tuple] = []
        self.link: SensorLink | None = None
        self.arrived = asyncio.Event()

    def send(self, characteristic: str, data: bytes) -> None:
        self.sent.append((self.link.clock(), characteristic, data))
        self.arrived.set()

    def end(self, reason: int) -> None:
        self.ended.append((self.link.clock(), reason))
        self.link.close()
        self.link.core.on_disconnect(reason)
        self.arrived.set()

    def request_parameters(self, *values) -> None:
        self.requests.append(values)

    async def until(self, predicate, timeout: float = 5.0) -> None:
        async def wait() -> None:
            while not predicate():
                self.arrived.clear()
                await self.arrived.wait()
        await asyncio.wait_for(wait(), timeout)


def linked(preset: str, interval: float = 0.02, timeout: float = 0.3, **changes) -> tuple[SimSensorCore, Radio]:
    core = SimSensorCore(PRESETS[preset].with_settings(**changes))
    radio = Radio(core.config.mtu)
    timing = LinkTiming(interval=interval, phy=core.config.phy, data_length=core.config.data_length,
                        supervision_timeout=timeout)
    radio.link = SensorLink(core, radio, timing, core.clock)
    radio.link.start()
    return core, radio


def answers(radio: Radio) -> list[float]:
    return [t for t, _, data in radio.sent if data[:1] == b"\xaa" and data[2:3] == b"\x83"]


@pytest.mark.parametrize("fast", [False, True])
def test_an_answer_leaves_one_interval_after_the_writes_event_unless_fast(fast):
    interval = 4.0 if fast else 0.05  # a fast link answers long before such an interval ends

    async def body():
        core, radio = linked("ppg_rfstar", interval=interval, fast=fast)
        written = []
        for seq in range(3):
            written.append(core.clock())
            assert await radio.link.write(bytes((0x03, seq)), with_response=False) is None  # a write command: no ATT answer
            await radio.until(lambda: len(answers(radio)) > seq, timeout=2.0)
        radio.link.close()
        return written, answers(radio), radio.requests

    written, sent, requests = asyncio.run(body())
    if not fast:
        assert min(answer - write for write, answer in zip(written, sent)) >= interval
    assert requests == [(0.0125, 0.025, 0, 3.0)]  # asked for at once


@pytest.mark.parametrize("preset, with_response, outcome", [
    ("ppg_rfstar", True, "refused"),  # its command characteristic offers write without response only
    ("ppg_rfstar", False, "answered"),
    ("eeg8_universal_tav", False, "ignored"),  # write with response only
    ("eeg8_universal_tav", True, "answered"),
])
def test_a_chip_takes_only_its_write_type(preset, with_response, outcome):
    async def body():
        core, radio = linked(preset, fast=True)
        try:
            when = await radio.link.write(bytes((0x03, 1)), with_response=with_response)
        except AttWriteError as error:
            return "refused", error.code, core
        radio.link.close()  # a fast link hands the write to the sensor before the write returns
        heard = bool(core.events_of("command"))
        assert (when is not None) == (heard and with_response)
        return ("answered" if heard else "ignored"), None, core

    result, code, core = asyncio.run(body())
    assert result == outcome
    assert code == (0x03 if outcome == "refused" else None)
    assert bool(core.events_of("refused_write")) == (outcome in ("refused", "ignored"))


@pytest.mark.quiet
def test_a_full_backlog_leaves_at_what_each_event_carries():
    async def body():
        # Twenty times the EEG rate: half as much again as the link carries, so a backlog builds and every event
        # after the first few is full.
        core, radio = linked("eeg8_universal_tav", interval=0.0075, speed=20.0)
        await radio.link.write(bytes((0x04, 0)) + (0x08).to_bytes(4, "little"), with_response=True)
        await radio.until(lambda: len(radio.sent) >= 200)
        radio.link.close()
        return core, radio

    core, radio = asyncio.run(body())
    # The first events carry what the sensor had made by then, which a late wake-up of its generator can make
    # less than an event holds; after 100 notifications the backlog is tens of notifications deep.
    sizes = {len(data) for _, _, data in radio.sent[100:-1]}
    assert sizes == {244}  # full notifications
    assert core.link_stats["most_in_an_event"] == 5  # 2M, 251: 44 + 150 + 1048 + 150 us each, in 7350 us
    assert core.link_stats["most_airtime"] <= 0.0075 - 150e-6


def test_a_supervision_loss_is_silent_until_the_time_out_then_ends_with_0x08():
    async def body():
        core, radio = linked("eeg8_universal_tav", interval=0.02, timeout=0.3)
        await radio.link.write(bytes((0x04, 0)) + (0x08).to_bytes(4, "little"), with_response=True)
        await radio.until(lambda: len(radio.sent) >= 5)
        lost = core.clock()
        core.link_loss(0x08, mode="supervision")
        sent = len(radio.sent)
        assert await radio.link.write(bytes((0x03, 1)), with_response=True) is None  # unheard
        await radio.until(lambda: radio.ended)
        return core, radio, lost, sent

    core, radio, lost, sent = asyncio.run(body())
    (ended, reason), = radio.ended
    assert reason == 0x08 and ended - lost >= 0.3
    assert len(radio.sent) == sent
    assert [e["reason"] for e in core.events_of("disconnected")] == [0x08]
    assert core.events_of("unheard")


def test_an_answer_is_due_after_the_event_that_carried_its_write_however_late_it_is_made():
    # The sensor's clock moves on by a third of an interval at every look, as a starved hub's does while it makes
    # the answer: the answer is still due one interval after the event that carried the write.
    interval = 0.05
    looks = itertools.count()
    core = SimSensorCore(PRESETS["ppg_rfstar"], clock=lambda: next(looks) * interval / 3)
    timing = LinkTiming(interval=interval, phy=core.config.phy, data_length=core.config.data_length,
                        supervision_timeout=0.3)
    core.on_connect(SensorLink(core, Radio(core.config.mtu), timing, core.clock))
    for seq in range(6):
        core.on_write(bytes((0x03, seq)))
    waits = [answer["due"] - write["t"] for write, answer in zip(core.events_of("command"), core.events_of("response"))]
    assert len(waits) == 6 and all(0 < t <= interval + 1e-9 for t in waits), waits


def test_new_parameters_move_the_events_from_the_next_one():
    async def body():
        core, radio = linked("ppg_rfstar", interval=0.5)
        radio.link.set_parameters(0.05, 3.0)
        for seq in range(2):
            await radio.link.write(bytes((0x03, seq)), with_response=False)
            await radio.until(lambda: len(answers(radio)) > seq)
        radio.link.close()
        return core

    core = asyncio.run(body())
    # On the model's own clock: the write's time, and the event its answer was given. The event that carried
    # it is never earlier, and later only when a loaded machine woke the link late.
    heard, made, sent = core.events_of("command"), core.events_of("response"), core.events_of("answer_sent")
    waits = [answer["due"] - write["t"] for write, answer in zip(heard, made)]
    assert len(waits) == 2 and all(0 < t <= 0.05 + 1e-6 for t in waits), waits  # one new interval after the write's
    assert all(carried["at"] >= answer["due"] - 1e-6 for answer, carried in zip(made, sent))
    logged = core.events_of("connection_parameters")
    assert [(e["interval"], e["supervision_timeout"]) for e in logged] == [(0.5, 0.3), (0.05, 3.0)]


class EveryEvent:
    """A core with one notification for each connection event, on a clock the test sets: it notes the event
    each pump was for."""

    config = types.SimpleNamespace(fast=False)
    busy = True

    def __init__(self) -> None:
        self.now = 100.0
        self.pumped: list[float] = []
        self.given: set[float] = set()
        self.logged: list[dict] = []

    def clock(self) -> float:
        return self.now

    def pump(self, event: float) -> None:
        self.pumped.append(event)

    def next_notification(self, event: float, room: int) -> tuple[str, bytes] | None:
        if event in self.given:
            return None
        self.given.add(event)
        return "data", b"\x00"

    def note_event(self, notifications: int, airtime: float, at: float) -> None:
        pass

    def log(self, event: str, **fields) -> None:
        self.logged.append({"event": event, **fields})


# The hub's wake-ups, in intervals since the connection's first event, against the events served: an interval
# of 10 ms and a supervision time-out of 50 ms, so that a controller holds five events for a late host.
@pytest.mark.parametrize("wake_ups, served, missed", [
    pytest.param([0, 1, 2, 3], [0, 1, 2, 3], [], id="on time"),
    pytest.param([0, 3.6], [0, 1, 2, 3], [], id="late: the events that fell due meanwhile"),
    pytest.param([0, 0.5, 1.2], [0, 1], [], id="early: nothing until the next event"),
    pytest.param([0, 9.2], [0, 5, 6, 7, 8, 9], [4], id="starved past the time-out: its worth of events"),
])
def test_a_late_wake_up_serves_every_event_that_fell_due_meanwhile(wake_ups, served, missed):
    core = EveryEvent()
    sent: list[bytes] = []
    radio = types.SimpleNamespace(att_mtu=247, send=lambda _characteristic, data: sent.append(data))
    link = SensorLink(core, radio, LinkTiming(interval=0.01, supervision_timeout=0.05), core.clock)
    for wake_up in wake_ups:
        core.now = 100.0 + wake_up * 0.01
        link.serve_due(core.now)
    assert [round((event - 100.0) / 0.01, 6) for event in core.pumped] == served
    assert len(sent) == len(served)  # each event's notification
    assert [entry["events"] for entry in core.logged if entry["event"] == "events_missed"] == missed
