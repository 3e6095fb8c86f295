"""BytesQueue (and the other native queues, whose queue.Queue methods are the
same code) against queue.Queue: the same calls give the same results and the
same errors; its bound, waits and task count; and the intake fed through
either kind of queue, which must give the same records."""

from __future__ import annotations

import asyncio
import gc
import logging
import queue
import threading
import time
import weakref

import _sensor_sim_stream as streams
import pytest
from fake_zentor import Feeder
from velmora_support import MAC, Collector, configure, new_context, record_key, run_until, template

from sensor.ketril import _RecordQueue
from sensor.velmora import BytesQueue

KINDS = [queue.Queue, BytesQueue]


def outcome(call):
    try:
        return ("returned", call())
    except Exception as error:  # noqa: BLE001 - the error's type is what is compared
        return ("raised", type(error))


# Each case: a maxsize and the calls made in order on a fresh queue.
PARITY = [
    ("put then get in order", 3, [("put", b"a"), ("put_nowait", b"b"), ("get",), ("get_nowait",), ("qsize",)]),
    ("get_nowait on empty", 2, [("get_nowait",), ("empty",), ("full",)]),
    ("get without block on empty", 2, [("get", False)]),
    ("get with a timeout on empty", 2, [("get", True, 0.01)]),
    ("put_nowait on full", 1, [("put", b"a"), ("put_nowait", b"b"), ("full",), ("qsize",), ("get",), ("empty",)]),
    ("put without block on full", 1, [("put", b"a"), ("put", b"b", False)]),
    ("put with a timeout on full", 1, [("put", b"a"), ("put", b"b", True, 0.01), ("qsize",)]),
    ("negative timeouts", 1, [("put", b"a", True, -1), ("get", True, -1)]),
    ("a timeout that is no number", 1, [("get", True, "soon")]),
    ("task_done too often", 2, [("put", b"a"), ("get",), ("task_done",), ("task_done",)]),
    ("task_done before any get", 2, [("put", b"a"), ("task_done",), ("join",)]),
    ("empty and full around the bound", 2, [("put", b""), ("full",), ("put", b"x" * 1000), ("full",),
                                            ("get",), ("get",), ("empty",)]),
    ("maxsize", 7, [("maxsize",)]),
]


# Each native queue with each case whose calls it has (the log record queue has no task count).
NATIVE_PARITY = [(native, *case) for native in (BytesQueue, _RecordQueue) for case in PARITY
                 if all(hasattr(native, method) for method, *_ in case[2])]


@pytest.mark.parametrize("native, name, maxsize, calls", NATIVE_PARITY,
                         ids=[f"{n.__name__}-{name}" for n, name, *_ in NATIVE_PARITY])
def test_same_results_and_errors_as_queue_queue(native, name, maxsize, calls):
    def run(kind):
        q = kind(maxsize)
        return [outcome(lambda: getattr(q, method)(*args) if method != "maxsize" else q.maxsize)
                for method, *args in calls]

    assert run(native) == run(queue.Queue)


BOUND = "maxsize must be from 1 to 16777216"


@pytest.mark.parametrize("maxsize, error, text", [
    (0, ValueError, BOUND), (-1, ValueError, BOUND), (2**40, ValueError, BOUND),
    ("8", TypeError, "Argument 'maxsize' has incorrect type (expected int, got str)"),
    (2.0, TypeError, "Argument 'maxsize' has incorrect type (expected int, got float)"),
])
def test_it_is_always_bounded(maxsize, error, text):
    with pytest.raises(error) as raised:
        BytesQueue(maxsize)
    assert str(raised.value) == text


@pytest.mark.parametrize("item", ["text", bytearray(b"a"), memoryview(b"a"), None])
def test_it_holds_bytes_only(item):
    q = BytesQueue(2)
    with pytest.raises(TypeError):
        q.put(item)
    assert q.empty()


def test_waits_end_when_the_other_side_acts():
    q = BytesQueue(1)
    q.put(b"first")
    waiting = threading.Event()

    def put_behind():
        waiting.set()
        q.put(b"second", timeout=10)

    putter = threading.Thread(target=put_behind)
    putter.start()
    waiting.wait(10)
    assert q.get(timeout=10) == b"first"
    putter.join(10)
    assert q.get(timeout=10) == b"second"

    got = []
    getter = threading.Thread(target=lambda: got.append(q.get(timeout=10)))
    getter.start()
    q.put(b"third")
    getter.join(10)
    assert got == [b"third"]


def test_join_waits_for_every_task():
    q = BytesQueue(4)
    for item in (b"a", b"b"):
        q.put(item)
    joined = threading.Event()
    joiner = threading.Thread(target=lambda: (q.join(), joined.set()))
    joiner.start()
    q.get(), q.task_done(), q.get()
    assert not joined.wait(0.05)
    q.task_done()
    assert joined.wait(10)
    joiner.join(10)


def test_a_timed_wait_lasts_its_timeout():
    q = BytesQueue(1)
    start = time.monotonic()
    with pytest.raises(queue.Empty):
        q.get(timeout=0.05)
    assert time.monotonic() - start >= 0.05


@pytest.mark.parametrize("kind", KINDS, ids=["queue.Queue", "BytesQueue"])
def test_clear_empties_the_raw_queue_in_place(kind):
    raw = kind(8)
    ctx = new_context(raw=raw)
    try:
        for item in (b"\x10\x00\x01", b"\x10\x01\x02"):
            raw.put(item)
        ctx.clear()
        assert ctx._rawDataBuffer is raw
        assert raw.empty()
        raw.join()  # the taken items count as done
    finally:
        ctx.close()


def test_a_raw_queue_given_later_is_the_one_emptied():
    first, second = queue.Queue(8), BytesQueue(8)
    ctx = new_context(raw=first)
    try:
        first.put(b"\x10\x00\x01")
        ctx._rawDataBuffer = second
        second.put(b"\x10\x01\x02")
        ctx.clear()
        assert second.empty() and first.qsize() == 1
    finally:
        ctx.close()


class BackReferring(queue.Queue):
    """A raw queue that refers back to its context, so that the two form a cycle."""


def test_a_context_in_a_cycle_with_its_raw_queue_is_collected():
    raw = BackReferring(8)
    ctx = new_context(raw=raw)
    raw.context = ctx
    ctx.close()
    gone = weakref.ref(raw)
    del ctx, raw
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("kind", ["plain", "concat", "universal"])
@pytest.mark.parametrize("parsed_size", [2000, 3], ids=["roomy", "full at once"])
def test_the_intake_gives_the_same_records_through_either_queue(kind, parsed_size):
    stream = streams.generate("eeg", kind, MAC, None, 150, {"small_losses": 2, "reorders": 2}, 5, 120)

    def records_through(make_queue):
        ctx = new_context(raw=make_queue(2000))
        try:
            configure(ctx, "eeg", kind)
            ctx._is_data_transfering = True
            collector = Collector()
            feeder = Feeder(ctx._rawDataBuffer, stream["notifications"])
            intake = (ctx._processUniversalData if kind == "universal" else ctx._process_data)(
                make_queue(parsed_size), collector.data, collector.error)
            asyncio.run(run_until(intake, lambda: feeder.done.is_set() and len(collector.records) >= len(stream["truth"])))
            feeder.stop()
            return [record_key(r) for r in collector.records], collector.errors
        finally:
            ctx.close()

    assert records_through(BytesQueue) == records_through(queue.Queue)


def test_a_full_bytes_queue_delivers_at_once_in_order():
    ctx = new_context()
    try:
        ctx._is_data_transfering = True
        seen = []
        ctx._on_data_callback = lambda r: seen.append(r.channelSamples[0][0].sampleIndex)
        parsed = BytesQueue(2)
        ctx.sendLumet(template([40]), parsed)
        while ctx._drain_parsed_one(parsed):
            pass
        assert seen == [0, 8, 16, 24, 32]
        parsed.join()
    finally:
        ctx.close()


@pytest.mark.parametrize("kind", KINDS, ids=["queue.Queue", "BytesQueue"])
def test_an_undecodable_queued_record_is_consumed_and_logged(kind, caplog):
    ctx = new_context()
    try:
        parsed = kind(4)
        parsed.put(b"not a wire table")
        seen = []
        ctx._on_data_callback = seen.append
        with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
            assert ctx._drain_parsed_one(parsed) is True
        assert seen == []
        assert "[OmbrelDataCtx] Unexpected error deserializing parsed data" in caplog.text
        parsed.join()
        assert ctx._drain_parsed_one(parsed) is False
    finally:
        ctx.close()
