"""Owned threads: named, daemon or not, closed by their owner or by the exit hook."""

import textwrap
import threading

import pytest
from fresh_interpreter import run_python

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
