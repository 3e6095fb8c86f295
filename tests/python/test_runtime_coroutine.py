"""C++ coroutines under asyncio behave like async def: scheduling, results, errors, cancellation."""

import asyncio
import collections.abc
import contextlib
import gc
import sys
import threading
import tracemalloc
import types
import warnings
import weakref

import pytest
from fresh_interpreter import run_python
from waiting import LoopThread

import _sensor_glue_probe as probe


async def python_value(value):
    await asyncio.sleep(0)
    return value


@types.coroutine
def generator_coroutine(value):
    yield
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
        (lambda: probe.await_value(generator_coroutine("gen")), "gen"),  # a types.coroutine generator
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
    with LoopThread() as thread:
        future = asyncio.run_coroutine_threadsafe(probe.sleep_then(0.001, "threadsafe"), thread.loop)
        assert future.result(timeout=10) == "threadsafe"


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
    with LoopThread() as thread:
        loop = thread.loop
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


class Delegate:
    """An awaitable iterator that records what reaches it; how it answers throw() and close(),
    and whether it calls back into the coroutine awaiting it, is set per case."""

    def __init__(self, ticks=1, on_throw="raise", on_close="return", reenter=None):
        self.ticks, self.on_throw, self.on_close, self.reenter = ticks, on_throw, on_close, reenter
        self.calls = []
        self.outer = None

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.calls.append(("send", value))
        if self.reenter is not None:
            self.calls.append(("re-entered", outcome_of(self.outer, self.reenter)))
        if self.ticks <= 0:
            raise StopIteration("done")
        self.ticks -= 1
        return "tick"

    def _look_up(self, name, how, method):
        if how == "absent":
            raise AttributeError(name)
        if how == "lookup fails":
            raise LookupError(f"no {name} today")
        return method

    throw = property(lambda self: self._look_up("throw", self.on_throw, self._throw))
    close = property(lambda self: self._look_up("close", self.on_close, self._close))

    def _throw(self, *thrown):
        self.calls.append(("throw", repr(thrown)))
        if self.on_throw == "yield":
            return "thrown tick"
        if self.on_throw == "return":
            raise StopIteration("thrown back")
        raise thrown[0]

    def _close(self):
        self.calls.append("close")
        if self.on_close == "raise":
            raise ValueError("close failed")


async def python_catch_outcome(awaitable):
    try:
        return ("value", await awaitable)
    except BaseException as error:
        return ("caught", repr(error))


def outcome_of(coro, operation):
    """What one protocol call did, with the warnings it gave."""
    name, *args = operation
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("result", getattr(coro, name)(*args))
        except StopIteration as stop:
            result = ("return", stop.value)
        except BaseException as error:
            result = ("raise", type(error).__name__, str(error))
    return result + tuple(str(w.message) for w in caught)


def drive(make, delegate, operations):
    unraisable = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: unraisable.append(repr(report.exc_value))
    try:
        coro = make(delegate)
        delegate.outer = coro
        steps = [outcome_of(coro, operation) for operation in operations]
        coro.close()
    finally:
        sys.unraisablehook = previous
    return steps, delegate.calls, unraisable


SEND = ("send", None)


PROTOCOL_CASES = {
    "result flows back": ({}, [SEND, SEND, SEND]),
    "value into a just-started coroutine": ({}, [("send", 5)]),
    "finished, sent again": ({"ticks": 0}, [SEND, SEND]),
    "finished, thrown into": ({"ticks": 0}, [SEND, ("throw", KeyError("k"))]),
    "finished, closed": ({"ticks": 0}, [SEND, ("close",), ("close",)]),
    "thrown into before its start": ({}, [("throw", KeyError("k")), SEND]),
    "closed before its start, thrown into": ({}, [("close",), ("throw", KeyError("k"))]),
    "thrown through the awaited object": ({}, [SEND, ("throw", KeyError("k"))]),
    "awaited object yields on throw": ({"on_throw": "yield"}, [SEND, ("throw", KeyError("k")), SEND]),
    "awaited object returns on throw": ({"on_throw": "return"}, [SEND, ("throw", KeyError("k"))]),
    "awaited object without throw": ({"on_throw": "absent"}, [SEND, ("throw", KeyError("k"))]),
    "throw lookup fails": ({"on_throw": "lookup fails"}, [SEND, ("throw", KeyError("k")), SEND]),
    "GeneratorExit closes the awaited object": ({}, [SEND, ("throw", GeneratorExit())]),
    "close": ({}, [SEND, ("close",)]),
    "awaited object fails to close": ({"on_close": "raise"}, [SEND, ("close",)]),
    "awaited object without close": ({"on_close": "absent"}, [SEND, ("close",)]),
    "close lookup fails": ({"on_close": "lookup fails"}, [SEND, ("close",)]),
    "deprecated throw, through": ({}, [SEND, ("throw", KeyError, KeyError("legacy"))]),
    "deprecated throw, instance": ({"on_throw": "absent"}, [SEND, ("throw", KeyError, KeyError("legacy"))]),
    "deprecated throw, tuple": ({"on_throw": "absent"}, [SEND, ("throw", KeyError, ("a", "b"))]),
    "deprecated throw, two values": ({"on_throw": "absent"}, [SEND, ("throw", KeyError("k"), 1), SEND]),
    "deprecated throw, bad traceback": ({"on_throw": "absent"}, [SEND, ("throw", KeyError, None, 5)]),
    "throw of a non-exception": ({}, [SEND, ("throw", 5)]),
    "throw without arguments": ({}, [SEND, ("throw",)]),
    "throw with four arguments": ({}, [SEND, ("throw", KeyError(), None, None, None)]),
    "re-entered by send": ({"reenter": SEND}, [SEND, SEND]),
    "re-entered by throw": ({"reenter": ("throw", KeyError("k"))}, [SEND, SEND]),
    "re-entered by close": ({"reenter": ("close",)}, [SEND, SEND, SEND]),
}


@pytest.mark.parametrize("options, operations", PROTOCOL_CASES.values(), ids=PROTOCOL_CASES.keys())
def test_protocol_matches_async_def(options, operations):
    expected = drive(python_catch_outcome, Delegate(**options), operations)
    assert drive(probe.catch_outcome, Delegate(**options), operations) == expected


@pytest.mark.parametrize("make", [python_catch_outcome, probe.catch_outcome])
def test_finalising_a_dropped_coroutine_clears_weak_references_first(make):
    seen = []

    class Watcher(Delegate):
        def _close(self):
            seen.append(self.outer())

    delegate = Watcher()
    coro = make(delegate)
    delegate.outer = weakref.ref(coro)
    coro.send(None)
    del coro
    gc.collect()
    assert seen == [None]


def test_deep_nesting_raises_recursion_error_instead_of_overflowing_the_stack():
    run_python(
        """
        import asyncio
        import _sensor_glue_probe as probe
        assert asyncio.run(probe.nest(100, asyncio.sleep(0, "deep"))) == "deep"
        for depth in (100_000,):
            try:
                asyncio.run(probe.nest(depth, asyncio.sleep(0)))
            except RecursionError:
                pass
            else:
                raise AssertionError("no RecursionError")
        """
    )


async def cancelled_by_timeout():
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.01):
            await probe.guarded_wait(asyncio.sleep(3600))


async def sibling_failure_in_task_group():
    async def fail_soon():
        await asyncio.sleep(0.01)
        raise KeyError("sibling")

    with pytest.raises(ExceptionGroup):
        async with asyncio.TaskGroup() as group:
            group.create_task(probe.guarded_wait(asyncio.sleep(3600)))
            group.create_task(fail_soon())


async def eager_task_cancelled():
    asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
    task = asyncio.create_task(probe.guarded_wait(asyncio.sleep(3600)))
    assert not task.done()  # ran up to its first suspension already
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def eager_task_finishes_at_once():
    asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
    task = asyncio.create_task(probe.guarded_wait(probe.immediate(5)))
    assert task.done() and task.result() == 5


async def cancelled_before_its_first_step():
    task = asyncio.create_task(probe.guarded_wait(asyncio.get_running_loop().create_future()))
    task.cancel()  # the frame never runs, so nothing reaches its handler
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()


@pytest.mark.parametrize(
    "scenario, cleanups",
    [
        (cancelled_by_timeout, 1),
        (sibling_failure_in_task_group, 1),
        (eager_task_cancelled, 1),
        (eager_task_finishes_at_once, 0),
        (cancelled_before_its_first_step, 0),
    ],
)
def test_cancellation_under_asyncio_helpers(scenario, cleanups):
    before = probe.cleanup_count()
    run(scenario())
    assert probe.cleanup_count() - before == cleanups


def suspended(make):
    loop = asyncio.new_event_loop()
    try:
        coro = make(loop)
        coro.send(None)
        return coro
    finally:
        loop.close()


def drive_quietly(coro, *operations):
    for operation in operations:
        try:
            if operation == "send":
                coro.send(None)
            elif operation == "throw":
                coro.throw(KeyError("thrown"))
            else:
                coro.close()
        except BaseException:
            pass


STACK_DEPTH_TRACED = 32  # deep enough to reach this file's frames from inside asyncio


def made_here(thing) -> bool:
    """Whether `thing` was allocated by code of this file (so on this thread, not by one an earlier test left)."""
    traceback = tracemalloc.get_object_traceback(thing)
    return traceback is not None and any(frame.filename == __file__ for frame in traceback)


@contextlib.contextmanager
def allocations_traced():
    if tracemalloc.is_tracing():  # whoever started it keeps it
        yield
        return
    tracemalloc.start(STACK_DEPTH_TRACED)
    try:
        yield
    finally:
        tracemalloc.stop()


SENTINEL = object()


@pytest.mark.parametrize(
    "scenario",
    [
        lambda: drive_quietly(probe.immediate(SENTINEL), "send"),
        lambda: drive_quietly(probe.await_value(generator_coroutine(SENTINEL)), "send", "send"),
        lambda: drive_quietly(probe.raise_cpp("runtime"), "send", "send"),
        lambda: drive_quietly(probe.immediate(SENTINEL), "throw"),  # not started
        lambda: drive_quietly(probe.immediate(SENTINEL), "send", "throw", "close"),  # finished
        lambda: drive_quietly(suspended(lambda loop: probe.await_value(loop.create_future())), "throw"),
        lambda: drive_quietly(suspended(lambda loop: probe.swallow(loop.create_future())), "throw"),
        lambda: drive_quietly(suspended(lambda loop: probe.guarded_wait(loop.create_future())), "close"),
        lambda: drive_quietly(suspended(lambda loop: probe.nest(3, loop.create_future()))),  # dropped suspended
        lambda: drive_quietly(probe.catch_outcome(Delegate(on_throw="yield")), "send", "throw", "send", "send"),
    ],
)
def test_no_references_leak(scenario):
    for _ in range(50):
        scenario()
    gc.collect()
    # Taken untraced: a traced allocation per object of the heap would cost more than the runs.
    before = {id(o): o for o in gc.get_objects()}  # held, so that no id is reused
    references = sys.getrefcount(SENTINEL)
    with allocations_traced():
        for _ in range(500):
            scenario()
        gc.collect()
        # What the runs made and left alive: not every new object of the process, for an earlier test's threads
        # may allocate and free meanwhile. Asked first, made_here needs no allocation for an untraced object.
        left = [o for o in gc.get_objects() if made_here(o) and id(o) not in before and o is not before]
    assert (sys.getrefcount(SENTINEL) - references, len(left)) == (0, 0), left[:5]
