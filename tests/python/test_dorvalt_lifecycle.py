"""The proxy's life against the real worker and a scripted one: start and stop once each whatever the calls,
with the exact threads; nothing waits before start or after stop; a dead or stuck worker never holds stop; a
worker that died is reported, and the next start runs a fresh one on fresh lanes; no thread of either process
moves commands or results."""

from __future__ import annotations

import asyncio
import logging
import os
import signal
import threading

import pytest
from fresh_interpreter import run_python
from proxy_rig import MAC, Calls, kill, log, make_proxy, script  # noqa: F401 (fixtures)
from waiting import wait_until

HANDLES = ("_tarnik", "_result_loop", "_result_thread", "_cmd_loop", "_cmd_thread", "_consume_task")
THREAD_NAMES = ("Dorvalt result", "Dorvalt cmd")
COMMAND = {"type": "get_battery", "device_mac": MAC}
STALLING = {"type": "error", "message": "stalling"}
WAIT = 30  # for a killed worker to end


def proxy_threads():
    return sorted(thread.name for thread in threading.enumerate() if thread.name.startswith("Dorvalt"))


def nothing_waits(proxy):
    """A correlated command in either form ends at once with {} and leaves the caller's map alone."""
    command = dict(COMMAND)
    assert proxy.send_command_sync(command) == {}
    assert asyncio.run(proxy.send_command_async(command)) == {}
    assert command == COMMAND and proxy._pending == {}


@pytest.mark.parametrize("worker", ["real", "scripted"])
def test_start_and_stop_act_once_with_the_exact_threads(make_proxy, log, worker):
    proxy = make_proxy(worker)
    calls = Calls().bind(proxy)
    assert not proxy._started and not proxy._should_exit
    assert all(getattr(proxy, name) is None for name in HANDLES)
    nothing_waits(proxy)

    proxy.start()
    tarnik, threads = proxy._tarnik, (proxy._result_thread, proxy._cmd_thread)
    pid = tarnik.pid
    proxy.start()
    assert proxy._tarnik is tarnik and (proxy._result_thread, proxy._cmd_thread) == threads
    assert proxy._started and tarnik.is_alive()
    assert proxy_threads() == sorted(THREAD_NAMES)
    assert [thread.name for thread in threads] == list(THREAD_NAMES) and all(t.daemon for t in threads)
    calls.wait_for(lambda items: ("backend_info", {"type": "backend_info", "backend": "ziziv", "transport": ""})
                   in items)

    proxy.stop()
    assert not proxy._started and proxy._should_exit
    assert all(getattr(proxy, name) is None for name in HANDLES)
    assert log.count("by force") == 0  # it ended on "terminate"
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)  # ended and reaped
    assert not any(thread.is_alive() for thread in threads) and proxy_threads() == []
    proxy.stop()
    nothing_waits(proxy)
    with pytest.raises(ValueError):  # the queues are closed
        proxy.scan_once(1000)
    with pytest.raises(RuntimeError, match="stopped"):
        proxy.start()
    assert proxy._tarnik is None


def test_no_thread_of_either_process_moves_commands_or_results(make_proxy):
    """Each is written by the thread that puts it: neither process runs a feeder of its own for them."""
    proxy = make_proxy("real")
    proxy.start()
    state = proxy.send_command_sync({"type": "connect", "probe": "state", "device_mac": MAC}, timeout=WAIT)
    assert state.get("success"), state
    threads = {"application": [thread.name for thread in threading.enumerate()], "worker": state["result"]["threads"]}
    assert {side: [name for name in names if "Feeder" in name] for side, names in threads.items()} == {
        "application": [], "worker": []}
    proxy.stop()


def test_stop_before_start_leaves_the_queues_open(make_proxy):
    proxy = make_proxy()
    proxy.stop()
    assert not proxy._should_exit
    proxy._result_queue.put("still open")
    assert proxy._result_queue.get(timeout=5) == "still open"


@pytest.mark.parametrize("worker", ["real", "scripted"])
def test_a_dead_worker_never_holds_stop(make_proxy, log, worker):
    proxy = make_proxy(worker)
    proxy.start()
    kill(proxy)
    log.wait_for("BLE worker process ended unexpectedly")
    for _ in range(60):  # more than the queue holds: nothing reads it any more
        proxy.send_command({"type": "stop_scan"})
    proxy.stop()
    assert log.count("Unexpected error") == 0  # no "terminate" put tried, which would wait for room and fail
    assert log.wait_for("ended unexpectedly").endswith(f"(exit code {-signal.SIGKILL})")
    assert log.count("by force") == 0 and proxy._tarnik is None
    assert proxy_threads() == []


def test_a_stuck_worker_is_ended_within_the_bounds_of_stop(make_proxy, log):
    proxy = make_proxy("scripted")
    calls = Calls().bind(proxy)
    proxy.start()
    script(proxy, publish=[STALLING], stall=True)
    calls.wait_for(lambda items: ("device", None, STALLING) in items)
    for _ in range(60):  # the stuck worker's queue is full: "terminate" cannot be put
        proxy.send_command({"type": "stop_scan"})
    pid = proxy._tarnik.pid
    proxy.stop()
    # "terminate" waited its 2 s for room, then the worker was ended by force: no 5 s join for a reply.
    assert log.count("The worker could not be asked to terminate: ending it by force") == 1
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_a_worker_that_outlives_its_kill_is_left_to_end_without_an_error(make_proxy, log):
    """A machine too busy to run a killed worker to its end within the kill's bound (a worker held back at the
    lowest priority) leaves its process running past the stop: the stop does not try to close it."""
    proxy = make_proxy("scripted")
    calls = Calls().bind(proxy)
    proxy.start()
    script(proxy, publish=[STALLING], stall=True)
    calls.wait_for(lambda items: ("device", None, STALLING) in items)
    worker = proxy._tarnik
    worker.terminate = worker.kill = lambda: None  # its ends come to nothing while the machine holds it back
    try:
        proxy.stop()
        assert log.count("The worker outlived its forced end: killing it") == 1
        assert log.count("Error closing") == 0 and proxy._tarnik is None
    finally:
        os.kill(worker.pid, signal.SIGKILL)
        worker.join(WAIT)


def test_after_an_unexpected_end_the_next_start_runs_a_fresh_worker(make_proxy, log):
    proxy = make_proxy("scripted")
    calls = Calls().bind(proxy)
    proxy.start()
    first = (proxy._tarnik, proxy._cmd_queue, proxy._result_queue, proxy._data_queue)
    script(proxy, exit=3)
    assert log.wait_for("ended unexpectedly").endswith("(exit code 3)")
    wait_until(lambda: not proxy._started)
    nothing_waits(proxy)

    proxy.start()
    assert proxy._started and not proxy._should_exit
    fresh = (proxy._tarnik, proxy._cmd_queue, proxy._result_queue, proxy._data_queue)
    assert all(new is not old for new, old in zip(fresh, first))
    assert proxy._tarnik.is_alive()
    calls.wait_for(lambda items: [item[0] for item in items].count("backend_info") == 2)
    answer = proxy.send_command_sync({"type": "script", "reply": {"success": True, "result": "again"}})
    assert answer["result"] == "again"
    assert proxy_threads() == sorted(THREAD_NAMES)


def test_a_start_made_as_the_death_is_reported_keeps_its_commands(make_proxy, log):
    # The start runs inside the death's own log line: the death's release of the old run's commands must not
    # reach the fresh run's.
    proxy = make_proxy("scripted")
    calls = Calls().bind(proxy)
    proxy.start()
    started = threading.Event()

    class StartOnDeath(logging.Handler):
        def emit(self, record):
            if "ended unexpectedly" in record.getMessage() and not started.is_set():
                proxy.start()
                started.set()

    handler = StartOnDeath()
    logging.getLogger("sensor_sdk").addHandler(handler)
    try:
        script(proxy, exit=3)
        assert started.wait(60)
    finally:
        logging.getLogger("sensor_sdk").removeHandler(handler)
    calls.wait_for(lambda items: [item[0] for item in items].count("backend_info") == 2)
    answer = proxy.send_command_sync({"type": "script", "reply": {"success": True, "result": "again"}})
    assert answer.get("result") == "again"


def test_the_interpreter_exit_is_no_end_of_the_worker_to_report(tmp_path):
    # The host ends its daemon children as it exits; by then the proxy has stopped listening for that.
    result = run_python(f"""
        import logging, os, threading
        os.environ["HOME"] = os.getcwd()
        from proxy_rig import script
        from worker_harness import ScriptedTarnik
        from sensor import tarnik
        from sensor.dorvalt import Dorvalt

        class Printing(logging.Handler):
            def emit(self, record):
                print(record.getMessage(), flush=True)

        logging.getLogger("sensor_sdk").addHandler(Printing())
        tarnik.Tarnik = ScriptedTarnik
        proxy = Dorvalt()
        ready = threading.Event()

        def device(mac, msg):
            print(msg, flush=True)
            ready.set()

        proxy.on_device_message = device
        proxy.start()
        script(proxy, publish=[{{"type": "state_changed", "device_mac": "{MAC}", "state": "Ready"}}])
        assert ready.wait(20)
        print("main returns", flush=True)
        """, cwd=tmp_path)
    assert result.stdout.splitlines()[-1] == "main returns", result.stdout
    assert "ended unexpectedly" not in result.stdout + result.stderr


def test_restart_starts_a_fresh_worker_only_after_an_unexpected_end(make_proxy, log):
    proxy = make_proxy("scripted")
    calls = Calls().bind(proxy)
    assert proxy.restart() is False and proxy._tarnik is None  # never started: the controller starts it
    proxy.start()
    first = proxy._tarnik.pid
    assert proxy.restart() is True and proxy._tarnik.pid == first  # running: nothing to do
    calls.wait_for(lambda items: [item[0] for item in items].count("backend_info") == 1)

    for death in range(2):  # a restart is no first time that never repeats
        kill(proxy)
        wait_until(lambda: not proxy._started)
        dead = proxy._tarnik.pid
        answers = []
        callers = [threading.Thread(target=lambda: answers.append(proxy.restart())) for _ in range(4)]
        for caller in callers:
            caller.start()
        for caller in callers:
            caller.join()
        # Each caller found the worker running when its restart returned: none half started.
        assert answers == [True] * 4 and proxy._tarnik.pid != dead and proxy._tarnik.is_alive()
        calls.wait_for(lambda items: [item[0] for item in items].count("backend_info") == 2 + death)
        answer = proxy.send_command_sync({"type": "script", "reply": {"success": True, "result": "again"}})
        assert answer["result"] == "again"
    assert log.count("ended unexpectedly") == 2

    proxy.stop()
    assert proxy.restart() is False and proxy._tarnik is None  # stopped for good


def test_a_forked_child_leaves_the_worker_to_its_parent(tmp_path):
    result = run_python(f"""
        import os, signal, sys, time
        os.environ["HOME"] = os.getcwd()
        from proxy_rig import script
        from worker_harness import ScriptedTarnik
        from sensor import tarnik
        from sensor.dorvalt import Dorvalt

        tarnik.Tarnik = ScriptedTarnik
        proxy = Dorvalt()
        proxy.start()
        reply = {{"type": "script", "reply": {{"success": True, "result": "parent"}}}}
        assert proxy.send_command_sync(dict(reply))["result"] == "parent"
        pid = os.fork()
        if pid == 0:
            signal.alarm(5)  # a child stuck at its exit ends by SIGALRM
            started = time.monotonic()
            answers = [proxy.send_command_sync(dict(reply)), proxy.restart(), proxy.send_command({{"type": "x"}}),
                       proxy.stop()]
            try:
                proxy.start()
            except RuntimeError as error:
                answers.append(str(error))
            print("child", answers, time.monotonic() - started < 1.0, flush=True)
            sys.exit(0)  # multiprocessing's exit hook runs here: the parent's worker is none of its business
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        print("parent", status, proxy._started, proxy.send_command_sync(dict(reply))["result"], flush=True)
        proxy.stop()
        """, cwd=tmp_path, check=False)
    assert result.stdout.splitlines() == [
        "child [{}, False, None, None, 'Dorvalt belongs to the parent process: a forked child starts no worker'] True",
        "parent 0 True parent"], result.stdout + result.stderr
    assert "Traceback" not in result.stderr and "can only join" not in result.stderr, result.stderr
