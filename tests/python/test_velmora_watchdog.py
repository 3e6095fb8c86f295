"""The stream watchdog, driven tick by tick on its own thread with the context's
clock pinned: the gate, the stall warning and purge, the restart after a lasting
index jump, the reconnect request per link-down episode, and its shutdown."""

from __future__ import annotations

import asyncio
import logging
import queue
import threading

import pytest
from fake_zentor import ScriptedZentor
from fresh_interpreter import run_python
from velmora_support import MAC, run_until
from waiting import LoopThread, wait_until

from sensor import velmora
from sensor.zentor import DataSubscription

T0 = 1_000_000.0


class Reconnects:
    def __init__(self, action=None) -> None:
        self.count = 0
        self.threads: list[str] = []
        self._action = action

    def __call__(self) -> None:
        self.count += 1
        self.threads.append(threading.current_thread().name)
        if self._action:
            self._action()


@pytest.fixture
def device():
    zentor = ScriptedZentor()
    yield zentor
    zentor.close()


@pytest.fixture
def reconnects():
    return Reconnects()


def watched(zentor, on_reconnect=None, items: int = 5) -> velmora.OmbrelDataCtx:
    """A context that streams, with payloads queued and its clock pinned at T0."""
    ctx = velmora.OmbrelDataCtx(zentor, MAC, queue.Queue(2000), on_reconnect)
    ctx._fixed_clock = T0
    ctx._last_progress_time = T0
    ctx._is_data_transfering = True
    for _ in range(items):
        ctx._rawDataBuffer.put(b"\x10\x00\x01")
    return ctx


@pytest.fixture
def ctx(device, reconnects):
    context = watched(device, reconnects)
    yield context
    context.close()


def tick(ctx, at: float | None = None) -> None:
    if at is not None:
        ctx._fixed_clock = at
    assert ctx._watchdog_step(20.0), "the watchdog did not finish its tick"


def messages(caplog) -> list[str]:
    return [r.getMessage().removeprefix("[OmbrelDataCtx] ") for r in caplog.records]


def requests(zentor) -> list[str]:
    return [c.name for c in zentor.calls if c.name != "get_chip_type"]


# --- gate, stall and purge -----------------------------------------------------------


@pytest.mark.parametrize("transferring, items", [(False, 5), (True, 0)], ids=["not transferring", "queue empty"])
def test_a_closed_gate_checks_nothing(device, reconnects, caplog, transferring, items):
    ctx = watched(device, reconnects, items)
    try:
        ctx._is_data_transfering = transferring
        ctx._last_progress_time = T0 - 60
        ctx._illegal_jump_start_time = T0 - 60
        device.set_link(False, failure_time=T0)
        with caplog.at_level(logging.DEBUG, logger="sensor_sdk"):
            tick(ctx)
            tick(ctx, T0 + 10)
        assert messages(caplog) == [] and reconnects.count == 0 and requests(device) == []
        assert ctx._disconnected_start_time is None  # a gated tick starts no link-down episode
    finally:
        ctx.close()


@pytest.mark.parametrize("elapsed, items, expected", [
    (5.0, 10, []),
    (5.1, 10, ["Data parsing appears stalled: no progress for 5.1s, raw_buf=10, concat_buf=0"]),
    (60.0, 1500, ["Data parsing appears stalled: no progress for 60.0s, raw_buf=1500, concat_buf=0"]),
    (60.0, 1501, ["Data parsing appears stalled: no progress for 60.0s, raw_buf=1501, concat_buf=0",
                  "Raw buffer too large (1501), clearing to protect memory"]),
    (1.0, 1600, []),  # a long queue that still makes progress is left alone
])
def test_stall_warning_and_purge_thresholds(device, caplog, elapsed, items, expected):
    ctx = watched(device, None, items)
    try:
        ctx._last_progress_time = T0 - elapsed
        with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
            tick(ctx)
        assert messages(caplog) == expected
        purged = len(expected) == 2
        assert ctx._rawDataBuffer.qsize() == (0 if purged else items)
        assert ctx._last_progress_time == (T0 if purged else T0 - elapsed)
    finally:
        ctx.close()


def test_a_clear_starts_the_stall_clock_afresh(device, caplog):
    """As a stream starts: a first tick that finds a long queue before the intake ran leaves it alone,
    however long ago the last progress was (a slow init, a stop a minute ago)."""
    ctx = watched(device, None, 0)
    try:
        ctx._last_progress_time = T0 - 60
        ctx.clear()
        for _ in range(1501):
            ctx._rawDataBuffer.put(b"\x10\x00\x01")
        with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
            tick(ctx, T0 + 1)
        assert messages(caplog) == [] and ctx._rawDataBuffer.qsize() == 1501
    finally:
        ctx.close()


def test_the_purge_empties_the_reassembly_buffer_and_quiets_the_stall(device, caplog):
    ctx = watched(device, None, 0)
    try:
        ctx.notifyDataFlag = DataSubscription.DNF_CONCAT_BLE
        ctx._rawDataBuffer.put(bytes.fromhex("550410"))  # the start of a frame, kept for the next notification
        asyncio.run(run_until(ctx._process_data(queue.Queue(10), print), ctx._rawDataBuffer.empty))
        assert ctx._concatDataBuffer == bytes.fromhex("550410")
        for _ in range(1501):
            ctx._rawDataBuffer.put(b"\x00")
        ctx._last_progress_time = T0 - 6
        with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
            tick(ctx)
            assert ctx._concatDataBuffer == b"" and ctx._rawDataBuffer.empty()
            for _ in range(3):
                ctx._rawDataBuffer.put(b"\x00")
            tick(ctx, T0 + 5.0)
            tick(ctx, T0 + 5.1)
        assert messages(caplog) == [
            "Data parsing appears stalled: no progress for 6.0s, raw_buf=1501, concat_buf=3",
            "Raw buffer too large (1501), clearing to protect memory",
            "Data parsing appears stalled: no progress for 5.1s, raw_buf=3, concat_buf=0",
        ]
    finally:
        ctx.close()


class ForeignQueue:
    """A raw queue that is no queue.Queue: its own calls only. `refuse_after` takes fail with a
    plain error; `refill` puts a new item for each one taken, as a producer that keeps up would."""

    def __init__(self, items: int, refuse_after: int | None = None, refill: bool = False) -> None:
        self.items = [b"\x00"] * items
        self.taken = 0
        self.done = 0
        self._refuse_after = refuse_after
        self._refill = refill

    def qsize(self) -> int:
        return len(self.items)

    def empty(self) -> bool:
        return not self.items

    def get_nowait(self) -> bytes:
        if self.taken == self._refuse_after:
            raise RuntimeError("queue refuses")
        if not self.items:
            raise queue.Empty
        self.taken += 1
        if self._refill and self.taken < 100_000:
            self.items.append(b"\x00")
        return self.items.pop(0)

    def task_done(self) -> None:
        self.done += 1


@pytest.mark.parametrize("raw, taken, left", [
    (ForeignQueue(1501, refuse_after=2), 2, 1499),  # an error of the queue's calls ends the purge quietly
    (ForeignQueue(1501, refill=True), 1501, 1501),  # at most what it held when the purge began
], ids=["refuses", "refills"])
def test_the_purge_of_a_foreign_queue(device, caplog, raw, taken, left):
    ctx = watched(device, None, 0)
    try:
        ctx._rawDataBuffer = raw
        ctx._last_progress_time = T0 - 6
        with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
            tick(ctx)
        assert messages(caplog) == [
            "Data parsing appears stalled: no progress for 6.0s, raw_buf=1501, concat_buf=0",
            "Raw buffer too large (1501), clearing to protect memory",
        ]
        assert (raw.taken, raw.done, raw.qsize()) == (taken, taken, left)
        assert ctx._last_progress_time == T0
    finally:
        ctx.close()


# --- restart after a lasting jump ------------------------------------------------------


def test_a_jump_of_exactly_five_seconds_schedules_nothing(ctx, device, caplog):
    ctx._illegal_jump_start_time = T0 - 5.0
    with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
        tick(ctx)
    assert messages(caplog) == [] and requests(device) == []


def test_a_lasting_jump_restarts_the_stream_once(ctx, device, caplog):
    ctx._illegal_jump_start_time = T0 - 5.1
    with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
        tick(ctx)
        wait_until(lambda: device.calls_of("start_streaming") and not ctx._is_restarting_stream)
    assert messages(caplog) == [
        f"Illegal jump persisted for 5.1s, restarting stream for {MAC}",
        f"Illegal package index jump persisted > 5s, restarting data notification for {MAC}",
    ]
    assert requests(device) == ["stop_streaming", "start_streaming"]
    assert [c.loop for c in device.calls_of("start_streaming")] == [device.zentor_event_loop]
    assert ctx.isDataTransfering and ctx._illegal_jump_start_time is None and ctx._rawDataBuffer.empty()
    assert ctx.lumets[velmora.LumetType.DATA_TYPE_EEG].lastPackageCounter == -1


def test_a_restart_that_begins_while_one_runs_ends_at_once(ctx, device, caplog):
    release = threading.Event()

    async def held_stop():
        device._log("stop_streaming", ())
        while not release.is_set():
            await asyncio.sleep(0.005)

    device.stop_streaming = held_stop
    ctx._illegal_jump_start_time = T0 - 10
    with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
        tick(ctx)
        wait_until(lambda: device.calls_of("stop_streaming"))
        assert ctx._is_restarting_stream
        tick(ctx, T0 + 1)  # the guard is set: no further submission
        second = asyncio.run_coroutine_threadsafe(ctx._restart_streaming(), device.zentor_event_loop)
        assert second.result(20) is None
        release.set()
        wait_until(lambda: device.calls_of("start_streaming") and not ctx._is_restarting_stream)
    assert requests(device) == ["stop_streaming", "start_streaming"]
    assert messages(caplog) == [
        f"Illegal jump persisted for 10.0s, restarting stream for {MAC}",
        f"Illegal package index jump persisted > 5s, restarting data notification for {MAC}",
    ]


@pytest.mark.parametrize("failing, text, transferring", [
    ("stop_streaming", "Stop stream  fail: link lost", False),
    ("start_streaming", "link lost", False),  # a failed start is not remembered as started
])
def test_a_failed_restart_keeps_the_jump_clock_and_clears_its_guard(ctx, device, caplog, failing, text,
                                                                     transferring):
    device.fail(failing, RuntimeError("link lost"))
    ctx._illegal_jump_start_time = T0 - 6
    with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
        tick(ctx)
        wait_until(lambda: device.calls_of(failing) and not ctx._is_restarting_stream)
    assert messages(caplog) == [f"Restart streaming failed for {MAC}: {text}"]
    assert caplog.records[0].exc_info is not None
    assert ctx._illegal_jump_start_time == T0 - 6 and ctx.isDataTransfering is transferring


def test_a_restart_scheduled_before_a_user_stop_does_not_start_the_stream_again(ctx, device):
    asyncio.run(ctx.stop_streaming())
    asyncio.run_coroutine_threadsafe(ctx._restart_streaming(), device.zentor_event_loop).result(20)
    assert requests(device) == ["stop_streaming"] and not ctx.isDataTransfering


def test_a_user_stop_during_a_restart_wins(ctx, device):
    release = threading.Event()

    async def held_start(raw_queue):
        device._log("start_streaming", (raw_queue,))
        while not release.is_set():
            await asyncio.sleep(0.005)

    device.start_streaming = held_start
    restart = asyncio.run_coroutine_threadsafe(ctx._restart_streaming(), device.zentor_event_loop)
    wait_until(lambda: device.calls_of("start_streaming"))
    with LoopThread() as command_loop:
        user_stop = command_loop.submit(ctx.stop_streaming())
        for _ in range(5):  # turns of the command loop, on which the user's stop runs its steps
            command_loop.run(asyncio.sleep(0))
        # It waits for the restart instead of interleaving with it.
        assert not user_stop.done() and requests(device) == ["stop_streaming", "start_streaming"]
        release.set()
        assert restart.result(20) is None and user_stop.result(20) is True
    assert requests(device) == ["stop_streaming", "start_streaming", "stop_streaming"]
    assert not ctx.isDataTransfering


def test_a_restart_that_the_user_switched_past_gives_up(ctx, device):
    """A restart that began before a user's stop and start finds the stream switched since it began:
    although the stream is on again, it asks the sensor for nothing."""
    release = threading.Event()

    async def held_stop():
        device._log("stop_streaming", ())
        while not release.is_set():
            await asyncio.sleep(0.005)

    device.stop_streaming = held_stop
    with LoopThread() as command_loop:
        user_stop = command_loop.submit(ctx.stop_streaming())
        wait_until(lambda: device.calls_of("stop_streaming"))
        restart = asyncio.run_coroutine_threadsafe(ctx._restart_streaming(), device.zentor_event_loop)
        wait_until(lambda: ctx._is_restarting_stream)  # it began, and waits for the user's stop to finish
        entered, unblock = threading.Event(), threading.Event()
        device.zentor_event_loop.call_soon_threadsafe(lambda: (entered.set(), unblock.wait(10)))
        assert entered.wait(20)  # the restart cannot look again until the user is done
        release.set()
        assert user_stop.result(20) is True
        assert command_loop.run(ctx.start_streaming()) is True
        unblock.set()
        assert restart.result(20) is None
    assert requests(device) == ["stop_streaming", "start_streaming"]
    assert ctx.isDataTransfering and not ctx._is_restarting_stream


class NoLoop:
    _is_universal_stream = False
    zentor_event_loop = None

    def get_chip_type(self):
        return ScriptedZentor().chip


def test_a_failed_submission_is_logged_and_the_tick_goes_on(caplog, reconnects):
    zentor = NoLoop()
    ctx = watched(zentor, reconnects)
    try:
        ctx._illegal_jump_start_time = T0 - 6
        with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
            tick(ctx)
        assert messages(caplog)[1].startswith(f"Failed to schedule stream restart for {MAC}: ")
        assert ctx._disconnected_start_time == T0  # the reconnect check still ran
    finally:
        ctx.close()


def test_a_replay_context_only_watches_for_stalls(caplog):
    """No restart, no reconnect, and no purge: a replay's reading waits for room in its raw queue, so that a
    long stall (an application that reads its records late) loses none of them."""
    ctx = watched(None, None, 1501)
    try:
        ctx._illegal_jump_start_time = T0 - 60
        ctx._last_progress_time = T0 - 60
        with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
            tick(ctx)
        assert messages(caplog) == ["Data parsing appears stalled: no progress for 60.0s, raw_buf=1501, concat_buf=0"]
        assert ctx._rawDataBuffer.qsize() == 1501
    finally:
        ctx.close()


# --- reconnect requests ----------------------------------------------------------------


@pytest.mark.parametrize("down_for, failure_age, requested", [
    (3.0, 1.0, False),
    (3.1, 1.0, True),
    (3.1, 29.9, True),
    (3.1, 30.0, False),
    (3.1, None, False),
])
def test_reconnect_thresholds(ctx, device, reconnects, down_for, failure_age, requested):
    device.set_link(False)
    tick(ctx)
    assert ctx._disconnected_start_time == T0
    now = T0 + down_for
    device.last_command_failure_time = None if failure_age is None else now - failure_age
    tick(ctx, now)
    assert reconnects.count == int(requested) and ctx._reconnect_requested is requested
    if requested:
        assert reconnects.threads == ["DataWatchdog-" + MAC]


def test_one_request_per_link_down_episode(ctx, device, reconnects, caplog):
    device.set_link(False)
    with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
        for step in range(1, 6):
            device.last_command_failure_time = T0 + step
            tick(ctx, T0 + 3 * step)
        assert reconnects.count == 1
        device.set_link(True)
        tick(ctx, T0 + 20)
        assert ctx._disconnected_start_time is None and ctx._reconnect_requested is False
        device.set_link(False, failure_time=T0 + 20)
        tick(ctx, T0 + 21)
        tick(ctx, T0 + 24.1)
    assert reconnects.count == 2
    assert [m for m in messages(caplog) if not m.startswith("Data parsing")] == [
        f"Device disconnected after command failure, scheduling reconnect for {MAC}"] * 2


def test_a_failing_request_counts_for_its_episode(device, caplog):
    def refuse():
        raise RuntimeError("Max reconnect attempts reached for " + MAC)

    calls = Reconnects(refuse)
    ctx = watched(device, calls)
    try:
        device.set_link(False, failure_time=T0)
        with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
            tick(ctx)
            tick(ctx, T0 + 4)
            tick(ctx, T0 + 5)
        assert calls.count == 1 and ctx._reconnect_requested is True
        assert messages(caplog) == [f"Reconnect request failed for {MAC}: Max reconnect attempts reached for {MAC}"]
    finally:
        ctx.close()


def test_a_client_without_a_link_state_counts_as_down(ctx, device, reconnects):
    del device.client.is_connected
    device.last_command_failure_time = T0
    tick(ctx)
    tick(ctx, T0 + 3.5)
    assert reconnects.count == 1


class FailingRead:
    """A property that fails to read, as a broken device object's would."""

    def __get__(self, owner, kind=None):
        raise OSError("link state unreadable")

    def __set__(self, owner, value):  # a data descriptor, so it hides the instance's own value
        pass


@pytest.mark.parametrize("owner, attribute", [
    ("device", "client"),
    ("client", "is_connected"),
    ("device", "last_command_failure_time"),
])
def test_a_link_state_that_fails_to_read_is_a_tick_error_not_a_link_down(device, reconnects, caplog, owner,
                                                                          attribute):
    device.set_link(False, failure_time=T0)
    target = device if owner == "device" else device.client
    target.__class__ = type("Failing", (type(target),), {attribute: FailingRead()})
    ctx = watched(device, reconnects)
    try:
        with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
            tick(ctx)
            tick(ctx, T0 + 4)
        assert messages(caplog) == ["Watchdog error: link state unreadable"] * 2
        assert all(r.exc_info is not None for r in caplog.records)
        assert reconnects.count == 0
    finally:
        ctx.close()


def test_an_error_within_a_tick_is_logged_and_the_watchdog_goes_on(ctx, caplog):
    class Broken:
        def qsize(self):
            raise OSError("no size")

    raw = ctx._rawDataBuffer
    ctx._rawDataBuffer = Broken()
    with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
        tick(ctx)
    assert messages(caplog) == ["Watchdog error: no size"] and caplog.records[0].exc_info is not None
    ctx._rawDataBuffer = raw
    ctx._last_progress_time = T0 - 6
    with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
        tick(ctx)
    assert messages(caplog)[-1].startswith("Data parsing appears stalled")


# --- shutdown -------------------------------------------------------------------------


@pytest.mark.parametrize("closer", ["caller", "other thread", "watchdog itself"])
def test_close_from_any_thread(device, closer):
    holder: list[velmora.OmbrelDataCtx] = []
    ctx = watched(device, Reconnects(lambda: holder[0].close()))
    holder.append(ctx)
    thread = ctx._watchdog_thread
    if closer == "caller":
        ctx.close()
    elif closer == "other thread":
        other = threading.Thread(target=ctx.close)
        other.start()
        other.join(20)
    else:
        device.set_link(False, failure_time=T0)
        tick(ctx)
        tick(ctx, T0 + 4)  # the reconnect callback closes the context on the watchdog's thread
    thread.join(20)
    assert not thread.is_alive() and ctx._watchdog_thread is None and ctx._is_running is False
    assert ctx._watchdog_stop_event.is_set()


def test_stopping_an_ended_watchdog_changes_nothing(ctx):
    thread = ctx._watchdog_thread
    ctx._watchdog_stop_event.set()
    tick(ctx)  # the tick after the event ends the thread
    thread.join(20)
    assert not thread.is_alive()
    ctx._stop_watchdog_thread()
    assert ctx._watchdog_thread is thread  # an ended thread stays referenced
    ctx.close()
    ctx.close()
    assert ctx._watchdog_thread is thread


def test_the_data_log_stop_without_a_writer_only_releases_the_file_fields(ctx):
    ctx._data_log_file = object()
    ctx._stop_data_log_thread()
    assert ctx._data_log_file is None and ctx._data_log_writer is None and ctx._data_log_thread is None
    assert not ctx._data_log_stop_event.is_set()


@pytest.mark.parametrize("release", ["fields", "weak reference of a subclass"])
def test_a_context_being_freed_is_out_of_the_watchdogs_reach(release):
    """A dying context runs Python code (its fields' release, a subclass's weak-reference callbacks),
    which lets other threads take the GIL. The watchdog must by then have lost its way to the
    context: a tick that found it would revive an object whose memory is about to be freed."""
    result = run_python(f"""
        import logging, queue, weakref
        from sensor import velmora

        ticks_on_the_dying = []
        handler = logging.Handler()
        handler.emit = lambda record: ticks_on_the_dying.append(record.getMessage())
        logging.getLogger("sensor_sdk").addHandler(handler)

        class Context(velmora.OmbrelDataCtx):
            pass

        ended = []

        def see_the_watchdog(thread):
            thread.join(10)  # a watchdog still running ticks within this wait
            ended.append(not thread.is_alive())

        class SeesTheWatchdog:
            def __init__(self, thread):
                self.thread = thread

            def __del__(self):
                see_the_watchdog(self.thread)

        for _ in range(2):  # in the weak-reference case each round waits for a tick of the watchdog's own
            if {release!r} == "fields":
                ctx = velmora.OmbrelDataCtx(None, {MAC!r}, queue.Queue(10))
                ctx._released_with_the_fields = SeesTheWatchdog(ctx._watchdog_thread)
            else:
                ctx = Context(None, {MAC!r}, queue.Queue(10))
                thread = ctx._watchdog_thread
                ref = weakref.ref(ctx, lambda _ref: see_the_watchdog(thread))
            del ctx
        print(ended, ticks_on_the_dying)
    """, timeout=120)
    assert result.stdout.strip() == "[True, True] []", result.stdout + result.stderr
