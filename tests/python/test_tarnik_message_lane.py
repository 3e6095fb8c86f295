"""The lanes of the worker's commands and results: a lane crosses only to a child being spawned, which gets its
side's ends alone; it holds at most its bound of messages sent and not yet taken, a put past it waiting for a
place as a bounded queue's put does; its messages arrive whole and in order either way, one longer than its pipe
too; and a message that cannot be read is dropped alone."""

from __future__ import annotations

import multiprocessing
import pickle
import queue
import threading

import pytest
from waiting import WAIT
from worker_harness import Unreadable, exchange_on_lane, lane_messages

from sensor import tarnik


def test_it_crosses_only_to_a_child_being_spawned():
    lane = tarnik._MessageLane(4, True)
    with pytest.raises(RuntimeError, match="should only be shared between processes through inheritance"):
        pickle.dumps(lane)
    lane.close()
    with pytest.raises(ValueError, match="write end is closed"):
        lane.put("late")
    with pytest.raises(ValueError, match="read end is closed"):
        lane.take()


@pytest.mark.parametrize("put", [
    lambda lane, item: lane.put_nowait(item),
    lambda lane, item: lane.put(item, False),
    lambda lane, item: lane.put(item, timeout=0.05),
], ids=["put_nowait", "put without blocking", "put with a timeout"])
def test_a_full_lane_refuses_a_put_until_the_reader_takes_a_message(put):
    lane = tarnik._MessageLane(3, False)
    for index in range(3):
        lane.put(index)
    assert lane.qsize() == 3
    with pytest.raises(queue.Full):
        put(lane, 3)
    assert lane.get(timeout=WAIT) == 0
    put(lane, 3)  # its place came back
    waiting = threading.Thread(target=lane.put, args=(4,), kwargs={"timeout": WAIT})
    waiting.start()  # no place: it waits for one
    assert lane.get(timeout=WAIT) == 1
    waiting.join(WAIT)
    assert [lane.get(timeout=WAIT) for _ in range(3)] == [2, 3, 4]
    assert lane.qsize() == 0 and lane.empty()
    with pytest.raises(queue.Empty):
        lane.get_nowait()
    lane.close()


@pytest.mark.parametrize("sizes", [[10, 20, 30], [1 << 21, 10]], ids=["small", "one longer than the pipe"])
@pytest.mark.parametrize("child_writes", [True, False], ids=["the child writes", "the child reads"])
def test_messages_cross_whole_and_in_order_either_way(child_writes, sizes):
    lane = tarnik._MessageLane(2, child_writes)  # fewer places than messages: the bound holds across processes
    child = multiprocessing.get_context("spawn").Process(target=exchange_on_lane, args=(lane, sizes), daemon=True)
    child.start()
    try:
        if child_writes:
            lane.close_writer()  # the child holds the only write end now
            assert [lane.get(timeout=WAIT) for _ in sizes] == lane_messages(sizes)
            child.join(WAIT)
            with pytest.raises(EOFError):
                lane.get(timeout=WAIT)
        else:
            for message in lane_messages(sizes):
                lane.put(message, timeout=WAIT)
            child.join(WAIT)
            assert lane.qsize() == 0  # every place came back
        assert child.exitcode == 0
    finally:
        if child.is_alive():
            child.kill()
        lane.close()


def test_a_message_that_cannot_be_read_is_dropped_alone():
    lane = tarnik._MessageLane(2, False)
    with pytest.raises(Exception, match="pickle"):
        lane.put(lambda: None)
    lane.put(Unreadable())  # it fails to unpickle in this process
    lane.put("next")
    with pytest.raises(ValueError, match="cannot be read here"):
        lane.get(timeout=WAIT)
    assert lane.get(timeout=WAIT) == "next"
    assert lane.qsize() == 0
    lane.close()
