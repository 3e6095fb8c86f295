"""The worker's outbound lanes over a real result lane and records pipe, in this process: the drop tables at
the bound and one past it for each kind and lane, the movers (results never wait behind records, important
messages are never dropped or reordered), the records a loop's turn sends itself at the turn's end, and the
shutdown's flush."""

from __future__ import annotations

import os
import threading
import time

import pytest
from log_capture import capture
from record_messages import ODD, PUBLISHED, record_fields, sample_record
from waiting import LoopThread, wait_until
from worker_harness import WAIT, RecordQueue

from sensor import tarnik
from sensor.drovik import Lumet

BOUND = 2000
BATCH = 50  # the records of one batch at that bound
DROPPABLE = ["devices", "scan_once_result", "error"]
IMPORTANT = ["command_result", "state_changed", "power_changed", "backend_info"]
END = "end of what came"


@pytest.fixture
def make():
    """_Outbound objects over a result lane of the given size and a records pipe; every one is stopped
    afterwards."""
    made = []

    def outbound(result_size=3 * BOUND):
        result_queue = tarnik._MessageLane(result_size, True)
        pipe = tarnik._RecordPipe()
        made.append((tarnik._Outbound(result_queue, pipe), result_queue, RecordQueue(pipe)))
        return made[-1]

    yield outbound
    for lanes, results, records in made:
        lanes.request_exit()
        lanes.finish(WAIT)
        results.close()
        records.close()


def choke(records):
    """Fills the records pipe with bytes that are no frame until it takes no more, so that no write finds room;
    the call returned takes them out again."""
    writer = os.open(f"/proc/self/fd/{records.fileno()}", os.O_WRONLY | os.O_NONBLOCK)
    filled = 0
    try:
        while True:
            filled += os.write(writer, bytes(4096))
    except BlockingIOError:
        pass
    finally:
        os.close(writer)

    def clear():
        left = filled
        while left:
            left -= len(os.read(records.fileno(), left))

    return clear


@pytest.fixture
def quick(monkeypatch):
    """Short waits of the result mover and the flush."""
    monkeypatch.setattr(tarnik, "IMPORTANT_PUT_TIMEOUT", 0.05)
    monkeypatch.setattr(tarnik, "FULL_RETRY_PAUSE", 0.001)


def read_all(q, count):
    return [q.get(timeout=WAIT) for _ in range(count)]


@pytest.fixture
def loop():
    with LoopThread("turns") as running:
        yield running


def publish_in_one_turn(loop, lanes, first, count, **fields):
    """`count` records published by one callback of `loop`: one turn of it."""
    loop.call(lambda: [lanes.publish("drovik", index=index, **fields) for index in range(first, first + count)])


def read_what_came(q, count):
    """The `count` messages on the result lane `q`, and nothing after them: a marker put behind them comes out
    next."""
    items = read_all(q, count)
    q.put(END, timeout=WAIT)
    assert q.get(timeout=WAIT) == END
    return items


def records_that_came(records, count):
    """The `count` records on the records pipe, and nothing after them: the pipe has no feeder, so what the
    lanes sent is in it."""
    items = read_all(records, count)
    assert records.empty()
    return items


@pytest.mark.parametrize("queued", [BOUND, BOUND + 1])
@pytest.mark.parametrize("kind", DROPPABLE + IMPORTANT)
def test_results_drop_table(make, queued, kind):
    lanes, results, _ = make()
    for index in range(queued):
        lanes.publish("command_result", index=index)
    lanes.publish(kind, index="offered")
    kept = queued == BOUND or kind in IMPORTANT
    assert lanes.queued == (queued + kept, 0)
    lanes.flush(WAIT)
    sent = [m["index"] for m in read_all(results, queued + kept)]
    assert sent == list(range(queued)) + (["offered"] if kept else [])


@pytest.mark.parametrize("queued", [BOUND, BOUND + 1])
def test_past_the_bound_an_important_message_takes_the_place_of_the_oldest_droppable(make, queued):
    lanes, results, _ = make()
    lanes.publish("command_result", index="first")
    lanes.publish("error", index="oldest droppable")
    lanes.publish("devices", index="droppable")
    for index in range(queued - 3):
        lanes.publish("state_changed", index=index)
    lanes.publish("power_changed", index="offered")
    expected = ["first", "oldest droppable", "droppable", *range(queued - 3), "offered"]
    if queued > BOUND:
        expected.remove("oldest droppable")
    assert lanes.queued == (len(expected), 0)
    lanes.flush(WAIT)
    assert [m["index"] for m in read_all(results, len(expected))] == expected


@pytest.mark.parametrize("queued", [BOUND, BOUND + 1])
@pytest.mark.parametrize("relief", ["room", "exit"])
def test_records_drop_table(make, queued, relief):
    lanes, _, records = make()
    for index in range(queued):
        lanes.publish("drovik", index=index)
    producer = threading.Thread(target=lambda: lanes.publish("drovik", index="offered"))
    producer.start()
    if queued > BOUND:
        # Past the bound its producer waits until a record leaves the lane or the stop flag is set.
        deadline = time.monotonic() + WAIT
        while lanes.waiting_producers != 1:
            assert time.monotonic() < deadline and producer.is_alive()
        assert lanes.queued == (0, queued)
        if relief == "room":
            lanes.start()
        else:
            lanes.request_exit()
    producer.join(WAIT)  # at the bound a record is added at once
    assert not producer.is_alive()
    if relief == "exit" or queued == BOUND:
        assert lanes.queued == (0, queued + 1)  # the stop flag let the record in all the same
        lanes.start()
    sent = [m["index"] for m in read_all(records, queued + 1)]
    assert sent == [*range(queued), "offered"]


def test_a_thread_that_decodes_on_arrival_is_told_when_the_lane_is_past_its_bound_and_never_waits(make):
    lanes, _, records = make()
    answers = []

    def decoding_on_arrival():
        for index in range(BOUND + 2):
            answers.append(lanes.room_on_arrival())
            lanes.publish("drovik", index=index)

    producer = threading.Thread(target=decoding_on_arrival)
    producer.start()
    producer.join(WAIT)
    assert not producer.is_alive()
    assert answers == [True] * (BOUND + 1) + [False]
    assert lanes.queued == (0, BOUND + 2)
    lanes.start()
    assert [m["index"] for m in read_all(records, BOUND + 2)] == list(range(BOUND + 2))
    lanes.request_exit()
    assert not lanes.room_on_arrival()


def test_after_the_stop_flag_a_record_past_the_bound_is_dropped(make):
    lanes, _, records = make()
    for index in range(BOUND + 1):
        lanes.publish("drovik", index=index)
    lanes.request_exit()
    lanes.publish("drovik", index="late")  # at once, and not kept
    assert lanes.queued == (0, BOUND + 1)
    lanes.start()
    assert [m["index"] for m in read_all(records, BOUND + 1)] == list(range(BOUND + 1))


def test_records_and_results_take_their_own_queues(make):
    lanes, results, records = make()
    lanes.start()
    for kind in ["drovik", *DROPPABLE, *IMPORTANT, "anything else"]:
        lanes.publish(kind, note=kind)
    lanes.publish(7, note="a kind that is not text")
    assert records.get(timeout=WAIT) == {"type": "drovik", "note": "drovik"}
    sent = [m["note"] for m in read_all(results, 9)]
    assert sent == [*DROPPABLE, *IMPORTANT, "anything else", "a kind that is not text"]


def test_results_never_wait_behind_records(make):
    lanes, results, records = make()
    clear = choke(records)
    lanes.start()
    for index in range(500):  # the pipe takes none: they wait in their lane
        lanes.publish("drovik", index=index)
    for index in range(100):
        lanes.publish("command_result", index=index)
    assert [m["index"] for m in read_all(results, 100)] == list(range(100))
    assert lanes.queued[1] > 0
    clear()
    assert [m["index"] for m in read_all(records, 500)] == list(range(500))


def test_a_full_result_queue_drops_droppable_results_and_holds_important_ones(make, quick):
    lines = capture("sensor_sdk")
    lanes, results, _ = make(result_size=3)
    for _ in range(3):
        results.put("taken")
    for index in range(10):
        lanes.publish("error", index=index)  # each finds the result queue full
    for index in range(10, 60):
        lanes.publish("command_result" if index % 3 else "devices", index=index)
    lanes.start()
    deadline = time.monotonic() + WAIT
    while lanes.lost < 10:
        assert time.monotonic() < deadline
    assert read_all(results, 3) == ["taken"] * 3
    received = []
    while not received or received[-1]["index"] != 59:
        received.append(results.get(timeout=WAIT))  # the queue is full most of the time
    important = [m["index"] for m in received if m["type"] == "command_result"]
    assert important == [i for i in range(10, 60) if i % 3]  # none lost, none moved
    assert not any(m["type"] == "error" for m in received)
    assert lanes.lost == 10 + sum(1 for i in range(10, 60) if i % 3 == 0) - sum(m["type"] == "devices" for m in received)
    assert "[Tarnik] Result queue is full, dropping message: " in lines.messages


def test_finish_waits_for_the_movers_to_drain_the_lanes(make):
    lanes, results, records = make()
    for index in range(100):
        lanes.publish("drovik", index=index)
        lanes.publish("command_result", index=index)
    lanes.start()
    assert lanes.finish(WAIT)
    assert lanes.queued == (0, 0) and lanes.exit_requested
    assert len(read_all(records, 100)) == len(read_all(results, 100)) == 100


def test_finish_stops_a_mover_held_by_a_full_result_queue_and_keeps_its_messages_in_order(make, quick):
    lanes, results, _ = make(result_size=2)
    results.put("taken")
    results.put("taken")
    for index in "abc":
        lanes.publish("command_result", index=index)
    lanes.start()
    assert not lanes.finish(0.2)
    assert lanes.queued == (3, 0)  # the one the mover held came back first
    assert read_all(results, 2) == ["taken", "taken"]
    lanes.flush(WAIT)
    assert [m["index"] for m in read_what_came(results, 2)] == ["a", "b"]  # "c" found no room in time


def test_a_burst_of_records_crosses_in_batches_in_order(make):
    lanes, _, records = make()
    for index in range(BATCH * 2 + 7):
        lanes.publish("drovik", index=index)
    lanes.start()
    batches = [records.get_batch(timeout=WAIT) for _ in range(3)]
    assert [m["type"] for m in batches] == ["drovik_batch"] * 3
    assert [[r["index"] for r in m["records"]] for m in batches] == [
        list(range(BATCH)), list(range(BATCH, 2 * BATCH)), list(range(2 * BATCH, 2 * BATCH + 7))]
    assert records.empty()


def test_the_mover_writes_a_batch_larger_than_the_pipe_whole(make):
    lanes, _, records = make()
    blob = bytes(range(256)) * 1024  # three of them fill the pipe many times over
    for index in range(3):
        lanes.publish("drovik", index=index, blob=blob)
    lanes.start()
    batch = records.get_batch(timeout=WAIT)
    assert [(r["index"], r["blob"] == blob) for r in batch["records"]] == [(0, True), (1, True), (2, True)]
    assert records.empty()


@pytest.mark.parametrize("round", range(3))
def test_records_published_while_others_wait_for_the_mover_keep_their_order(make, round):
    lanes, _, records = make()
    lanes.start()
    count = 3000
    blob = bytes(1000)  # the pipe fills now and then, and the records behind wait for the mover
    got = []
    reader = threading.Thread(target=lambda: got.extend(records.get(timeout=WAIT)["index"] for _ in range(count)))
    reader.start()
    for index in range(count):
        lanes.publish("drovik", index=index, blob=blob)
    reader.join()
    assert got == list(range(count))
    assert lanes.lost == 0


def test_the_records_of_a_loops_turn_cross_as_one_batch_from_that_thread(make, loop):
    lanes, _, records = make()
    lanes.start()
    for first, count in [(0, 3), (3, 1), (4, BATCH + 5)]:  # the last turn's records take two batches
        publish_in_one_turn(loop, lanes, first, count)
    batches = [records.get_batch(timeout=WAIT) for _ in range(4)]
    assert [[r["index"] for r in m["records"]] for m in batches] == [
        [0, 1, 2], [3], list(range(4, 4 + BATCH)), list(range(4 + BATCH, 9 + BATCH))]
    assert records.empty()


def test_a_turns_batch_that_the_pipe_takes_in_part_is_finished_in_order_and_the_loop_goes_on(make, loop):
    lanes, _, records = make()
    lanes.start()
    blob = bytes(range(256)) * 400  # two of them are more than the pipe holds
    publish_in_one_turn(loop, lanes, 0, 2, blob=blob)
    loop.call(lambda: None)  # the turn ended without waiting for a reader
    publish_in_one_turn(loop, lanes, 2, 2, blob=b"")
    lanes.publish("drovik", index=4, blob=b"")  # from a thread without a loop: the mover's
    publish_in_one_turn(loop, lanes, 5, 1, blob=blob)
    got = [records.get(timeout=WAIT) for _ in range(6)]
    assert [(m["index"], m["blob"] == (blob if m["index"] in (0, 1, 5) else b"")) for m in got] == [
        (index, True) for index in range(6)]
    assert lanes.lost == 0


def test_a_reader_that_stops_never_holds_up_a_loop_and_then_gets_every_record_in_order(make, loop):
    lanes, _, records = make()
    lanes.start()
    clear = choke(records)
    blob = bytes(2000)
    for turn in range(20):
        publish_in_one_turn(loop, lanes, 10 * turn, 10, blob=blob)
    wait_until(lambda: lanes.queued[1] > 0)  # the pipe is full: what is left waits in the lane for the mover
    loop.call(lambda: None)
    clear()
    assert [records.get(timeout=WAIT)["index"] for _ in range(200)] == list(range(200))
    assert lanes.lost == 0


@pytest.mark.parametrize("odd", [None, *range(len(ODD))])
@pytest.mark.parametrize("from_loop", [False, True])
def test_record_messages_cross_as_the_maps_they_were(make, loop, odd, from_loop):
    lanes, _, records = make()
    sent = [dict(message) for message in PUBLISHED] + ([dict(ODD[odd])] if odd is not None else [])
    for message in sent:
        if isinstance(message["data"], tuple):
            message["data"] = sample_record(*message["data"])

    def publish():
        for message in sent:
            lanes.publish("drovik", **message)
    if from_loop:
        lanes.start()
        loop.call(publish)
    else:
        publish()  # before the mover runs, which would take what was published so far
        lanes.start()
    batch = records.get_batch(timeout=WAIT)
    assert batch["type"] == "drovik_batch" and len(batch["records"]) == len(sent)
    for got, message in zip(batch["records"], sent):
        assert list(got) == ["type", *message]
        assert got["type"] == "drovik"
        for key, value in message.items():
            if isinstance(value, Lumet):
                assert type(got[key]) is Lumet and record_fields(got[key]) == record_fields(value)
            else:
                assert got[key] == value and type(got[key]) is type(value)
    # What the records share is made once: each key and MAC is one object.
    first, second = batch["records"][:2]
    assert first["type"] is second["type"] and first["device_mac"] is second["device_mac"]


@pytest.mark.parametrize("from_loop", [False, True])
def test_a_broken_pipe_loses_the_batch_and_is_logged(make, loop, from_loop):
    lines = capture("sensor_sdk")
    lanes, _, records = make()
    records.close_reader()  # nobody can read the pipe any more
    lanes.start()
    if from_loop:
        publish_in_one_turn(loop, lanes, 0, 3)
    else:
        for index in range(3):
            lanes.publish("drovik", index=index)
    assert lanes.finish(WAIT)
    assert lanes.queued == (0, 0) and lanes.lost == 3
    assert any(line.startswith("[Tarnik] Error in publisher_task: [Errno 32]") for line in lines.messages)


def test_after_the_stop_flag_a_batch_that_finds_no_room_at_once_is_dropped(make):
    lanes, _, records = make()
    lanes.start()
    for index in range(BATCH):
        lanes.publish("drovik", index=index)
    assert [m["index"] for m in read_all(records, BATCH)] == list(range(BATCH))
    clear = choke(records)
    for index in range(BATCH, BATCH * 2 + 7):
        lanes.publish("drovik", index=index)
    assert lanes.finish(WAIT)
    assert lanes.queued == (0, 0) and lanes.lost == BATCH + 7
    clear()
    assert records.empty()


@pytest.mark.parametrize("room", [True, False], ids=["room", "no room"])
def test_the_flush_sends_everything_that_fits(make, room):
    lanes, results, records = make()
    clear = choke(records) if not room else None
    for index in range(BATCH * 2 + 7):
        lanes.publish("drovik", index=index)
    for index in range(5):
        lanes.publish("error" if index % 2 else "command_result", index=index)
    lanes.flush(WAIT)
    assert [m["index"] for m in read_what_came(results, 5)] == list(range(5))
    if room:
        assert [m["index"] for m in records_that_came(records, 2 * BATCH + 7)] == list(range(2 * BATCH + 7))
        assert lanes.lost == 0
    else:
        clear()
        assert records.empty() and lanes.lost == 2 * BATCH + 7


def test_the_flush_gives_each_important_message_a_bounded_wait_on_a_full_result_queue(make, quick):
    lines = capture("sensor_sdk")
    lanes, results, _ = make(result_size=2)
    results.put("taken")
    results.put("taken")
    for kind, index in [("command_result", "a"), ("error", "d"), ("state_changed", "b"), ("devices", "e")]:
        lanes.publish(kind, index=index)
    lanes.flush(WAIT)
    assert lanes.queued == (0, 0) and lanes.lost == 4
    # "a" could not be put, and took one droppable message with it; so did "b".
    assert lines.messages.count("[Tarnik] Result queue full, trying to drop one old droppable message") == 2
    assert read_what_came(results, 2) == ["taken", "taken"]


def test_a_flush_out_of_time_gives_up_the_rest(make):
    lines = capture("sensor_sdk")
    lanes, results, _ = make()
    for index in range(3):
        lanes.publish("command_result", index=index)
    lanes.flush(0)
    assert lanes.queued == (0, 0)
    assert "[Tarnik] Shutdown out of time: 3 messages not sent" in lines.messages


@pytest.mark.parametrize(("call", "text"), [
    (lambda lanes: lanes.publish(), "publish() takes exactly 1 positional argument (0 given)"),
    (lambda lanes: lanes.publish("a", "b"), "publish() takes exactly 1 positional argument (2 given)"),
])
def test_publish_takes_one_kind_and_named_fields(make, call, text):
    lanes, _, _ = make()
    with pytest.raises(TypeError, match=text.replace("(", r"\(").replace(")", r"\)")):
        call(lanes)
