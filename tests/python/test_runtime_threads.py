"""Owned threads: named, daemon or not, closed by their owner or by the exit hook."""

import textwrap
import threading

import pytest
from fresh_interpreter import run_python
from waiting import bound

import _sensor_glue_probe as probe


@pytest.mark.parametrize("daemon", [True, False])
def test_named_thread_runs_and_closes(daemon):
    handle = probe.start_waiting_thread("probe-waiter", daemon)
    try:
        thread = next(t for t in threading.enumerate() if t.name == "probe-waiter")
        assert thread.daemon is daemon
        assert handle.finished is False
    finally:
        assert handle.close(10.0) is True
    assert handle.finished is True
    assert all(t.name != "probe-waiter" for t in threading.enumerate())


def test_a_dropped_owner_stops_its_thread():
    handle = probe.start_waiting_thread("probe-dropped")
    thread = next(t for t in threading.enumerate() if t.name == "probe-dropped")
    del handle
    thread.join(10)
    assert not thread.is_alive()


def test_close_is_idempotent():
    handle = probe.start_waiting_thread("probe-twice")
    assert handle.close(10.0) is True
    assert handle.close(10.0) is True


EXIT_WHILE_CALLING_PYTHON = textwrap.dedent(
    """
    import logging, time
    import _sensor_glue_probe as probe
    logging.basicConfig(level=logging.CRITICAL)
    logger = logging.getLogger("busy")
    handle = probe.start_python_calling_thread(lambda: logger.debug("tick %s", "x"))
    waiter = probe.start_waiting_thread("left-running", {daemon})
    time.sleep(0.05)
    print("exiting")
    """
)


@pytest.mark.parametrize("daemon", [True, False])
def test_interpreter_exits_cleanly_while_a_thread_calls_python(daemon):
    script = EXIT_WHILE_CALLING_PYTHON.format(daemon=daemon)
    for _ in range(15):
        result = run_python(script)
        assert result.returncode == 0, result.stderr
        assert result.stdout.strip() == "exiting"
        assert "Fatal Python error" not in result.stderr


LATE_THREAD_AT_EXIT = textwrap.dedent(
    """
    import _sensor_glue_probe as probe
    from slow_finaliser import finalise_slowly

    finalise_slowly(0.6)  # the interpreter is finalising while the thread wakes up
    handle = probe.start_late_thread(0.3, {callable})
    print("exiting")
    """
)


@pytest.mark.parametrize("callable", ["None", "lambda: None"])
def test_a_thread_that_outlives_the_exit_hook_does_not_abort_the_interpreter(callable):
    result = run_python(LATE_THREAD_AT_EXIT.format(callable=callable))
    assert result.stdout.strip() == "exiting"
    assert "Fatal Python error" not in result.stderr and "terminate" not in result.stderr


# A C++ thread that wants the GIL once the interpreter has finalised, while the process has yet to end: a C exit
# handler keeps it alive a while longer, as a slow one of another library would. Until the exit hook the thread
# sleeps (an owned thread that the hook could not join in time, or one whose owner was gone).
LATE_THREAD_AFTER_FINALISATION = textwrap.dedent(
    """
    import ctypes
    import _sensor_glue_probe as probe

    libc = ctypes.CDLL(None)
    libc.__cxa_atexit(ctypes.cast(libc.usleep, ctypes.c_void_p), ctypes.c_void_p({linger_us}), None)
    handle = probe.start_late_thread({wake}, lambda: None)
    print("exiting")
    """
)


def test_a_thread_that_wants_the_gil_after_finalisation_does_not_crash_the_process():
    # It wakes well after the interpreter has finalised, well before the process ends.
    result = run_python(LATE_THREAD_AFTER_FINALISATION.format(wake=bound(1.0), linger_us=int(bound(3.0) * 1e6)),
                        check=False)
    assert (result.returncode, result.stdout.strip()) == (0, "exiting"), result.stderr


# Every owner of a thread, with its thread waiting; the names of the threads it started.
OWNERS_WAITING = {
    "a profile's callback threads": ("""
        from sensor.ombrel import Ombrel
        profile = Ombrel(mac="AA:BB:CC:DD:EE:FF")
        called = threading.Event()
        profile.onPowerChanged = lambda _profile, _level: called.set()
        profile._on_subprocess_message({"type": "power_changed", "device_mac": "AA:BB:CC:DD:EE:FF", "power": 50})
        assert called.wait(10)
        """, "Ombrel-"),
    "a data context's watchdog": ("""
        import queue
        from sensor import velmora
        ctx = velmora.OmbrelDataCtx(None, "AA:BB:CC:DD:EE:FF", queue.Queue())
        """, "DataWatchdog-"),
    "a data context's CSV writer": ("""
        import asyncio, queue
        from sensor import velmora
        ctx = velmora.OmbrelDataCtx(None, "AA:BB:CC:DD:EE:FF", queue.Queue())
        assert asyncio.run(ctx.setDebugCSV(os.path.join(os.getcwd(), "log.csv"))) == "OK"
        """, "DataLog-"),
    "the log writers": ("""
        from sensor.ketril import Ketril
        Ketril.set_log_path("sdk.txt")
        Ketril.set_controller_log_path("controller.txt")
        """, "Ketril-"),
    "the worker's outbound lanes": ("""
        from sensor import tarnik
        lanes = tarnik._Outbound(tarnik._MessageLane(0, True), tarnik._RecordPipe())
        lanes.start()
        """, "Tarnik "),
}

FORK_WHILE_OWNED_THREADS_WAIT = """
import os, signal, sys, threading
os.environ["HOME"] = os.getcwd()
{owner}
before = sorted(t.name for t in threading.enumerate() if t.name.startswith({prefix!r}))
statuses = []

def fork_and_exit():
    pid = os.fork()
    if pid == 0:
        signal.alarm(5)  # a child stuck at its exit ends by SIGALRM instead of outliving the test
        sys.exit(0)  # on a thread, the child ends with it
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))

if {on_thread}:
    forking = threading.Thread(target=fork_and_exit)
    forking.start()
    forking.join()
else:
    fork_and_exit()
after = sorted(t.name for t in threading.enumerate() if t.name.startswith({prefix!r}))
print(statuses, after == before and bool(before))
"""


@pytest.mark.parametrize("on_thread", [False, True], ids=["forked on the main thread", "forked on a thread"])
@pytest.mark.parametrize("owner, prefix", OWNERS_WAITING.values(), ids=OWNERS_WAITING.keys())
def test_a_child_forked_while_owned_threads_wait_exits_cleanly_and_leaves_them_running(owner, prefix, on_thread):
    script = FORK_WHILE_OWNED_THREADS_WAIT.format(owner=textwrap.dedent(owner), prefix=prefix, on_thread=on_thread)
    result = run_python(script, check=False, timeout=60)
    assert result.stdout.split() == ["[0]", "True"], result.stdout + result.stderr
    assert "Traceback" not in result.stderr and "Fatal" not in result.stderr, result.stderr


# A child forked on a thread, whose side of the fork may start no thread (as one that would wait for ever on an
# allocator's lock that a thread of the parent held at the fork): its fork returns, and once the thread that forked
# ends, what the child started since (its own SDK loop) ends with it. Prints the threads the fork tried to start
# and the child's exit status; a child that outlives its bound is killed.
FORK_STARTING_NO_THREAD = """
import _thread, os, signal, sys, threading, time
os.environ["HOME"] = os.getcwd()
tried = []

def refuse_threads():
    def refused(*_args, **_kwargs):
        tried.append(threading.current_thread().name)
        raise RuntimeError("no thread at the fork")
    threading._start_new_thread = refused

os.register_at_fork(after_in_child=refuse_threads)  # before the SDK's own hooks
from sensor import mossun
os.register_at_fork(after_in_child=lambda: setattr(threading, "_start_new_thread", _thread.start_new_thread))

async def answer():
    return 42

def fork_and_wait():
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(writer, repr(tried).encode())
        assert mossun.sync_call(answer()) == 42  # a loop thread of the child's own
        sys.exit(0)  # on a thread: the child ends with it
    os.close(writer)
    print(os.read(reader, 4096).decode(), flush=True)
    deadline = time.monotonic() + {life}
    while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            ended = os.waitpid(pid, 0)
            break
        time.sleep(0.01)
    print(os.waitstatus_to_exitcode(ended[1]), flush=True)

forking = threading.Thread(target=fork_and_wait)
forking.start()
forking.join()
"""


def test_a_child_forked_on_a_thread_starts_no_thread_at_the_fork_and_ends_with_that_thread():
    result = run_python(FORK_STARTING_NO_THREAD.format(life=bound(10)), check=False, timeout=bound(60))
    assert result.stdout.split() == ["[]", "0"], result.stdout + result.stderr
    assert "Traceback" not in result.stderr, result.stderr
