"""The SDK event loop and the calls that run work on it. The loop state belongs to the
process, so each scenario runs in a fresh interpreter and prints what it observed."""

import json
import textwrap

import pytest
from fresh_interpreter import run_python

PRELUDE = textwrap.dedent(
    """
    import asyncio, json, logging, threading, time
    from log_capture import capture
    from sensor import mossun
    from waiting import wait_until

    records = capture("sensor_sdk").messages

    def pravenor_threads():
        return [t for t in threading.enumerate() if t.name == "Pravenor event"]

    async def value(v, delay=0.0):
        await asyncio.sleep(delay)
        return v

    async def fail(text):
        raise ValueError(text)

    finished = threading.Event()

    async def finishing(delay):
        await asyncio.sleep(delay)
        finished.set()
        return 1

    def report(**observed):
        print(json.dumps(observed))
    """
)


def scenario(body):
    script = PRELUDE + textwrap.dedent(body)
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_first_call_from_a_plain_thread_makes_a_private_loop():
    seen = scenario(
        """
        before = mossun._runloop
        result = mossun.sync_call(value(42))
        threads = pravenor_threads()
        report(before=before is None, result=result, threads=len(threads), daemon=threads[0].daemon,
               need_close=mossun._needCloseRunloop, running=mossun._runloop.is_running(),
               same_thread=mossun._event_thread is threads[0])
        """
    )
    assert seen == dict(before=True, result=42, threads=1, daemon=True, need_close=True, running=True,
                        same_thread=True)


def test_first_call_inside_a_running_loop_adopts_it():
    seen = scenario(
        """
        async def main():
            result = await mossun.async_call(value("adopted"))
            return result, mossun._runloop is asyncio.get_running_loop()
        result, adopted = asyncio.run(main())
        report(result=result, adopted=adopted, threads=len(pravenor_threads()),
               need_close=mossun._needCloseRunloop, thread=mossun._event_thread is None)
        """
    )
    assert seen == dict(result="adopted", adopted=True, threads=0, need_close=False, thread=True)


def test_plain_threads_use_an_adopted_loop_while_it_runs():
    seen = scenario(
        """
        async def main():
            loop = asyncio.get_running_loop()
            await mossun.async_call(value(0))
            from_thread = await loop.run_in_executor(None, lambda: mossun.sync_call(value("via adopted")))
            return from_thread
        report(result=asyncio.run(main()), threads=len(pravenor_threads()))
        """
    )
    assert seen == dict(result="via adopted", threads=0)


def test_racing_first_calls_make_one_loop():
    seen = scenario(
        """
        barrier = threading.Barrier(8)
        loops = []
        names = set()
        async def which():
            return id(asyncio.get_running_loop())
        def call():
            barrier.wait()
            loops.append(mossun.sync_call(which()))
            names.update(t.ident for t in pravenor_threads())
        workers = [threading.Thread(target=call) for _ in range(8)]
        for w in workers: w.start()
        for w in workers: w.join()
        report(loops=len(set(loops)), threads=len(names))
        """
    )
    assert seen == dict(loops=1, threads=1)


@pytest.mark.parametrize(
    "result_expr",
    ["42", "False", "None", "'text'"],
)
def test_sync_call_passes_results_through(result_expr):
    seen = scenario(
        f"""
        report(result=mossun.sync_call(value({result_expr})), records=records)
        """
    )
    assert seen == dict(result=eval(result_expr), records=[])


@pytest.mark.parametrize(
    "work, timeout, record",
    [
        ("value(1, delay=5)", 0.2, "[mossun] sync_call failed: "),
        ("fail('boom')", 1, "[mossun] sync_call failed: boom"),
        ("5", 1, "[mossun] sync_call failed: object int can't be used in 'await' expression"),
    ],
)
def test_sync_call_failures_become_none_with_one_record(work, timeout, record):
    seen = scenario(
        f"""
        result = mossun.sync_call({work}, {timeout})
        wait_until(lambda: records)
        mossun.sync_call(value(0))  # a later turn of the loop: a second record would be in by now
        report(result=result, records=records)
        """
    )
    assert seen == dict(result=None, records=[record])


def test_sync_call_refuses_on_the_loops_own_thread():
    seen = scenario(
        """
        import warnings
        warnings.simplefilter("error")
        async def nested():
            inner = value("never")
            started = time.monotonic()
            result = mossun.sync_call(inner, 5)
            return result, time.monotonic() - started, inner.cr_frame is None
        result, took, closed = mossun.sync_call(nested())
        report(result=result, quick=took < 1.0, closed=closed, records=records)
        """
    )
    assert seen["result"] is None and seen["quick"] and seen["closed"]
    assert seen["records"] == [
        "[mossun] sync_call failed: called on the thread that runs the target event loop (await the async form there)"]


def test_default_time_out_is_taken_at_load():
    seen = scenario(
        """
        mossun._TIMEOUT = 0.05
        report(result=mossun.sync_call(value("slow but in time", delay=0.3)), records=records)
        """
    )
    assert seen == dict(result="slow but in time", records=[])


@pytest.mark.parametrize(
    "runloop",
    ["None", "asyncio.get_running_loop()"],
    ids=["SDK loop on its own thread", "the caller's own loop"],
)
def test_async_call_returns_as_soon_as_the_work_is_done(runloop):
    # Each call pausing its first pass for the whole 0.1 s would take 5 s for the 50.
    seen = scenario(
        f"""
        mossun.sync_call(value(0))
        async def main():
            started = time.monotonic()
            results = [await mossun.async_call(value(i), 10, {runloop}) for i in range(50)]
            return results, time.monotonic() - started
        results, took = asyncio.run(main())
        report(results=results, quick=took < 2.5, records=records)
        """
    )
    assert seen == dict(results=list(range(50)), quick=True, records=[])


@pytest.mark.parametrize("drop_loop", [False, True], ids=["closed", "closed and collected"])
def test_work_completing_after_the_callers_loop_closed(drop_loop):
    seen = scenario(
        f"""
        import gc
        failures = capture().messages
        mossun.sync_call(value(0))
        loop = asyncio.new_event_loop()
        loop.create_task(mossun.async_call(finishing(0.2)))
        loop.run_until_complete(asyncio.sleep(0.05))  # the call is in its first pause
        loop.close()
        if {drop_loop}:
            del loop
            gc.collect()
        work_finished = finished.wait(5)
        after = mossun.sync_call(value("after"))  # the SDK loop has run the handle's callbacks by now
        report(work_finished=work_finished, after=after, callback_failures=[f for f in failures if "callback" in f],
               records=records)
        """
    )
    assert seen == dict(work_finished=True, after="after", callback_failures=[], records=[])


def test_async_call_on_the_private_loop():
    seen = scenario(
        """
        mossun.sync_call(value(0))
        private = mossun._runloop
        async def main():
            async def where():
                return asyncio.get_running_loop() is private
            return await mossun.async_call(where())
        report(on_private=asyncio.run(main()), records=records)
        """
    )
    assert seen == dict(on_private=True, records=[])


@pytest.mark.parametrize(
    "work, record",
    [
        ("fail('bad')", "[mossun] async_call result failed: bad"),
        ("value(1, delay=5)", "[mossun] async_call result failed: "),  # wrapper time-out of 0.2 s
    ],
)
def test_async_call_failures(work, record):
    seen = scenario(
        f"""
        async def main():
            return await mossun.async_call({work}, 0.2)
        report(result=asyncio.run(main()), records=records)
        """
    )
    assert seen == dict(result=None, records=[record])


def test_async_call_submission_failure():
    seen = scenario(
        """
        closed = asyncio.new_event_loop()
        closed.close()
        async def main():
            return await mossun.async_call(value(1), 1, closed)
        report(result=asyncio.run(main()), records=records)
        """
    )
    assert seen == dict(result=None, records=["[mossun] async_call failed: Event loop is closed"])


def test_cancelling_the_awaiting_task_leaves_the_work_running():
    seen = scenario(
        """
        mossun.sync_call(value(0))
        async def main():
            task = asyncio.create_task(mossun.async_call(finishing(0.3)))
            await asyncio.sleep(0.05)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                return task.cancelled()
        cancelled = asyncio.run(main())
        report(cancelled=cancelled, work_finished=finished.wait(5))
        """
    )
    assert seen == dict(cancelled=True, work_finished=True)


def test_pending_async_call_ends_after_termination_without_blocking_its_loop():
    seen = scenario(
        """
        async def main():
            ticks = 0
            async def ticker():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.05)
                    ticks += 1
            tick_task = asyncio.create_task(ticker())
            call = asyncio.create_task(mossun.async_call(value(1, delay=30), 60))
            await asyncio.sleep(0.2)
            mossun._terminated = True
            started = time.monotonic()
            result = await call
            took = time.monotonic() - started
            tick_task.cancel()
            return result, took, ticks
        result, took, ticks = asyncio.run(main())
        report(result=result, ten_passes=0.9 < took < 3, loop_ran=ticks > 10, records=records)
        """
    )
    assert seen == dict(result=None, ten_passes=True, loop_ran=True, records=["[mossun] async_call result failed: "])


def test_async_call_awaited_after_termination_returns_a_result_that_is_ready():
    seen = scenario(
        """
        mossun._terminated = True
        async def main():
            return await mossun.async_call(value("quick"))
        report(result=asyncio.run(main()), records=records)
        """
    )
    assert seen == dict(result="quick", records=[])


def test_async_exec():
    seen = scenario(
        """
        done = threading.Event()
        async def work():
            done.set()
        first = mossun.async_exec(work())
        ran = done.wait(5)
        second = mossun.async_exec(5)
        wait_until(lambda: records and not mossun.running_tasks)
        report(first=first, second=second, ran=ran, tasks=len(mossun.running_tasks), records=records)
        """
    )
    assert seen == dict(first=None, second=None, ran=True, tasks=0,
                        records=["[mossun] async_exec failed: A coroutine object is required"])


def test_running_tasks_empties():
    seen = scenario(
        """
        for i in range(20):
            mossun.sync_call(value(i))
        async def main():
            await asyncio.gather(*(mossun.async_call(value(i)) for i in range(20)))
        asyncio.run(main())
        wait_until(lambda: not mossun.running_tasks)
        report(tasks=len(mossun.running_tasks))
        """
    )
    assert seen == dict(tasks=0)


def test_terminate_private_loop_cancels_stops_and_joins():
    seen = scenario(
        """
        mossun.sync_call(value(0))
        loop, thread = mossun._runloop, mossun._event_thread
        cancelled = threading.Event()
        async def forever():
            try:
                await asyncio.sleep(3600)
            except asyncio.CancelledError:
                cancelled.set()
                raise
        mossun.async_exec(forever())
        time.sleep(0.05)
        started = time.monotonic()
        mossun.Terminate()
        took = time.monotonic() - started
        report(terminated=mossun._terminated, cancelled=cancelled.is_set(), running=loop.is_running(),
               alive=thread.is_alive(), took_pause=0.15 < took < 3.5, records=records)
        """
    )
    assert seen == dict(terminated=True, cancelled=True, running=False, alive=False, took_pause=True, records=[])


@pytest.mark.parametrize(
    "body",
    [
        "mossun.Terminate()",  # before any use
        "mossun.Terminate(); mossun.Terminate()",
    ],
)
def test_terminate_without_a_private_loop_only_sets_the_flag(body):
    seen = scenario(
        f"""
        {body}
        report(terminated=mossun._terminated, loop=mossun._runloop is None, records=records)
        """
    )
    assert seen == dict(terminated=True, loop=True, records=[])


def test_terminate_twice_with_a_private_loop_logs_nothing():
    seen = scenario(
        """
        mossun.sync_call(value(0))
        mossun.Terminate()
        mossun.Terminate()
        report(records=records)
        """
    )
    assert seen == dict(records=[])


def test_terminate_on_the_private_loops_own_thread_logs_the_failed_join():
    seen = scenario(
        """
        mossun.sync_call(value(0))
        loop = mossun._runloop
        done = threading.Event()
        loop.call_soon_threadsafe(lambda: (mossun.Terminate(), done.set()))
        report(returned=done.wait(5), records=records)
        """
    )
    assert seen == dict(returned=True, records=["[mossun] Error during terminate"])


def test_terminate_never_stops_an_adopted_loop():
    seen = scenario(
        """
        mossun.sync_call(value(0))          # a private loop first
        mossun.Terminate()                  # stopped; the next caller inside a loop adopts its own
        async def main():
            survivor = asyncio.create_task(asyncio.sleep(0.5, "survived"))
            await mossun.async_call(value(1))
            adopted = mossun._runloop is asyncio.get_running_loop()
            mossun.Terminate()
            await asyncio.sleep(0.3)
            return adopted, mossun._needCloseRunloop, await survivor
        adopted, need_close, survivor = asyncio.run(main())
        report(adopted=adopted, need_close=need_close, survivor=survivor, records=records)
        """
    )
    assert seen == dict(adopted=True, need_close=False, survivor="survived", records=[])


def test_a_call_after_terminate_makes_a_new_private_loop():
    seen = scenario(
        """
        mossun.sync_call(value(0))
        first = mossun._event_thread
        mossun.Terminate()
        result = mossun.sync_call(value("again"))
        second = mossun._event_thread
        report(result=result, new_thread=second is not first and second.is_alive(),
               name=second.name, terminated=mossun._terminated)
        """
    )
    assert seen == dict(result="again", new_thread=True, name="Pravenor event", terminated=True)


def test_a_non_daemon_thread_keeps_using_the_loop_after_the_main_thread_returns():
    seen = scenario(
        """
        mossun.sync_call(value(0))
        def worker():
            results = [mossun.sync_call(value(i, delay=0.05), 5) for i in range(6)]
            report(results=results, records=records)
        threading.Thread(target=worker).start()
        time.sleep(0.1)
        """
    )
    assert seen == dict(results=list(range(6)), records=[])


def test_a_call_after_the_exit_hook_stopped_the_loop_fails_at_once():
    # An atexit function registered before the package was imported runs after its exit hook.
    result = run_python(
        """
        import atexit, json, time
        def late():
            from sensor import mossun
            async def answer():
                return 1
            work = answer()
            started = time.monotonic()
            try:
                mossun.sync_call(work, 5)
                outcome = "answered"
            except RuntimeError as error:
                outcome = str(error)
            work.close()
            print(json.dumps(dict(outcome=outcome, fast=time.monotonic() - started < 1.0,
                                  threads=[t.name for t in __import__("threading").enumerate()])))
        atexit.register(late)
        from sensor import mossun
        async def warm():
            return 0
        mossun.sync_call(warm())
        """
    )
    seen = json.loads(result.stdout.strip().splitlines()[-1])
    assert seen == dict(outcome="the SDK event loop has ended: the interpreter is exiting", fast=True,
                        threads=["MainThread"])
    assert "Traceback" not in result.stderr, result.stderr


@pytest.mark.parametrize("loop_kind", ["private", "adopted"])
def test_a_forked_child_makes_its_own_loop_on_first_use(loop_kind):
    start = {
        "private": "mossun.sync_call(value(0))",
        "adopted": "threading.Thread(target=adopt, daemon=True).start(); adopted.wait(5)",
    }[loop_kind]
    seen = scenario(
        f"""
        import os
        adopted = threading.Event()
        def adopt():
            async def main():
                mossun.checkRunLoop()
                adopted.set()
                await asyncio.sleep(3600)
            asyncio.run(main())
        {start}
        parent_loop = mossun._runloop
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            started = time.monotonic()
            answer = mossun.sync_call(value(42), 3)
            os.write(writer, json.dumps(dict(
                answer=answer, fast=time.monotonic() - started < 1.0,
                new_loop=mossun._runloop is not parent_loop,
                thread=[t.name for t in pravenor_threads()])).encode())
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        child = json.loads(os.read(reader, 4096))
        report(status=status, parent_answer=mossun.sync_call(value(7)), **child)
        """
    )
    assert seen == dict(status=0, parent_answer=7, answer=42, fast=True, new_loop=True, thread=["Pravenor event"])


def test_process_exits_with_a_private_loop_running_a_cxx_coroutine():
    seen = scenario(
        """
        import _sensor_glue_probe as probe
        mossun.sync_call(value(0))
        mossun.async_exec(probe.guarded_wait(asyncio.sleep(3600)))
        report(ok=True)
        """
    )
    assert seen == dict(ok=True)


@pytest.mark.parametrize(
    "call, message",
    [
        ("mossun.sync_call()", "sync_call() takes at least 1 positional argument (0 given)"),
        ("mossun.sync_call(None, 1, None, 4)", "sync_call() takes at most 3 positional arguments (4 given)"),
        ("mossun.async_call(None, timeout=1)", "async_call() got an unexpected keyword argument 'timeout'"),
        ("mossun.async_exec()", "async_exec() takes at least 1 positional argument (0 given)"),
        ("mossun.Terminate(1)", "Terminate() takes exactly 0 positional arguments (1 given)"),
        ("mossun.start_loop()", "start_loop() missing 1 required positional argument: 'loop'"),
    ],
)
def test_argument_errors(call, message):
    from sensor import mossun  # noqa: F401  (used by the evaluated call)

    with pytest.raises(TypeError) as caught:
        eval(call)
    assert str(caught.value) == message


def test_module_values_at_load():
    seen = scenario(
        """
        names = ["_TAG", "_terminated", "_TIMEOUT", "_ble_backend_name", "ZIZIV_RESULT_QUEUE_MAXSIZE",
                 "ZIZIV_DATA_QUEUE_MAXSIZE", "_runloop", "_event_thread", "_needCloseRunloop"]
        report(values=[getattr(mossun, n) for n in names], tasks=list(mossun.running_tasks))
        """
    )
    assert seen == dict(values=["mossun", False, 10, "ziziv", 2000, 2000, None, None, False], tasks=[])


def test_an_application_daemon_thread_waiting_in_sync_call_at_exit():
    # The host ends such a thread as it exits; the wait must not unwind through the SDK's frames. The loop runs
    # before the threads start: on a slow machine its start alone may outlast the main thread's pause.
    for _ in range(5):
        scenario(
            """
            mossun.sync_call(value(0))
            waiting = [threading.Event() for _ in range(4)]
            def wait_long(waiting):
                waiting.set()
                try:
                    mossun.sync_call(value(1, delay=30), 60)
                except RuntimeError as error:  # a call that comes only once the exit has begun
                    if str(error) != "the SDK event loop has ended: the interpreter is exiting":
                        raise
            for event in waiting:
                threading.Thread(target=wait_long, args=(event,), daemon=True).start()
            assert all(event.wait(5) for event in waiting)
            time.sleep(0.05)
            report(ok=True)
            """
        )


SLOW_FINALISATION = textwrap.dedent(
    """
    import asyncio, threading, time
    from slow_finaliser import finalise_slowly
    from sensor import mossun

    finalise_slowly(SECONDS)  # daemon threads wake up while the interpreter finalises

    async def work():
        return 1
    """
)


@pytest.mark.parametrize(
    "seconds, body",
    [
        # The first caller waits (bounded) for a loop that never runs and stops waiting while the
        # interpreter finalises; the others wait for it to finish making the loop.
        (5.5, """
            mossun.start_loop = lambda loop: None
            for _ in range(3):
                threading.Thread(target=lambda: mossun.sync_call(work(), 1), daemon=True).start()
            time.sleep(0.2)
            """),
        # Terminate pauses between cancelling and stopping while the interpreter exits.
        (0.5, """
            mossun.sync_call(work())
            threading.Thread(target=mossun.Terminate, daemon=True).start()
            time.sleep(0.05)
            """),
    ],
    ids=["first callers waiting for their loop", "terminate pausing"],
)
def test_daemon_threads_inside_the_sdk_when_the_interpreter_finalises(seconds, body):
    script = SLOW_FINALISATION.replace("SECONDS", str(seconds)) + textwrap.dedent(body) + 'print("exiting")\n'
    assert run_python(script).stdout.strip() == "exiting"
