"""C++ coroutines under asyncio behave like async def: scheduling, results, errors, cancellation."""

import asyncio
import collections.abc
import gc
import threading

import pytest

import _sensor_glue_probe as probe


async def python_value(value):
    await asyncio.sleep(0)
    return value


def run(awaitable):
    return asyncio.run(awaitable)


def test_protocol_surface():
    coro = probe.sleep_then(0, 1)
    try:
        assert isinstance(coro, collections.abc.Coroutine)
        assert asyncio.iscoroutine(coro)
        assert coro.__name__ == "sleep_then"
        assert coro.__qualname__ == "probe.sleep_then"
        assert coro.cr_running is False
        assert coro.__await__() is coro
    finally:
        coro.close()


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: probe.sleep_then(0.001, "slept"), "slept"),
        (lambda: probe.immediate(5), 5),
        (lambda: probe.immediate(None), None),
        (lambda: probe.chain(200), 200),  # nested C++ coroutines
        (lambda: probe.await_value(python_value("py")), "py"),  # a Python coroutine
        (lambda: probe.await_value(probe.sleep_then(0, "cxx")), "cxx"),  # another C++ coroutine
        (lambda: probe.await_value(asyncio.sleep(0, "sleep")), "sleep"),
    ],
)
def test_results_under_asyncio_run(make, expected):
    assert run(make()) == expected


def test_task_gather_and_direct_await():
    async def main():
        task = asyncio.create_task(probe.sleep_then(0.001, 1))
        gathered = await asyncio.gather(probe.immediate(2), probe.sleep_then(0, 3), python_value(4))
        return await task, gathered, await probe.chain(3)

    assert run(main()) == (1, [2, 3, 4], 3)


def test_awaits_a_future_set_later():
    async def main():
        loop = asyncio.get_running_loop()
        future = loop.create_future()
        loop.call_later(0.01, future.set_result, "done")
        return await probe.await_value(future)

    assert run(main()) == "done"


def test_run_coroutine_threadsafe_from_another_thread():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        future = asyncio.run_coroutine_threadsafe(probe.sleep_then(0.001, "threadsafe"), loop)
        assert future.result(timeout=10) == "threadsafe"
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()


@pytest.mark.parametrize(
    "kind, error, text",
    [
        ("runtime", RuntimeError, "runtime failure"),
        ("value", ValueError, "bad value"),
        ("index", IndexError, "bad index"),
        ("stop", RuntimeError, "coroutine raised StopIteration"),
    ],
)
def test_cpp_exceptions_reach_python(kind, error, text):
    with pytest.raises(error, match=text):
        run(probe.raise_cpp(kind))


def test_python_exception_reaches_cpp_and_can_be_caught():
    async def failing():
        await asyncio.sleep(0)
        raise KeyError("inner")

    assert run(probe.swallow(failing())) == "KeyError"


def test_python_exception_propagates_through_cpp():
    async def failing():
        raise LookupError("through")

    with pytest.raises(LookupError, match="through"):
        run(probe.guarded_wait(failing()))


def test_cancel_reaches_cpp_and_task_ends_cancelled():
    async def main():
        before = probe.cleanup_count()
        task = asyncio.create_task(probe.guarded_wait(asyncio.sleep(3600)))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled(), probe.cleanup_count() - before

    assert run(main()) == (True, 1)


def test_wait_for_timeout_cancels_the_cpp_frame():
    async def main():
        before = probe.cleanup_count()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(probe.guarded_wait(asyncio.sleep(3600)), 0.01)
        return probe.cleanup_count() - before

    assert run(main()) == 1


def test_cancel_from_run_coroutine_threadsafe_handle():
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        before = probe.cleanup_count()
        future = asyncio.run_coroutine_threadsafe(probe.guarded_wait(asyncio.sleep(3600)), loop)
        started = threading.Event()
        loop.call_soon_threadsafe(started.set)
        assert started.wait(10)
        future.cancel()
        done = threading.Event()
        loop.call_soon_threadsafe(lambda: loop.call_soon(done.set))
        assert done.wait(10)
        assert future.cancelled()
        assert probe.cleanup_count() - before == 1
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()


def test_swallowed_cancellation_returns_normally():
    async def main():
        task = asyncio.create_task(probe.swallow(asyncio.sleep(3600)))
        await asyncio.sleep(0.01)
        task.cancel()
        return await task, task.cancelled()

    assert run(main()) == ("CancelledError", False)


def test_protocol_misuse():
    coro = probe.sleep_then(0, 1)
    with pytest.raises(TypeError, match="just-started"):
        coro.send(1)
    coro.close()

    coro = probe.immediate(7)
    with pytest.raises(StopIteration) as stopped:
        coro.send(None)
    assert stopped.value.value == 7
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)

    coro = probe.sleep_then(0, 1)
    with pytest.raises(KeyError):  # thrown into an unstarted coroutine: raised at once
        coro.throw(KeyError("x"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


@pytest.mark.filterwarnings("ignore:coroutine .sleep. was never awaited")
def test_close_runs_cleanup_and_refuses_a_frame_that_keeps_awaiting():
    async def main():
        loop = asyncio.get_running_loop()
        guarded = probe.guarded_wait(loop.create_future())
        assert guarded.send(None) is not None  # suspended on the future
        before = probe.cleanup_count()
        guarded.close()
        assert probe.cleanup_count() - before == 1

        stubborn = probe.ignore_exit()
        stubborn.send(None)
        with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
            stubborn.close()

    run(main())


def test_dropped_suspended_coroutines_are_collected():
    async def main():
        loop = asyncio.get_running_loop()
        for _ in range(100):
            coro = probe.guarded_wait(loop.create_future())
            coro.send(None)
            del coro
        gc.collect()

    before = probe.cleanup_count()
    run(main())
    assert probe.cleanup_count() - before == 100  # each frame was closed, not leaked
