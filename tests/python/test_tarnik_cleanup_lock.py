"""The cleanup lock: one lock for coroutines of several event loops, served first come first served, with
waiters that give up (cancelled while waiting, or just after the lock came to them) and waiters whose loop
has closed passing it on."""

from __future__ import annotations

import asyncio
import concurrent.futures
import threading

import pytest
from waiting import LoopThread
from worker_harness import WAIT

from sensor.tarnik import _CleanupLock


@pytest.fixture
def loops():
    made = [LoopThread() for _ in range(3)]
    yield made
    for loop in made:
        loop.close()


async def take(lock, order, name, hold=None, in_line=None):
    """Acquires, notes `name`, waits for `hold` (when given), releases; sets `in_line` once it holds the
    lock or waits in line for it."""
    acquiring = asyncio.ensure_future(lock.acquire())
    await asyncio.sleep(0)  # its first step has taken the lock or joined the line
    if in_line is not None:
        in_line.set()
    await acquiring
    try:
        order.append(name)
        if hold is not None:
            await asyncio.wrap_future(hold)
    finally:
        lock.release()


def in_line(loop, lock, order, name, hold=None):
    """Submits take() to `loop` and returns once it holds the lock or waits in line."""
    event = threading.Event()
    future = loop.submit(take(lock, order, name, hold, event))
    assert event.wait(WAIT)
    return future


def test_a_free_lock_is_taken_at_once_and_released():
    lock = _CleanupLock()

    async def once():
        assert await lock.acquire() is True
        assert lock.locked()
        lock.release()
        return lock.locked()

    assert asyncio.run(once()) is False


def test_releasing_a_free_lock_is_refused():
    with pytest.raises(RuntimeError, match="Lock is not acquired."):
        _CleanupLock().release()


def test_waiters_on_several_loops_get_the_lock_in_their_order(loops):
    lock, order = _CleanupLock(), []
    hold = concurrent.futures.Future()
    waits = [in_line(loops[0], lock, order, "holder", hold)]
    for index, name in enumerate(["b", "c", "a", "b2"]):
        waits.append(in_line(loops[(index + 1) % 3], lock, order, name))
    hold.set_result(None)
    for future in waits:
        future.result(WAIT)
    assert order == ["holder", "b", "c", "a", "b2"]
    assert not lock.locked()


def test_a_cancelled_waiter_is_skipped(loops):
    lock, order = _CleanupLock(), []
    hold = concurrent.futures.Future()
    in_line(loops[0], lock, order, "holder", hold)
    first = in_line(loops[1], lock, order, "cancelled")
    second = in_line(loops[2], lock, order, "second")
    first.cancel()
    with pytest.raises(concurrent.futures.CancelledError):
        first.result(WAIT)
    hold.set_result(None)
    second.result(WAIT)
    assert order == ["holder", "second"] and not lock.locked()


def test_a_waiter_cancelled_after_the_lock_came_to_it_passes_it_on(loops):
    lock, order = _CleanupLock(), []

    async def race():
        await lock.acquire()
        gets = asyncio.ensure_future(lock.acquire())
        later = asyncio.ensure_future(take(lock, order, "later"))
        await asyncio.sleep(0)  # both wait in line
        lock.release()  # the lock goes to `gets` ...
        gets.cancel()  # ... which is cancelled before it runs
        with pytest.raises(asyncio.CancelledError):
            await gets
        await later

    loops[0].run(race())
    assert order == ["later"] and not lock.locked()


def test_a_waiter_whose_loop_closed_is_passed_over(loops):
    lock, order = _CleanupLock(), []
    hold = concurrent.futures.Future()
    in_line(loops[0], lock, order, "holder", hold)
    in_line(loops[1], lock, order, "doomed")
    survivor = in_line(loops[2], lock, order, "survivor")
    loops[1].loop.call_soon_threadsafe(loops[1].loop.stop)
    loops[1].thread.join(WAIT)
    loops[1].loop.close()
    hold.set_result(None)
    survivor.result(WAIT)
    assert order == ["holder", "survivor"]
