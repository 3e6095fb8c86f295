"""The intake coroutines on a real asyncio loop: generated streams of every kind
and device shape decode to their truth, responses reach the device object once
each and in order, cancellation, back-pressure, clear beside the intake, error
texts and the int32 wrap."""

from __future__ import annotations

import asyncio
import collections
import copy
import functools
import logging
import os
import queue
import threading
import time

import _sensor_sim_stream as streams
import pytest
from fake_zentor import Feeder, ScriptedZentor
from velmora_support import (MAC, Collector, OneAtATimeQueue, by_type, configure, new_context, record_key, run_until,
                             truth_key)
from waiting import WAIT, LoopThread, bound

from sensor import velmora
from sensor.zentor import DataSubscription

SHAPES = [(shape, kind) for shape in ["eeg", "emg", "imu", "imu_quat", "motion", "ppg"]
          for kind in ["plain", "concat", "universal"]] + [("old_emg", "plain")]
FAULTS = {"small_losses": 2, "large_losses": 1, "reorders": 2, "duplicates": 2, "index_resets": 1,
          "wrong_lengths": 1, "bad_checks": 1, "junk": 3}


def intake_of(ctx, kind, parsed, collector):
    if kind == "universal":
        return ctx._processUniversalData(parsed, collector.data, collector.error)
    return ctx._process_data(parsed, collector.data, collector.error)


def feed_from_a_loop(ctx, notifications, per_turn):
    """Puts the notifications from a loop of another thread, `per_turn` in each of its turns."""
    async def turns():
        for start in range(0, len(notifications), per_turn):
            for item in notifications[start:start + per_turn]:
                ctx._rawDataBuffer.put(item)
            await asyncio.sleep(0)

    return lambda: asyncio.run(turns())


@pytest.fixture
def zentor():
    device = ScriptedZentor(universal=True)
    yield device
    device.close()


# The intake takes a BytesQueue natively (it hands records over as themselves)
# and any other queue through its methods (records as wire tables): the tests
# that take a kind run with each, for the raw queue and the parsed one apart.
QUEUE_KINDS = [queue.Queue, velmora.BytesQueue]
QUEUE_IDS = ["Queue", "BytesQueue"]


@pytest.fixture(params=QUEUE_KINDS, ids=[f"raw={name}" for name in QUEUE_IDS])
def raw_kind(request):
    return request.param


@pytest.fixture(params=QUEUE_KINDS, ids=[f"parsed={name}" for name in QUEUE_IDS])
def parsed_kind(request):
    return request.param


@pytest.mark.parametrize("shape, kind", SHAPES)
def test_generated_streams_decode_to_their_truth(shape, kind, raw_kind, parsed_kind):
    faults = dict(FAULTS) if kind != "plain" else {k: v for k, v in FAULTS.items() if k not in ("bad_checks", "junk")}
    stream = streams.generate(shape, kind, MAC, None, 150, faults, 7, 120)
    want = by_type([truth_key(r) for r in stream["truth"]])
    ctx = new_context(raw=raw_kind(2000))
    try:
        configure(ctx, shape, kind)
        ctx._is_data_transfering = True
        collector = Collector()
        feeder = Feeder(ctx._rawDataBuffer, stream["notifications"])
        total = sum(len(v) for v in want.values())
        asyncio.run(run_until(intake_of(ctx, kind, parsed_kind(2000), collector),
                              lambda: len(collector.records) >= total and feeder.done.is_set()))
        feeder.stop()
        assert by_type([record_key(r) for r in collector.records]) == want
    finally:
        ctx.close()


def recut(config: dict) -> dict:
    """The configuration with every data type cut into records three samples longer, as an init with another
    package count makes it."""
    changed = copy.deepcopy(config)
    for entry in changed["droviks"]:
        entry["min_package_sample_count"] += 3
    return changed


# A configuration loaded while notifications wait (a replay's CONFIG record behind the payloads read before it)
# takes effect after them and before those queued after it, wherever the intake's bursts begin: the records are
# those of an intake that decoded the first part before the load.
@pytest.mark.parametrize("shape, kind", [("eeg", "universal"), ("emg", "concat"), ("ppg", "plain")])
@pytest.mark.parametrize("before", [0, 137, None], ids=["before-all", "between", "after-all"])
def test_a_configuration_takes_effect_where_it_was_loaded(shape, kind, before, raw_kind):
    items = streams.generate(shape, kind, MAC, None, 200, {}, 5, 120, truth=False)["notifications"]
    split = len(items) if before is None else before

    def decoded(first_part_decoded: bool) -> list[tuple]:
        ctx = new_context(raw=raw_kind(4000))
        collector = Collector()
        try:
            configure(ctx, shape, kind)
            ctx._is_data_transfering = True
            changed = recut(ctx.dump_replay_config())

            async def main():
                intake = asyncio.ensure_future(intake_of(ctx, kind, queue.Queue(4000), collector))

                async def all_taken():
                    # A burst is taken and decoded in one step of the loop.
                    while ctx._rawDataBuffer.qsize() > 0:
                        assert not intake.done(), intake
                        await asyncio.sleep(0.001)

                try:
                    for item in items[:split]:
                        ctx._rawDataBuffer.put(item)
                    if first_part_decoded:
                        await asyncio.wait_for(all_taken(), WAIT)
                    ctx.load_replay_config(changed)
                    for item in items[split:]:
                        ctx._rawDataBuffer.put(item)
                    await asyncio.wait_for(all_taken(), WAIT)
                finally:
                    intake.cancel()
                    await asyncio.gather(intake, return_exceptions=True)

            asyncio.run(main())
            return [record_key(record) for record in collector.records]
        finally:
            ctx.close()

    assert decoded(first_part_decoded=False) == decoded(first_part_decoded=True)


# Decoded on arrival (the feeding loop's thread, see below), a burst's response is still handed on the intake's.
@pytest.mark.parametrize("on_arrival", [False, True], ids=["intake", "on_arrival"])
def test_responses_reach_the_device_once_each_in_stream_order_on_the_intake_loop(
        zentor, raw_kind, parsed_kind, on_arrival):
    stream = streams.generate("eeg", "universal", MAC, None, 120, {"responses": 12, "junk": 2}, 3, 40)
    ctx = velmora.OmbrelDataCtx(zentor, MAC, raw_kind(2000))
    try:
        configure(ctx, "eeg", "universal")
        ctx._is_data_transfering = True
        collector = Collector()
        want = by_type([truth_key(r) for r in stream["truth"]])
        if on_arrival:
            ctx._decode_on_arrival = lambda: True
            feeder = threading.Thread(target=feed_from_a_loop(ctx, stream["notifications"], 2))
            feeder.start()
        else:
            feeder = Feeder(ctx._rawDataBuffer, stream["notifications"])

        async def main():
            await run_until(ctx._processUniversalData(parsed_kind(2000), collector.data),
                            lambda: len(zentor.calls_of("async_on_cmd_response")) >= len(stream["responses"])
                            and len(collector.records) >= sum(map(len, want.values())))
            return asyncio.get_running_loop()

        loop = asyncio.run(main())
        if on_arrival:
            feeder.join(WAIT)
        else:
            feeder.stop()
        calls = zentor.calls_of("async_on_cmd_response")
        assert [c.args[0] for c in calls] == stream["responses"]
        assert all(c.loop is loop for c in calls)
        assert by_type([record_key(r) for r in collector.records]) == want
    finally:
        ctx.close()


EXAMPLE = bytes.fromhex("55041000017F9444")
RESPONSE = bytes.fromhex("AA041000017F9444")


@pytest.mark.parametrize("items, transferring, handed", [
    ([RESPONSE], False, [b"\x10\x00\x01\x7f"]),
    ([RESPONSE[:3], RESPONSE[3:]], False, [b"\x10\x00\x01\x7f"]),
    ([bytes.fromhex("AA041000017F4494")], False, []),  # check bytes swapped
    ([bytes.fromhex("AA041000017F08") + b"\x00"], False, []),  # a CRC-8 frame is never universal
    ([b"\x56" + RESPONSE[1:] + RESPONSE], False, [b"\x10\x00\x01\x7f"]),
    ([EXAMPLE + RESPONSE + EXAMPLE + RESPONSE], True, [b"\x10\x00\x01\x7f"] * 2),
])
def test_universal_frames(zentor, items, transferring, handed, raw_kind, parsed_kind):
    ctx = velmora.OmbrelDataCtx(zentor, MAC, raw_kind(2000))
    try:
        ctx._is_data_transfering = transferring
        for item in items:
            ctx._rawDataBuffer.put(item)

        async def main():
            # Checked between the intake's steps: an item taken is acknowledged in the same step.
            await run_until(ctx._processUniversalData(parsed_kind(10), print), ctx._rawDataBuffer.empty)
            await asyncio.sleep(0.03)  # one more cycle: nothing is handed twice

        asyncio.run(main())
        assert [c.args[0] for c in zentor.calls_of("async_on_cmd_response")] == handed
    finally:
        ctx.close()


def test_a_response_drops_the_unconsumed_data_frames_before_it(zentor, raw_kind):
    ctx = velmora.OmbrelDataCtx(zentor, MAC, raw_kind(2000))
    try:
        ctx._rawDataBuffer.put(EXAMPLE + RESPONSE + EXAMPLE)
        asyncio.run(run_until(ctx._processUniversalData(queue.Queue(10), print),
                              lambda: len(zentor.calls_of("async_on_cmd_response")) == 1))
        assert ctx._concatDataBuffer == EXAMPLE
    finally:
        ctx.close()


def test_failing_and_terminated_hand_offs_consume_the_response(zentor, caplog, raw_kind):
    import sensor.mossun as mossun
    ctx = velmora.OmbrelDataCtx(zentor, MAC, raw_kind(2000))
    try:
        zentor.fail("async_on_cmd_response", ValueError("boom"))
        for item in (RESPONSE, RESPONSE):
            ctx._rawDataBuffer.put(item)
        with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
            asyncio.run(run_until(ctx._processUniversalData(queue.Queue(10), print),
                                  lambda: len(zentor.calls_of("async_on_cmd_response")) == 2))
        assert "[OmbrelDataCtx] Unexpected error in universal concat data processing" in caplog.text
        mossun._terminated = True
        try:
            ctx._rawDataBuffer.put(RESPONSE)
            asyncio.run(run_until(ctx._processUniversalData(queue.Queue(10), print),
                                  lambda: ctx._concatDataBuffer == b"" and ctx._rawDataBuffer.empty()))
        finally:
            mossun._terminated = False
        assert len(zentor.calls_of("async_on_cmd_response")) == 2
    finally:
        ctx.close()


def test_a_replay_context_consumes_responses_without_a_device(raw_kind):
    ctx = new_context(raw=raw_kind(2000))
    try:
        ctx._rawDataBuffer.put(RESPONSE + RESPONSE)
        asyncio.run(run_until(ctx._processUniversalData(queue.Queue(10), print),
                              lambda: ctx._rawDataBuffer.empty() and ctx._concatDataBuffer == b""))
    finally:
        ctx.close()


def test_clear_on_a_universal_stream_keeps_waiting_responses_for_the_device(zentor, raw_kind):
    ctx = velmora.OmbrelDataCtx(zentor, MAC, raw_kind(2000))
    try:
        configure(ctx, "eeg", "universal")
        ctx._is_data_transfering = True
        for item in (EXAMPLE + RESPONSE[:5], RESPONSE[5:] + EXAMPLE, bytes.fromhex("AA0299AA") + b"\x00\x00"):
            ctx._rawDataBuffer.put(item)
        ctx.clear()
        assert ctx._rawDataBuffer.empty() and ctx._concatDataBuffer == b""
        asyncio.run(run_until(ctx._processUniversalData(queue.Queue(10), print),
                              lambda: len(zentor.calls_of("async_on_cmd_response")) >= 1))
        assert [c.args[0] for c in zentor.calls_of("async_on_cmd_response")] == [b"\x10\x00\x01\x7f"]
    finally:
        ctx.close()


class Hanging:
    """An awaitable response hand-off that never completes."""

    def __init__(self):
        self.started = threading.Event()

    async def async_on_cmd_response(self, payload):
        self.started.set()
        await asyncio.Event().wait()

    def get_chip_type(self):
        from sensor.brisel import BLEChipType
        return BLEChipType.TAV

    _is_universal_stream = True


@pytest.mark.parametrize("universal", [False, True])
def test_cancellation_ends_the_intake_at_its_next_await(universal, raw_kind):
    device = Hanging() if universal else None
    ctx = velmora.OmbrelDataCtx(device, MAC, raw_kind(10))
    try:
        async def main():
            intake = (ctx._processUniversalData if universal else ctx._process_data)(queue.Queue(10), print)
            task = asyncio.ensure_future(intake)
            if universal:
                ctx._rawDataBuffer.put(RESPONSE + RESPONSE)
                while not device.started.is_set():
                    await asyncio.sleep(0.005)
            else:
                await asyncio.sleep(0.03)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await asyncio.wait_for(task, 2)

        asyncio.run(main())
        if universal:  # the response being handed over left the buffer; the next one waits
            assert ctx._concatDataBuffer == RESPONSE
    finally:
        ctx.close()


def test_close_ends_the_intake(raw_kind):
    ctx = new_context(raw=raw_kind(10))

    async def main():
        task = asyncio.ensure_future(ctx._process_data(queue.Queue(10), print))
        await asyncio.sleep(0.02)
        ctx.close()
        assert await asyncio.wait_for(task, 2) is None

    asyncio.run(main())


class Endless(queue.Queue):
    """A raw queue that never runs dry until `dry` is set: a sensor that sends faster than the intake decodes."""

    def __init__(self, item: bytes) -> None:
        super().__init__()
        self.item = item
        self.dry = threading.Event()

    def empty(self) -> bool:
        return self.dry.is_set()

    def get_nowait(self) -> bytes:
        if self.dry.is_set():
            raise queue.Empty
        return self.item

    def task_done(self) -> None:
        pass


@pytest.mark.parametrize("universal", [False, True], ids=["plain", "universal"])
def test_an_intake_whose_raw_queue_never_runs_dry_leaves_its_loop_to_the_other_tasks(universal):
    raw = Endless(b"\x00" * 20)
    ctx = new_context(raw=raw)
    try:
        with LoopThread() as loop:
            async def intake():
                await intake_of(ctx, "universal" if universal else "plain", queue.Queue(10), Collector())

            running = loop.submit(intake())
            try:
                # Another task of the loop, started while the intake has more to take.
                assert loop.submit(asyncio.sleep(0.01, result=True)).result(WAIT)
                assert not running.done()
            finally:
                raw.dry.set()  # the intake goes idle, and the loop is free again if it was held
                loop.call(running.cancel)
    finally:
        ctx.close()


# --- wake on arrival ---------------------------------------------------------------
# An idle intake on a BytesQueue sleeps until something it looks at changes. With
# the idle bound an hour long, each of these passes only if that change wakes it.


@pytest.fixture
def only_wakes_end_idling():
    bound = velmora._INTAKE_IDLE_BOUND
    velmora._INTAKE_IDLE_BOUND = 3600.0
    yield
    velmora._INTAKE_IDLE_BOUND = bound


def poke_from_another_thread(action) -> None:
    """Runs `action` on a thread of its own once the intake has gone idle."""
    async def later():
        for _ in range(5):  # a few loop turns: the intake takes its look and waits
            await asyncio.sleep(0)
        thread = threading.Thread(target=action)
        thread.start()
        await asyncio.to_thread(thread.join)

    return asyncio.ensure_future(later())


def idle_context():
    ctx = new_context(raw=velmora.BytesQueue(2000))
    configure(ctx, "eeg", "concat", [0])
    ctx._is_data_transfering = True
    return ctx


def test_an_arrival_wakes_the_idle_intake(only_wakes_end_idling):
    stream = streams.generate("eeg", "concat", MAC, [0], 40, {}, 3, 200)
    ctx = idle_context()
    collector = Collector()

    async def main():
        def feed():
            for item in stream["notifications"]:
                ctx._rawDataBuffer.put(item)

        poke_from_another_thread(feed)
        await run_until(ctx._process_data(velmora.BytesQueue(100), collector.data),
                        lambda: len(collector.records) >= len(stream["truth"]))

    try:
        asyncio.run(main())
        assert [record_key(r) for r in collector.records] == [truth_key(r) for r in stream["truth"]]
    finally:
        ctx.close()


def test_arrivals_in_a_turn_of_another_loop_wake_the_idle_intake_once_that_turn_is_over(only_wakes_end_idling):
    stream = streams.generate("eeg", "concat", MAC, [0], 40, {}, 3, 200)
    ctx = idle_context()
    collector = Collector()
    queued_in_the_turn = []

    def feed_in_one_turn():
        async def turn():
            for item in stream["notifications"]:
                ctx._rawDataBuffer.put(item)
            time.sleep(0.3)  # gives the GIL up: an intake woken by now would take the items meanwhile
            queued_in_the_turn.append(ctx._rawDataBuffer.qsize())

        asyncio.run(turn())

    async def main():
        poke_from_another_thread(feed_in_one_turn)
        await run_until(ctx._process_data(velmora.BytesQueue(100), collector.data),
                        lambda: len(collector.records) >= len(stream["truth"]))

    try:
        asyncio.run(main())
        assert queued_in_the_turn == [len(stream["notifications"])]
        assert [record_key(r) for r in collector.records] == [truth_key(r) for r in stream["truth"]]
    finally:
        ctx.close()


def refusing_gate():
    raise RuntimeError("no gate")


# The gate that the worker sets: open, a burst is decoded at the feeding loop's turn's end on its thread;
# closed, failing or absent, the intake decodes it on its own loop. Either way every record comes, in order.
@pytest.mark.parametrize("gate, decoded_on", [
    (lambda: True, "feeder"), (lambda: False, "intake"), (refusing_gate, "intake"), (None, "intake")])
def test_an_open_arrival_gate_has_the_feeding_thread_decode_for_the_idle_intake(
        gate, decoded_on, only_wakes_end_idling):
    stream = streams.generate("eeg", "concat", MAC, [0], 40, {}, 3, 200)
    ctx = idle_context()
    if gate is not None:
        ctx._decode_on_arrival = gate
    threads = []
    collector = Collector(lambda record: threads.append(threading.current_thread()))

    async def main():
        poke_from_another_thread(feed_from_a_loop(ctx, stream["notifications"], 3))
        await run_until(ctx._process_data(velmora.BytesQueue(100), collector.data),
                        lambda: len(collector.records) >= len(stream["truth"]))

    try:
        asyncio.run(main())
        assert [record_key(r) for r in collector.records] == [truth_key(r) for r in stream["truth"]]
        feeders = {thread for thread in threads if thread is not threading.main_thread()}
        assert {"feeder": len(feeders) == 1 and len(threads) == len(collector.records),
                "intake": not feeders}[decoded_on]
    finally:
        ctx.close()


def test_close_wakes_the_idle_intake(only_wakes_end_idling):
    ctx = idle_context()

    async def main():
        task = asyncio.ensure_future(ctx._process_data(velmora.BytesQueue(10), print))
        await poke_from_another_thread(ctx.close)
        assert await task is None

    asyncio.run(main())


def test_starting_the_stream_wakes_the_idle_intake_for_the_records_it_holds(only_wakes_end_idling):
    from sensor.drovik import Lumet
    ctx = idle_context()
    ctx._is_data_transfering = False
    parsed = velmora.BytesQueue(10)
    record = Lumet()
    record.deviceMac = MAC
    parsed.put(record.to_flatbuffers())
    collector = Collector()

    async def main():
        poke_from_another_thread(lambda: setattr(ctx, "_is_data_transfering", True))
        await run_until(ctx._process_data(parsed, collector.data), lambda: len(collector.records) == 1)

    try:
        asyncio.run(main())
        assert collector.records[0].deviceMac == MAC
    finally:
        ctx.close()


def test_a_clear_wakes_the_idle_intake_for_the_responses_it_rescued(zentor, only_wakes_end_idling):
    ctx = velmora.OmbrelDataCtx(zentor, MAC, velmora.BytesQueue(2000))
    configure(ctx, "eeg", "universal")
    ctx._is_data_transfering = True

    async def main():
        def fill_and_clear():
            # Without giving the GIL up in between: the intake wakes to an empty
            # queue, and it is the clear's wake-up that brings it to the response.
            for item in (EXAMPLE + RESPONSE[:5], RESPONSE[5:] + EXAMPLE):
                ctx._rawDataBuffer.put_nowait(item)
            ctx.clear()

        poke_from_another_thread(fill_and_clear)
        await run_until(ctx._processUniversalData(velmora.BytesQueue(10), print),
                        lambda: len(zentor.calls_of("async_on_cmd_response")) >= 1)

    try:
        asyncio.run(main())
        assert [c.args[0] for c in zentor.calls_of("async_on_cmd_response")] == [b"\x10\x00\x01\x7f"]
    finally:
        ctx.close()


def test_a_slow_callback_with_a_full_queue_loses_nothing_and_keeps_order(raw_kind, parsed_kind):
    stream = streams.generate("eeg", "concat", MAC, [0], 400, {}, 5, 200)
    want = [truth_key(r) for r in stream["truth"]]
    slow = threading.Event()
    ctx = new_context(raw=raw_kind(2000))
    try:
        configure(ctx, "eeg", "concat", [0])
        ctx._is_data_transfering = True
        collector = Collector(on_record=lambda r: slow.wait(0.002))
        parsed = parsed_kind(3)  # full at once: every new record first delivers the oldest
        feeder = Feeder(ctx._rawDataBuffer, stream["notifications"])
        asyncio.run(run_until(ctx._process_data(parsed, collector.data, collector.error),
                              lambda: len(collector.records) >= len(want)))
        feeder.stop()
        assert [record_key(r) for r in collector.records] == want
    finally:
        ctx.close()


@pytest.mark.parametrize("kind", ["concat", "universal"])
def test_clear_beside_the_intake_never_tears_a_record(kind, raw_kind):
    # Records cut while clears run on another thread are whole: every channel
    # of a record has the record's size and the same rising sample indices.
    # (A clear drops queued notifications, so indices may jump within a record.)
    stream = streams.generate("eeg", kind, MAC, [0], 1500, {}, 11, 200)
    ctx = new_context(raw=raw_kind(2000))
    try:
        configure(ctx, "eeg", kind, [0])
        ctx._is_data_transfering = True
        collector = Collector()
        stop = threading.Event()

        def clearing():
            while not stop.is_set():
                delivered = len(collector.records)
                ctx.clear()
                # The next clear waits for a record cut since this one, however slow the machine.
                while not stop.is_set() and len(collector.records) == delivered:
                    stop.wait(0.001)

        clearer = threading.Thread(target=clearing)
        clearer.start()
        # Paced, so that a clear drops a few notifications rather than the whole stream, however slow the machine.
        feeder = Feeder(ctx._rawDataBuffer, stream["notifications"], pause=0.0005)
        intake = intake_of(ctx, kind, queue.Queue(2000), collector)
        asyncio.run(run_until(intake, lambda: feeder.done.is_set() and ctx._rawDataBuffer.empty()
                              and len(collector.records) >= 3))
        stop.set()
        clearer.join(5)
        feeder.stop()
        assert collector.records
        for record in collector.records:
            channels = record.channelSamples
            assert [len(c) for c in channels] == [record.minPackageSampleCount] * record.channelCount
            indices = [s.sampleIndex for s in channels[0]]
            assert indices == sorted(set(indices))
            assert all([s.sampleIndex for s in channel] == indices for channel in channels)
    finally:
        ctx.close()


CLEAR_SOAK_PACKAGES = int(os.environ.get("SENSOR_CLEAR_SOAK_PACKAGES", "100000"))


@functools.cache
def consecutive_notifications(kind: str) -> tuple[bytes, ...]:
    stream = streams.generate("eeg", kind, MAC, [0], CLEAR_SOAK_PACKAGES, {}, 5, 200, truth=False)
    return tuple(stream["notifications"])


@pytest.mark.long  # a hundred thousand packages beside the clears
@pytest.mark.parametrize("kind", ["plain", "concat"])
def test_a_clear_beside_the_intake_is_never_seen_half_done(kind, raw_kind):
    # A strictly consecutive stream: a clear drops queued notifications and the
    # record state together, and the first package after it starts afresh, so no
    # record may ever count a loss. A package taken before a clear and decoded
    # after it would continue the old numbering and then jump.
    notifications = consecutive_notifications(kind)
    ctx = new_context(raw=raw_kind(2000))
    try:
        configure(ctx, "eeg", kind, [0])
        ctx._is_data_transfering = True
        collector = Collector()
        stop = threading.Event()
        clears = [0]

        def clearing():
            while not stop.is_set():
                ctx.clear()
                clears[0] += 1
                stop.wait(0.003)

        clearer = threading.Thread(target=clearing)
        clearer.start()
        # Unpaced: the intake takes full bursts, and clears land between a take and its decoding.
        feeder = Feeder(ctx._rawDataBuffer, notifications)
        intake = intake_of(ctx, kind, queue.Queue(2000), collector)
        asyncio.run(run_until(intake, lambda: feeder.done.is_set() and ctx._rawDataBuffer.empty(),
                              timeout=bound(60 + CLEAR_SOAK_PACKAGES / 1000)))
        stop.set()
        clearer.join(5)
        feeder.stop()
        assert clears[0] > 1 and collector.records
        for record in collector.records:
            assert record.lostPackageCount == 0
            assert not any(s.isLost for channel in record.channelSamples for s in channel)
    finally:
        ctx.close()


class IntakeFirstQueue(OneAtATimeQueue):
    """A raw queue whose first count on the clearing thread, the start of the clear's take, lets notifications
    arrive and waits until the intake has taken one: the intake takes after the clear began and before its take."""

    def __init__(self, arriving) -> None:
        super().__init__()
        self._arriving = list(arriving)
        self._clearer = None
        self.intake_took = threading.Event()

    def clear_from(self, thread: threading.Thread) -> None:
        self._clearer = thread

    def get_nowait(self):
        item = super().get_nowait()
        if threading.current_thread() is not self._clearer:
            self.intake_took.set()
        return item

    def qsize(self) -> int:
        if threading.current_thread() is self._clearer and self._arriving:
            for item in self._arriving:
                self.put(item)
            self._arriving.clear()
            assert self.intake_took.wait(WAIT), "the intake never took"
        return super().qsize()


def decoded_alone(kind, notifications):
    ctx = new_context()
    try:
        configure(ctx, "eeg", kind, [0])
        ctx._is_data_transfering = True
        collector = Collector()
        for item in notifications:
            ctx._rawDataBuffer.put(item)
        asyncio.run(run_until(intake_of(ctx, kind, queue.Queue(2000), collector), ctx._rawDataBuffer.empty))
        return [record_key(r) for r in collector.records]
    finally:
        ctx.close()


@pytest.mark.parametrize("kind", ["plain", "concat"])
def test_what_the_intake_takes_before_a_clears_own_take_is_the_old_streams(kind):
    # The old stream's notifications arrive as the clear takes the queue, and
    # the intake takes them first; the new stream starts further on. Nothing of
    # the old one may pass, nor make the new one count a loss.
    notifications = streams.generate("eeg", kind, MAC, [0], 120, {}, 5, 200, truth=False)["notifications"]
    old, new = notifications[:10], notifications[20:]
    want = decoded_alone(kind, new)
    raw = IntakeFirstQueue(old)
    ctx = new_context(raw=raw)
    try:
        configure(ctx, "eeg", kind, [0])
        ctx._is_data_transfering = True
        collector = Collector()
        clearer = threading.Thread(target=ctx.clear)
        raw.clear_from(clearer)

        async def main():
            intake = asyncio.ensure_future(intake_of(ctx, kind, queue.Queue(2000), collector))
            clearer.start()
            await asyncio.to_thread(clearer.join)
            for item in new:
                raw.put_nowait(item)
            await run_until(intake, lambda: raw.empty() and len(collector.records) >= len(want))

        asyncio.run(main())
        assert raw.intake_took.is_set()
        assert [r.lostPackageCount for r in collector.records] == [0] * len(collector.records)
        assert [record_key(r) for r in collector.records] == want
    finally:
        ctx.close()


@pytest.mark.parametrize("package, text", [
    (b"\x07\x00\x00\x01", "Incomplete Gesture packet received"),
    (b"\x13\x00\x00" + bytes(14), "Incomplete IMU packet received"),
])
def test_decoder_error_texts_reach_the_error_callback(package, text, raw_kind, parsed_kind):
    ctx = new_context(raw=raw_kind(10))
    try:
        ctx.featureMap = 0x2000000
        ctx._is_data_transfering = True
        collector = Collector()
        ctx._rawDataBuffer.put(package)
        asyncio.run(run_until(ctx._process_data(parsed_kind(10), collector.data, collector.error),
                              lambda: bool(collector.errors)))
        assert collector.errors == [text]
    finally:
        ctx.close()


def test_intake_log_texts(caplog):
    ctx = new_context()  # a queue.Queue: it takes an item that is no payload
    try:
        ctx.notifyDataFlag = DataSubscription.DNF_CONCAT_BLE
        ctx._rawDataBuffer.put(bytes(65537))
        ctx._rawDataBuffer.put(b"\x01")
        ctx._rawDataBuffer.put("not bytes")
        ctx._rawDataBuffer.put(b"\x02")
        with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
            asyncio.run(run_until(ctx._process_data(queue.Queue(10), print),
                                  lambda: ctx._rawDataBuffer.empty() and ctx._concatDataBuffer == b"\x01\x02"))
        assert "[OmbrelDataCtx] Concat buffer exceeded 65536, clearing" in caplog.text
        assert "[OmbrelDataCtx] Unexpected error" in caplog.text
    finally:
        ctx.close()


def test_drain_parsed_one(parsed_kind):
    ctx = new_context()
    try:
        parsed = parsed_kind(10)
        assert ctx._drain_parsed_one(parsed) is False
        from sensor.drovik import Lumet
        record = Lumet()
        record.deviceMac = MAC
        parsed.put(record.to_flatbuffers())
        parsed.put(b"not a table")
        delivered = []
        ctx._on_data_callback = delivered.append
        assert ctx._drain_parsed_one(parsed) is True and delivered[0].deviceMac == MAC
        assert ctx._drain_parsed_one(parsed) is True and len(delivered) == 1
        parsed.join()  # every item taken was marked done
    finally:
        ctx.close()


def test_records_that_python_takes_from_a_bytes_queue_are_their_wire_tables():
    # The intake queues decoded records as themselves; whoever takes one in
    # Python gets the wire table the record would have been serialised to.
    stream = streams.generate("eeg", "concat", MAC, [0], 60, {}, 9, 4000)
    want = [truth_key(r) for r in stream["truth"]]
    ctx = new_context(raw=velmora.BytesQueue(2000))
    try:
        configure(ctx, "eeg", "concat", [0])
        ctx._is_data_transfering = True
        for item in stream["notifications"]:
            ctx._rawDataBuffer.put(item)
        from sensor.drovik import Lumet
        parsed = velmora.BytesQueue(2000)
        # A record already waiting makes the burst's records queue behind it; its
        # delivery switches the stream off, so they stay queued.
        parsed.put(Lumet().to_flatbuffers())
        collector = Collector(on_record=lambda r: setattr(ctx, "_is_data_transfering", False))
        asyncio.run(run_until(ctx._process_data(parsed, collector.data), lambda: len(collector.records) == 1))
        left = [parsed.get_nowait() for _ in range(parsed.qsize())]
        assert left and all(type(item) is bytes for item in left)
        assert [record_key(Lumet.from_flatbuffers(b)) for b in left] == want
    finally:
        ctx.close()


class CountingBytesQueue(velmora.BytesQueue):
    """Not exactly a BytesQueue: a subclass may override what the native way skips."""

    def __init__(self, maxsize: int) -> None:
        super().__init__(maxsize)
        self.calls: collections.Counter[str] = collections.Counter()

    def get_nowait(self):
        self.calls["get_nowait"] += 1
        return super().get_nowait()

    def put_nowait(self, item):
        self.calls["put_nowait"] += 1
        super().put_nowait(item)


def test_a_subclass_of_bytes_queue_is_used_through_its_own_methods():
    stream = streams.generate("eeg", "concat", MAC, [0], 40, {}, 3, 200)
    raw, parsed = CountingBytesQueue(2000), CountingBytesQueue(2000)
    ctx = new_context(raw=raw)
    try:
        configure(ctx, "eeg", "concat", [0])
        ctx._is_data_transfering = True
        for item in stream["notifications"]:
            raw.put(item)
        collector = Collector()
        asyncio.run(run_until(ctx._process_data(parsed, collector.data),
                              lambda: len(collector.records) >= len(stream["truth"])))
        assert [record_key(r) for r in collector.records] == [truth_key(r) for r in stream["truth"]]
        assert raw.calls["get_nowait"] >= len(stream["notifications"])
        assert parsed.calls["put_nowait"] == len(stream["truth"]) <= parsed.calls["get_nowait"]
    finally:
        ctx.close()


def test_time_stamps_past_int32_are_wrapped_and_logged_once(caplog, raw_kind, parsed_kind):
    # A one-channel 8-bit EEG at 1000 Hz whose package count starts near the
    # int32 boundary of the sample index.
    ctx = new_context(raw=raw_kind(10))
    try:
        ctx.featureMap = 0x400000
        ctx._is_data_transfering = True
        eeg = ctx.lumets[0]
        for name, value in dict(dataType=16, sampleRate=1000.0, channelCount=1, channelMask=1, resolutionBits=8,
                                packageSampleCount=1, minPackageSampleCount=1, K=1.0).items():
            setattr(eeg, name, value)
        eeg.lastPackageCounter = 2**31 - 2
        eeg.lastPackageIndex = 0
        collector = Collector()
        for index in (1, 2, 3):
            ctx._rawDataBuffer.put(bytes([16, index, 0, index]))
        with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
            asyncio.run(run_until(ctx._process_data(parsed_kind(10), collector.data),
                                  lambda: len(collector.records) == 3))
        indices = [r.channelSamples[0][0].sampleIndex for r in collector.records]
        assert indices == [2**31 - 2, 2**31 - 1, -(2**31)]
        assert caplog.text.count("wrapped to int32") == 1
    finally:
        ctx.close()
