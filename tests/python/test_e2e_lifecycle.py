"""The SDK through its public API after something ends, on both stacks: a worker killed mid-stream is replaced
by the next scan, connect or periodic discovery, and the same profiles stream again with no new controller; the
calls waiting on a killed worker say that it ended; a child forked while sensors stream, on the main thread or on
another, answers its calls at once, exits cleanly and leaves the parent's worker streaming."""

from __future__ import annotations

import asyncio
import os
import signal
import threading

import pytest
from controller_rig import WAIT, controller, found  # noqa: F401 (fixtures)
from fresh_interpreter import run_python
from profile_rig import InThread, Recorder
from proxy_rig import kill, log, wait_stopped  # noqa: F401 (fixture)
from waiting import wait_until
from worker_hook import STACKS, SensorRig

from sim import PRESETS
from sensor.brisel import DeviceStateEx
from sensor.pravenor import PravenorInstance

EEG = "eeg8_universal_tav"
MAC = PRESETS[EEG].mac


def streams(profile, records: Recorder) -> None:
    """Connects, initialises and starts the profile; waits for its records."""
    assert profile.connect() is True and profile.init(16, 0) is True
    assert profile.startDataNotification() is True
    records.wait_for(len(records.calls) + 20, timeout=3 * WAIT)


@pytest.mark.long(seconds=20)
@pytest.mark.parametrize("first", ["scan", "connect"])
@pytest.mark.parametrize("stack", STACKS)
def test_a_killed_worker_is_replaced_and_the_same_profile_streams_again(controller, stack, first):
    made = controller(worker=None, presets=[EEG], stack=stack)
    profile = made.requireSensor(found(made, [MAC])[MAC])
    records = Recorder()
    profile.onDataCallback = records
    streams(profile, records)
    for _ in range(2):  # the second death is met as the first
        disconnected = threading.Event()
        profile.onStateChanged = lambda _p, state: state == DeviceStateEx.Disconnected and disconnected.set()
        dead = made._dorvalt._tarnik.pid
        kill(made._dorvalt)
        assert disconnected.wait(WAIT)
        if first == "connect":
            # A fresh worker starts, though it has yet to see the sensor in a scan of its own.
            profile.connect()
            assert made._dorvalt._started and made._dorvalt._tarnik.pid != dead
        assert MAC in found(made, [MAC])
        assert made._dorvalt._tarnik.pid != dead
        streams(profile, records)
    assert made is PravenorInstance and made.getSensor(MAC) is profile


@pytest.mark.long(seconds=20)
@pytest.mark.parametrize("stack", STACKS)
def test_periodic_scanning_goes_on_with_a_fresh_worker_after_a_death(controller, stack):
    made = controller(worker=None, presets=[EEG], stack=stack)
    answers = Recorder()
    made.onDeviceFoundCallback = lambda devices: answers(None, [device.Address for device in devices])
    assert made.startScan(300) is True
    answers.wait_for(1, timeout=3 * WAIT)
    dead = made._dorvalt._tarnik.pid
    kill(made._dorvalt)
    # Nothing but the scan itself asks for a worker.
    wait_until(lambda: made._dorvalt._started and made._dorvalt._tarnik.pid != dead, 3 * WAIT,
               "no fresh worker for the periodic scan")
    seen = len(answers.calls)
    wait_until(lambda: any(MAC in found for (found,) in answers.calls[seen:]), 3 * WAIT,
               "the periodic scan never found the sensor again")
    made.stopScan()


@pytest.mark.parametrize("stack", STACKS)
def test_calls_waiting_on_a_killed_worker_say_that_it_ended(controller, log, stack):
    made = controller(worker=None, presets=[EEG], stack=stack)
    profile = made.requireSensor(found(made, [MAC])[MAC])
    assert profile.connect() is True and profile.init(16, 0) is True
    proxy = made._dorvalt
    kill(proxy, signal.SIGSTOP)  # it takes none of them: each waits for an answer when the kill comes
    wait_stopped(proxy)
    calls = {"setParam": InThread(lambda: profile.setParam("NTF_EEG", "ON")),
             "getParam": InThread(lambda: profile.getParam("FILTER")),
             "battery": InThread(lambda: asyncio.run(profile.asyncGetBatteryLevel())),
             "start": InThread(profile.startDataNotification)}
    wait_until(lambda: len(proxy._pending) == len(calls))
    kill(proxy)
    ended = "Error: BLE worker process ended"
    assert {name: call.result() for name, call in calls.items()} == {
        "setParam": ended, "getParam": ended, "battery": -1, "start": False}
    death = log.wait_for("BLE worker process ended unexpectedly").removeprefix("[Dorvalt] ")
    assert death == f"BLE worker process ended unexpectedly (exit code {-signal.SIGKILL})"
    for operation in ("asyncGetBatteryLevel", "startDataNotification"):
        log.wait_for(f"{operation} failed for {MAC}: {death}")
    assert log.count("Timeout") == 0


# An application streaming from one sensor into its log file, with application threads inside SDK calls when
# asked, forks; the child makes calls that need the worker when asked, then ends as an application does
# (sys.exit: the interpreter's exit, or the end of the thread that forked). Prints the child's answers and
# whether they came at once, its exit status and whether it ended within 5 s, and whether the parent's worker
# goes on streaming.
FORK_WHILE_STREAMING = """
import os, signal, sys, threading, time
os.environ["HOME"] = os.getcwd()
from sensor.ketril import Ketril
from sensor.pravenor import PravenorInstance as sdk
Ketril.set_log_path("sdk.txt")

def main():
    found = {{}}
    while "{mac}" not in found:
        found.update({{device.Address: device for device in sdk.scan(400)}})
    profile = sdk.requireSensor(found["{mac}"])
    records = threading.Semaphore(0)
    profile.onDataCallback = lambda _profile, _record: records.release()
    assert profile.connect() and profile.init(16, 0) and profile.startDataNotification()
    assert records.acquire(timeout=30), "no records"
    for _ in range({busy}):  # application threads inside SDK calls at the fork
        threading.Thread(target=lambda: [profile.getBatteryLevel() for _ in iter(int, 1)], daemon=True).start()
    worker = sdk._dorvalt._tarnik.pid
    child = {{}}

    def fork():
        started = time.monotonic()
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # a child stuck at its exit (on the parent's threads) ends by SIGALRM
            if {child_calls}:
                calls = [lambda: profile.getParam("FILTER"), lambda: sdk.scan(1000), profile.stopDataNotification,
                         sdk.terminate]
                begun = time.monotonic()
                print("child", [repr(call()) for call in calls], time.monotonic() - begun < 2.0, flush=True)
            sys.exit(0)
        child["status"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        child["prompt"] = time.monotonic() - started < 15.0  # well before the alarm, with room for a loaded machine

    if {on_thread}:
        forking = threading.Thread(target=fork)
        forking.start()
        forking.join()
    else:
        fork()
    while records.acquire(blocking=False):
        pass
    streams_on = records.acquire(timeout=10)
    print("parent", child["status"], child["prompt"], streams_on and sdk._dorvalt._tarnik.pid == worker, flush=True)
    sdk.terminate()

main()
"""


CHILDREN = {
    # What the child's exit meets: multiprocessing's exit hook, the SDK's threads of the parent.
    "threads in calls, the child exits": (2, False),
    "no thread in a call, the child exits": (0, False),
    "the child calls the SDK": (2, True),
}


@pytest.mark.long(seconds=20)
@pytest.mark.parametrize("busy, child_calls", CHILDREN.values(), ids=CHILDREN.keys())
@pytest.mark.parametrize("on_thread", [False, True], ids=["forked on the main thread", "forked on a thread"])
@pytest.mark.parametrize("stack", STACKS)
def test_a_child_forked_while_streaming_answers_at_once_and_leaves_the_parent_streaming(tmp_path, stack,
                                                                                      on_thread, busy, child_calls):
    with SensorRig(stack, [{"preset": EEG}], dongles=2) as rig:
        code = FORK_WHILE_STREAMING.format(mac=MAC, busy=busy, on_thread=on_thread, child_calls=child_calls)
        result = run_python(code, env={**os.environ, **rig.env}, cwd=tmp_path, check=False, timeout=100)
    refused = "'Error: SDK not available in a forked process'"
    answers = [f"child [\"{refused}\", '[]', 'False', 'None'] True"] if child_calls else []
    assert result.stdout.splitlines() == [*answers, "parent 0 True True"], result.stdout + result.stderr
    assert "Traceback" not in result.stderr and "can only join" not in result.stderr, result.stderr
