"""start_streaming, stop_streaming and setFilter against the scripted device: the
requests of plain and universal streams, what a start empties, failed requests,
the bounded wait of a stop, cancellation, the switches a stream decodes with,
set_param's restart of a running stream and what each of its failures leaves,
and the filter switch table."""

from __future__ import annotations

import asyncio
import contextlib
import itertools
import logging
import queue
import threading

import _sensor_sim_stream as streams
import pytest
from fake_zentor import DataSubscription, ScriptedZentor
from velmora_support import MAC, Collector, OneAtATimeQueue, by_type, configure, record_key, run_until, truth_key
from waiting import WAIT, LoopThread, wait_until

from sensor import brisel, velmora
from sensor.drovik import DataType
from sensor.zentor import ZentorStatusError

T0 = 1_000_000.0
START, STOP = 1, 2  # the events of STREAM marks
CONCAT_FRAME = bytes.fromhex("55041000017F08")


@pytest.fixture(params=[False, True], ids=["plain", "universal"])
def device(request):
    zentor = ScriptedZentor(universal=request.param)
    yield zentor
    zentor.close()


@pytest.fixture
def ctx(device):
    context = velmora.OmbrelDataCtx(device, MAC, queue.Queue(2000))
    context.notifyDataFlag = DataSubscription.DNF_EEG
    yield context
    context.close()


@pytest.fixture
def command_loop():
    thread = LoopThread("AA:BB:CC:DD:EE:FF_event")
    yield thread
    thread.close()


def requests(zentor) -> list[tuple]:
    return [(c.name, c.args) for c in zentor.calls if c.name != "get_chip_type"]


def start_request(ctx) -> tuple:
    if ctx.isUniversalStream:
        return ("set_subscription", (ctx.notifyDataFlag,))
    return ("start_streaming", (ctx._rawDataBuffer,))


def stop_request(ctx) -> tuple:
    return ("set_subscription", (0,)) if ctx.isUniversalStream else ("stop_streaming", ())


def named(ctx, name: str = "Scripted") -> None:
    info = brisel.DeviceInfo()
    info.DeviceName = name
    ctx._device_info = info


def test_start_and_stop_make_one_request_each_way(ctx, device):
    assert asyncio.run(ctx.start_streaming()) is True
    assert ctx.isDataTransfering and requests(device) == [start_request(ctx)]
    ctx._rawDataBuffer.put(b"arrived since")
    assert asyncio.run(ctx.start_streaming()) is True  # already on: nothing emptied, nothing asked
    assert requests(device) == [start_request(ctx)] and ctx._rawDataBuffer.qsize() == 1
    ctx._rawDataBuffer.get_nowait()
    assert asyncio.run(ctx.stop_streaming()) is True
    assert not ctx.isDataTransfering and requests(device) == [start_request(ctx), stop_request(ctx)]
    assert asyncio.run(ctx.stop_streaming()) is True  # already off
    assert len(requests(device)) == 2


def test_start_empties_what_an_earlier_stream_left(ctx, device):
    ctx.notifyDataFlag = DataSubscription.DNF_CONCAT_BLE
    ctx._is_data_transfering = True
    ctx.lumets[velmora.LumetType.DATA_TYPE_EEG].lastPackageCounter = 41
    ctx._rawDataBuffer.put(CONCAT_FRAME[:3])
    asyncio.run(run_until(ctx._process_data(queue.Queue(10), print), lambda: ctx._concatDataBuffer == CONCAT_FRAME[:3]))
    assert ctx._concatDataBuffer == CONCAT_FRAME[:3]
    ctx._is_data_transfering = False
    for _ in range(3):
        ctx._rawDataBuffer.put(b"stale")
    assert asyncio.run(ctx.start_streaming()) is True
    assert ctx._rawDataBuffer.empty() and ctx._concatDataBuffer == b""
    assert ctx.lumets[velmora.LumetType.DATA_TYPE_EEG].lastPackageCounter == -1


class StreamWatchingQueue(OneAtATimeQueue):
    """A queue taken one item at a time that notes at each take whether the context's stream is on."""

    def __init__(self, ctx) -> None:
        super().__init__()
        self.ctx = ctx
        self.streaming_at_take: list[bool] = []

    def get_nowait(self):
        self.streaming_at_take.append(self.ctx.isDataTransfering)
        return super().get_nowait()


def test_a_start_empties_the_old_stream_before_its_stream_is_on(ctx, device):
    # An intake that decodes the old stream's tail meanwhile must find the stream
    # off, or that tail would pass as the new stream's first records.
    raw = StreamWatchingQueue(ctx)
    raw.put_nowait(b"stale")
    ctx._rawDataBuffer = raw
    assert asyncio.run(ctx.start_streaming()) is True
    assert raw.streaming_at_take and not any(raw.streaming_at_take)
    assert ctx.isDataTransfering


def test_a_failed_start_is_not_remembered_as_started(ctx, device):
    name = start_request(ctx)[0]
    device.fail(name, RuntimeError("link lost"))
    with pytest.raises(RuntimeError, match="^link lost$"):
        asyncio.run(ctx.start_streaming())
    assert not ctx.isDataTransfering
    assert [mark[:2] for mark in device.stream_marks] == [(START, 0), (STOP, 0)], "a replay would decode on"
    assert asyncio.run(ctx.start_streaming()) is True  # asks again
    assert [r[0] for r in requests(device)] == [name, name] and ctx.isDataTransfering


@pytest.mark.parametrize("device_name, text", [
    ("Scripted", "Stop stream Scripted fail: link lost"),
    (None, "Stop stream  fail: link lost"),  # before init there is no DeviceInfo to name
])
def test_a_failed_stop_raises_and_stays_stopped(ctx, device, device_name, text):
    if device_name:
        named(ctx, device_name)
    asyncio.run(ctx.start_streaming())
    device.fail(stop_request(ctx)[0], ValueError("link lost"))
    with pytest.raises(RuntimeError) as raised:
        asyncio.run(ctx.stop_streaming())
    assert str(raised.value) == text and type(raised.value) is RuntimeError
    assert not ctx.isDataTransfering
    assert asyncio.run(ctx.stop_streaming()) is True and len(requests(device)) == 2


EEG_AND_ECG = 0x400000 | 0x800000  # feature-map bits


def failing_call(device, name: str, nth: int, error: BaseException) -> None:
    """The device's `nth` call of `name` from now on fails with `error`."""
    calls, answer = itertools.count(1), device.results[name]

    def scripted(*args):
        if next(calls) == nth:
            raise error
        return answer(*args) if callable(answer) else answer

    device.results[name] = scripted


# The user's start or stop through the worker: whether the stream runs afterwards, the answer's text, whether the
# sensor was asked to stop after the failed request, and the stream marks of the recording.
@pytest.mark.parametrize("start, error, runs_on, text, asked_again, marks", [
    pytest.param(True, ZentorStatusError("refused"), False, "^refused$", False, [START, STOP], id="start refused"),
    pytest.param(True, RuntimeError("timed out"), False, "^timed out$", True, [START, STOP], id="start failed"),
    pytest.param(False, ZentorStatusError("refused"), True,
                 "^Stop stream Scripted refused: refused; the stream runs on$", False, [START], id="stop refused"),
    pytest.param(False, RuntimeError("timed out"), False, "^Stop stream Scripted fail: timed out$", True,
                 [START, STOP], id="stop failed"),
])
def test_a_users_failed_switch_leaves_what_the_sensor_most_likely_does(ctx, device, start, error, runs_on, text,
                                                                      asked_again, marks):
    named(ctx)
    if not start:
        assert asyncio.run(ctx._switch_for_user(True)) is True
    failing = start_request(ctx) if start else stop_request(ctx)
    failing_call(device, failing[0], 1, error)
    asked = len(requests(device))
    with pytest.raises(Exception, match=text) as raised:
        asyncio.run(ctx._switch_for_user(start))
    assert type(raised.value) is (type(error) if start else RuntimeError)
    assert ctx.isDataTransfering is runs_on
    assert requests(device)[asked:] == [failing] + [stop_request(ctx)] * asked_again, "the sensor was left streaming"
    assert [mark[0] for mark in device.stream_marks] == marks


def streaming_before_a_switch(ctx, **changes: str) -> None:
    """The stream runs with the switches as they are; then `changes` are made as set_param makes them, flags
    included."""
    named(ctx)
    ctx.featureMap = EEG_AND_ECG
    ctx._buildNotifyDataFlag()
    assert asyncio.run(ctx.start_streaming()) is True
    ctx.notify_map.update(changes)
    ctx._buildNotifyDataFlag()


@pytest.mark.parametrize("failing, nth, error, runs_on", [
    pytest.param(None, 0, None, True, id="restarted"),
    pytest.param("stop", 1, ZentorStatusError("refused"), True, id="stop refused"),
    pytest.param("stop", 1, RuntimeError("link lost"), False, id="stop failed"),
    pytest.param("start", 1, ZentorStatusError("refused"), False, id="start refused"),
])
def test_a_restart_leaves_a_stream_that_is_what_its_flag_says(ctx, device, failing, nth, error, runs_on):
    streaming_before_a_switch(ctx, NTF_ECG="OFF")
    stop, start = stop_request(ctx), start_request(ctx)
    if failing is not None:
        request = {"stop": stop, "start": start}[failing]
        # On a universal stream the stop and the start are both subscriptions.
        failing_call(device, request[0], nth + (failing == "start" and stop[0] == start[0]), error)
    asked = len(requests(device))
    if error is None:
        assert asyncio.run(ctx._restart_with_switches(False)) is None
    else:
        with pytest.raises(RuntimeError) as raised:
            asyncio.run(ctx._restart_with_switches(False))
        assert str(raised.value).endswith("; the stream runs on with the switches it had" if runs_on
                                          else "; the stream stopped")
    assert ctx.isDataTransfering is runs_on
    # What the sensor was asked, and the stream marks of the recording, by the step that failed.
    sent, marks, switch = {
        None: ([stop, start], [START, STOP, START], "OFF"),
        "stop": ([stop], [START], "ON") if runs_on else ([stop, stop], [START, STOP], "OFF"),
        "start": ([stop, start, stop], [START, STOP, START, STOP], "OFF"),
    }[failing]
    assert requests(device)[asked:] == sent, "the sensor was left streaming"
    assert [mark[0] for mark in device.stream_marks] == marks
    assert ctx.notify_map["NTF_ECG"] == switch
    flags = ctx.notifyDataFlag
    ctx._buildNotifyDataFlag()
    assert ctx.notifyDataFlag == flags, "the subscription disagrees with the switches"


@pytest.mark.parametrize("began, switched, read", [
    # EMG, gesture and ECG as the stream began, as set_param switched them, and as they read after the refusal
    (("ON", "ON", "ON"), ("OFF", "OFF", "OFF"), ("OFF", "OFF", "ON")),  # the function switch took them off
    (("OFF", "OFF", "ON"), ("ON", "ON", "OFF"), ("OFF", "OFF", "ON")),  # the old subscription keeps them out
])
def test_a_refused_restart_reads_a_new_emg_sensors_switches_as_it_sends(ctx, device, began, switched, read):
    """Its function switch took EMG and gestures to the sensor before the restart: the sensor sends what both that
    and the subscription the stream began with let through."""
    keys = ("NTF_EMG", "NTF_GEST", "NTF_ECG")
    ctx.isNewEMG = True
    ctx.notify_map.update(zip(keys, began))
    streaming_before_a_switch(ctx, **dict(zip(keys, switched)))
    failing_call(device, stop_request(ctx)[0], 1, ZentorStatusError("refused"))
    with pytest.raises(RuntimeError):
        asyncio.run(ctx._restart_with_switches(True))
    assert ctx.isDataTransfering
    assert tuple(ctx.notify_map[key] for key in keys) == read


def test_a_replay_context_names_the_missing_device_object():
    ctx = velmora.OmbrelDataCtx(None, MAC, queue.Queue())
    try:
        with pytest.raises(RuntimeError, match="zentor"):
            asyncio.run(ctx.start_streaming())
        assert not ctx.isDataTransfering
        ctx._is_data_transfering = True  # as a replay leaves it
        with pytest.raises(RuntimeError, match="^Stop stream  fail: .*zentor"):
            asyncio.run(ctx.stop_streaming())
        assert asyncio.run(ctx.setFilter("FILTER_HPF", "OFF")).startswith("ERROR: ")
        assert ctx.filter_map["FILTER_HPF"] == "OFF"
    finally:
        ctx.close()


async def hang(*_args):
    await asyncio.Event().wait()


@pytest.mark.parametrize("operation", ["start", "stop", "filter"])
def test_cancellation_passes_through(ctx, device, operation):
    async def cancelled(coroutine):
        task = asyncio.ensure_future(coroutine)
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    if operation == "start":
        setattr(device, start_request(ctx)[0], hang)
        asyncio.run(cancelled(ctx.start_streaming()))
        assert not ctx.isDataTransfering  # the start did not complete
    elif operation == "stop":
        asyncio.run(ctx.start_streaming())
        setattr(device, stop_request(ctx)[0], hang)
        asyncio.run(cancelled(ctx.stop_streaming()))
    else:
        device.set_firmware_filter_switch = hang
        asyncio.run(cancelled(ctx.setFilter("FILTER_LPF", "OFF")))
    # Nothing is left held: the next operation goes through at once.
    assert asyncio.run(asyncio.wait_for(ctx.stop_streaming(), 20)) is True


def test_starts_from_two_loops_at_once_make_one_request(ctx, device, command_loop):
    entered, release = threading.Event(), threading.Event()
    name = start_request(ctx)[0]

    async def slow_start(*args):
        device._log(name, args)
        entered.set()
        while not release.is_set():
            await asyncio.sleep(0.005)

    setattr(device, name, slow_start)
    first = command_loop.submit(ctx.start_streaming())
    assert entered.wait(20)
    second = asyncio.run_coroutine_threadsafe(ctx.start_streaming(), device.zentor_event_loop)
    release.set()
    assert first.result(20) is True and second.result(20) is True
    assert [c.name for c in device.calls_of(name)] == [name]


def test_a_start_waiting_for_the_hold_wakes_when_it_is_released(ctx, device, command_loop, monkeypatch):
    """A start on another loop waits for the start that holds the stream. Its wait never looks
    again on its own here, so only the release, from the holder's thread, can end it."""
    monkeypatch.setattr(velmora, "_STREAM_HOLD_BOUND", 3600.0)
    entered, gate = threading.Event(), asyncio.Event()
    name = start_request(ctx)[0]

    async def held_start(*args):
        device._log(name, args)
        entered.set()
        await gate.wait()

    setattr(device, name, held_start)
    first = command_loop.submit(ctx.start_streaming())
    assert entered.wait(20)
    second = asyncio.run_coroutine_threadsafe(ctx.start_streaming(), device.zentor_event_loop)
    for _ in range(5):  # turns of the device's loop, on which the second start comes to wait
        asyncio.run_coroutine_threadsafe(asyncio.sleep(0), device.zentor_event_loop).result(20)
    assert not second.done()
    command_loop.loop.call_soon_threadsafe(gate.set)
    assert first.result(20) is True and second.result(20) is True
    assert [c.name for c in device.calls_of(name)] == [name]


# --- the wait of a stop ----------------------------------------------------------


@pytest.fixture
def data_loop():
    thread = LoopThread("AA:BB:CC:DD:EE:FF_data_event")
    yield thread
    thread.close()


def run_intake(ctx, data_loop):
    """The intake on the data loop, running once it has taken out a first payload."""
    ctx._rawDataBuffer.put(b"\x01")
    future = data_loop.submit(ctx._process_data(queue.Queue(10), lambda record: None))
    wait_until(ctx._rawDataBuffer.empty, what="the intake never ran")
    return future


def wait_until_stop_requested(ctx, device) -> None:
    """Until the stop has asked the sensor, so that it waits on the queue from here on."""
    name, args = stop_request(ctx)
    wait_until(lambda: [c for c in device.calls_of(name) if c.args == args], what="the stop never asked the sensor")


def block(loop_thread) -> threading.Event:
    """Holds the loop's thread until the returned event is set."""
    entered, release = threading.Event(), threading.Event()

    def hold() -> None:
        entered.set()
        release.wait(10)

    loop_thread.loop.call_soon_threadsafe(hold)
    assert entered.wait(20)
    return release


def test_stop_returns_once_the_intake_has_taken_out_what_is_queued(ctx, device, data_loop, command_loop):
    intake = run_intake(ctx, data_loop)
    asyncio.run(ctx.start_streaming())
    release = block(data_loop)
    for _ in range(20):
        ctx._rawDataBuffer.put(b"\x02")
    stop = command_loop.submit(ctx.stop_streaming())
    wait_until_stop_requested(ctx, device)
    assert not stop.done()
    release.set()
    assert stop.result(20) is True and ctx._rawDataBuffer.empty()
    intake.cancel()


def test_stop_without_a_running_intake_discards_what_is_left(ctx, device):
    asyncio.run(ctx.start_streaming())
    for _ in range(20):
        ctx._rawDataBuffer.put(b"\x02")
    assert asyncio.run(asyncio.wait_for(ctx.stop_streaming(), 20)) is True
    assert ctx._rawDataBuffer.empty()


def test_close_ends_the_wait_of_a_stop(ctx, device, data_loop, command_loop, caplog):
    ctx._fixed_clock = T0  # the stop's own limit never comes
    intake = run_intake(ctx, data_loop)
    asyncio.run(ctx.start_streaming())
    release = block(data_loop)
    try:
        ctx._rawDataBuffer.put(b"\x02")
        with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
            stop = command_loop.submit(ctx.stop_streaming())
            wait_until_stop_requested(ctx, device)
            assert not stop.done()
            ctx.close()
            assert stop.result(20) is True
        # Ended by the close: nothing discarded.
        assert ctx._rawDataBuffer.qsize() == 1 and not [r for r in caplog.records if "raw items" in r.getMessage()]
    finally:
        release.set()
        intake.cancel()


@contextlib.contextmanager
def stop_beside_a_held_intake(ctx, device, data_loop, command_loop, answer=None):
    """Five raw items wait behind a held intake and a stop has asked the sensor (`answer` its scripted answer):
    the stop's future and the intake's release."""
    ctx._fixed_clock = T0
    intake = run_intake(ctx, data_loop)
    asyncio.run(ctx.start_streaming())
    if answer is not None:
        device.results[stop_request(ctx)[0]] = answer
    release = block(data_loop)
    try:
        for _ in range(5):
            ctx._rawDataBuffer.put(b"\x02")
        stop = command_loop.submit(ctx.stop_streaming())
        wait_until_stop_requested(ctx, device)
        yield stop, release
    finally:
        release.set()
        intake.cancel()


def test_a_stalled_intake_holds_a_stop_three_seconds_at_most(ctx, device, data_loop, command_loop, caplog):
    with (caplog.at_level(logging.WARNING, logger="sensor_sdk"),
          stop_beside_a_held_intake(ctx, device, data_loop, command_loop) as (stop, _release)):
        command_loop.submit(set_clock(ctx, T0 + 3.0)).result(20)  # on the stop's loop: its drain has begun
        assert stop.result(20) is True
        assert ctx._rawDataBuffer.empty()
    assert [r.getMessage() for r in caplog.records if "raw items" in r.getMessage()] == [
        "[OmbrelDataCtx] Stop stream : the intake left 5 raw items after 3.0 s; discarded"]


class SlowIntakeQueue(OneAtATimeQueue):
    """A raw queue from which the intake (on `intake_thread`) takes one item a burst once `gated` is set, each
    only when the test allows it: an intake that keeps taking at the test's pace. Other threads take as from any
    queue."""

    def __init__(self, intake_thread: threading.Thread) -> None:
        super().__init__()
        self._intake_thread = intake_thread
        self._allowed = threading.Semaphore(0)
        self._took = False
        self.gated = False
        self.asking = threading.Event()  # the intake waits to be allowed its next take

    def allow(self) -> None:
        self.asking.clear()
        self._allowed.release()

    def get_nowait(self):
        if self.gated and threading.current_thread() is self._intake_thread:
            if self._took:
                self._took = False
                raise queue.Empty  # the burst ends with its one item
            self.asking.set()
            if not self._allowed.acquire(timeout=WAIT):
                raise queue.Empty
            self._took = True
        return super().get_nowait()


async def clock_moved(ctx, step: float) -> None:
    """On the stop's loop: the context's clock moves on, and the stop's drain, which looks every 5 ms on this
    loop, looks at the new time before this returns."""
    ctx._fixed_clock += step
    await asyncio.sleep(0.05)


@pytest.mark.parametrize("step, waited", [
    (1.0, None),  # a take a second: five seconds in all, never three without one; all of it handed on
    (2.0, 6.0),  # a take every two seconds: the stop waits six seconds in all at most
])
def test_a_stop_waits_for_an_intake_that_keeps_taking(ctx, device, data_loop, command_loop, caplog, step, waited):
    raw = SlowIntakeQueue(data_loop.thread)
    ctx._rawDataBuffer = raw
    with (caplog.at_level(logging.WARNING, logger="sensor_sdk"),
          stop_beside_a_held_intake(ctx, device, data_loop, command_loop) as (stop, release)):
        raw.gated = True
        release.set()
        while not stop.done():
            wait_until(lambda: raw.asking.is_set() or stop.done(), what="the intake never asked again")
            if stop.done():
                break
            command_loop.run(clock_moved(ctx, step))
            raw.allow()
        assert stop.result(20) is True
    left = [r.getMessage() for r in caplog.records if "raw items" in r.getMessage()]
    if waited is None:
        assert not left and raw.empty()
    else:
        assert len(left) == 1 and float(left[0].split(" after ")[1].split(" s;")[0]) >= waited


def frames_of(stream: bytes, universal: bool) -> list[bytes]:
    """A framed stream without faults, cut into its frames."""
    frames, at = [], 0
    while at < len(stream):
        size = stream[at + 1] + (4 if universal else 3)
        frames.append(stream[at:at + size])
        at += size
    return frames


def test_a_stop_decodes_what_a_frame_still_arriving_held_back(ctx, device, data_loop, command_loop):
    """A marker where a frame must begin, claiming more bytes than the stream has left, holds the frames behind
    it; nothing completes it once the sensor has stopped, so the stop's drain has them decoded and handed on."""
    kind = "universal" if ctx.isUniversalStream else "concat"
    stream = streams.generate("eeg", kind, MAC, None, 30, {}, 5, 1000)
    configure(ctx, "eeg", kind)
    frames = frames_of(b"".join(stream["notifications"]), ctx.isUniversalStream)
    tail = 1
    while tail < len(frames) - 1 and sum(map(len, frames[-tail - 1:])) < 250:
        tail += 1
    assert sum(map(len, frames[-tail:])) < 250 and tail < len(frames) - 1
    collector = Collector()
    asyncio.run(ctx.start_streaming())
    intake = data_loop.submit(
        (ctx._processUniversalData if ctx.isUniversalStream else ctx._process_data)(queue.Queue(2000), collector.data))
    try:
        ctx._rawDataBuffer.put(frames[0])
        wait_until(ctx._rawDataBuffer.empty, what="the intake never ran")  # or the stop has nobody to wait for
        for frame in frames[1:-tail]:
            ctx._rawDataBuffer.put(frame)
        ctx._rawDataBuffer.put(b"\x55\xff" + b"".join(frames[-tail:]))  # L 255: 258 bytes or more to come
        assert command_loop.submit(ctx.stop_streaming()).result(WAIT) is True
        assert by_type([record_key(r) for r in collector.records]) == by_type([truth_key(r) for r in stream["truth"]])
    finally:
        intake.cancel()


async def set_clock(ctx, now: float) -> None:
    ctx._fixed_clock = now


# --- filters -----------------------------------------------------------------------


def sent_switches(device) -> list[int]:
    return [c.args[0] for c in device.calls_of("set_firmware_filter_switch")]


@pytest.mark.parametrize("key, data_type", [("NTF_PPG", DataType.NTF_PPG), ("NTF_SPO2", DataType.NTF_SPO2)])
def test_a_stream_decodes_with_the_switches_it_started_with(device, key, data_type):
    # The decoder applies these two switches; a stream holds them as they were at its start, and its start mark
    # tells the recording so, whatever happens to the table while it runs.
    kind = "universal" if device._is_universal_stream else "plain"
    stream = streams.generate("ppg", kind, MAC, None, 150, {}, 7, 120)
    want = by_type([truth_key(r) for r in stream["truth"]])
    assert want.get(int(data_type)) and set(want) - {int(data_type)}
    ctx = velmora.OmbrelDataCtx(device, MAC, queue.Queue(4000))
    try:
        configure(ctx, "ppg", kind)
        keys = list(ctx.notify_map)
        held_switches = []
        for held in ("OFF", "ON"):
            ctx.notify_map[key] = held
            held_switches.append(sum(1 << i for i, name in enumerate(keys) if ctx.notify_map[name] == "ON"))
            assert asyncio.run(ctx.start_streaming()) is True
            ctx.notify_map[key] = "ON" if held == "OFF" else "OFF"  # while it runs: for the next stream only
            expected = {t: records for t, records in want.items() if held == "ON" or t != int(data_type)}
            collector = Collector()
            for notification in stream["notifications"]:
                ctx._rawDataBuffer.put(notification)
            intake = (ctx._processUniversalData if kind == "universal" else ctx._process_data)(
                queue.Queue(4000), collector.data, collector.error)
            asyncio.run(run_until(intake, lambda: len(collector.records) >= sum(map(len, expected.values()))))
            assert by_type([record_key(r) for r in collector.records]) == expected, f"{key} {held} at the start"
            assert asyncio.run(ctx.stop_streaming()) is True
        assert [mark for mark in device.stream_marks if mark[0] == 1] == [(1, 0, held) for held in held_switches]
    finally:
        ctx.close()


def test_a_replayed_stream_starts_with_the_switches_its_mark_holds():
    ctx = velmora.OmbrelDataCtx(None, MAC, queue.Queue(10))
    try:
        keys = list(ctx.notify_map)
        only_spo2 = {key: "ON" if key == "NTF_SPO2" else "OFF" for key in keys}
        ctx._begin_replayed_stream(None, 1 << keys.index("NTF_SPO2"))
        assert ctx.isDataTransfering and ctx.notify_map == only_spo2
        ctx._end_replayed_stream()
        ctx._begin_replayed_stream(5, None)  # an older recording's start holds none: the table stays
        assert ctx.notify_map == only_spo2
        ctx._end_replayed_stream()
        for bad in (1 << len(keys), -1):
            with pytest.raises(ValueError, match=f"switches must be a set of stream switches, or None, not {bad}"):
                ctx._begin_replayed_stream(None, bad)
        assert ctx.notify_map == only_spo2 and not ctx.isDataTransfering
    finally:
        ctx.close()


@pytest.mark.parametrize("steps, switches", [
    ([("FILTER_60HZ", "OFF"), ("FILTER_LPF", "OFF"), ("FILTER_60HZ", "ON")], [13, 5, 7]),
    ([("FILTER_50HZ", "OFF")], [14]),
    ([("FILTER_NOTCH", "ON")], [15]),  # a key of its own is stored and adds nothing
    ([("FILTER_HPF", "on")], [11]),  # only "ON" exactly counts as on
])
def test_filter_switch_carries_all_four_filters(ctx, device, steps, switches):
    for key, value in steps:
        assert asyncio.run(ctx.setFilter(key, value)) == "OK"
        assert ctx.filter_map[key] == value
    assert sent_switches(device) == switches


@pytest.mark.parametrize("answer, result", [(None, "ERROR: not success"), (False, "OK"), (0, "OK"), (True, "OK")])
def test_filter_answer_and_the_value_kept(ctx, device, answer, result):
    device.results["set_firmware_filter_switch"] = answer
    assert asyncio.run(ctx.setFilter("FILTER_50HZ", "OFF")) == result
    assert ctx.filter_map["FILTER_50HZ"] == "OFF"


def test_filter_failure_is_logged_and_answered(ctx, device, caplog):
    device.fail("set_firmware_filter_switch", RuntimeError("GET_CAP failed: REFUSED"))
    with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
        assert asyncio.run(ctx.setFilter("FILTER_50HZ", "OFF")) == "ERROR: GET_CAP failed: REFUSED"
    assert [r.getMessage() for r in caplog.records] == ["[OmbrelDataCtx] setFilter failed: GET_CAP failed: REFUSED"]
    assert caplog.records[0].exc_info is not None and ctx.filter_map["FILTER_50HZ"] == "OFF"


def test_filters_on_a_sensor_without_them(ctx, device):
    ctx.filter_map.clear()  # as init leaves an old-generation EMG sensor
    assert asyncio.run(ctx.setFilter("FILTER_50HZ", "OFF")) == "ERROR: Filter not supported on this device"
    assert ctx.filter_map == {} and sent_switches(device) == []


@pytest.mark.parametrize("args, text", [
    ((50, "OFF"), "Argument 'filter' has incorrect type (expected str, got int)"),
    (("FILTER_50HZ", None), "Argument 'value' has incorrect type (expected str, got NoneType)"),
])
def test_filter_arguments_must_be_text(ctx, device, args, text):
    before = dict(ctx.filter_map)
    with pytest.raises(TypeError) as raised:
        ctx.setFilter(*args)
    assert str(raised.value) == text and ctx.filter_map == before
