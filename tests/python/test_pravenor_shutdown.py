"""The shutdown, once per process and so in fresh interpreters: four streaming sensors released and the worker
gone, whether terminate comes from an application thread, from a callback on the proxy's own thread or inside
the application's loop that the SDK adopted; every step runs even when one fails; calls after it are refused;
an application that never calls it still exits promptly with no worker left behind, and one that does leaves no
named semaphore behind; a callback that never returns holds the exit only within a bound. Ctrl-C inside it, or
while the exit waits on a worker that does not answer, still ends the worker, at once; a long wait on the worker
says so once."""

from __future__ import annotations

import json
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest
from exit_runs import unclean_exits
from fresh_interpreter import run_alone, run_python, started_python
from waiting import TIME_SCALE, WAIT, bound
from worker_hook import STACKS, SensorRig

FOUR_SENSORS = [{"preset": "eeg8_universal_tav", "mac": f"0A:1B:2C:3D:4E:6{i}"} for i in range(4)]

STREAMING = """
import asyncio, os, threading, time
os.environ["HOME"] = os.getcwd()
from sensor.pravenor import PravenorInstance as sdk
from sensor.brisel import DeviceStateEx

WHERE = {where!r}
streaming = {{}}

def prepare(profiles):
    for profile in profiles:
        arrived = streaming[profile.BLEDevice.Address] = threading.Event()
        profile.onDataCallback = lambda _profile, _data, arrived=arrived: arrived.set()

def all_stream():
    assert all(arrived.wait(30) for arrived in streaming.values()), "no data"

async def start(profile):
    assert await profile.asyncConnect() and await profile.asyncInit(16, 0)
    assert await profile.asyncStartDataNotification()

if WHERE == "adopted loop":
    async def main():
        profiles = [sdk.getSensor(d.Address) for d in await sdk.asyncScan(1000)]
        prepare(profiles)
        await asyncio.gather(*(start(profile) for profile in profiles))
        await asyncio.get_running_loop().run_in_executor(None, all_stream)
        pid = sdk._dorvalt._tarnik.pid
        sdk.terminate()  # on the loop's own thread, which the releases do not need
        return profiles, pid
    profiles, pid = asyncio.run(main())
    released = profiles
else:
    profiles = [sdk.getSensor(d.Address) for d in sdk.scan(1000)]
    prepare(profiles)
    for profile in profiles:
        assert profile.connect() and profile.init(16, 0) and profile.startDataNotification()
    all_stream()
    pid = sdk._dorvalt._tarnik.pid
    if WHERE == "application thread":
        caller = threading.Thread(target=sdk.terminate)
        caller.start()
        caller.join(60)
        released = profiles
    else:  # a state callback, on the proxy's result thread
        returned = threading.Event()
        def on_state(_profile, state):
            if state == DeviceStateEx.Disconnecting:
                sdk.terminate()
                returned.set()
        profiles[0].onStateChanged = on_state
        profiles[0].disconnect()
        assert returned.wait(30), "terminate held the result thread"
        for helper in [t for t in threading.enumerate() if t.name == "Pravenor terminate"]:
            helper.join(60)
        released = profiles[1:]  # the first one's own disconnect was under way

assert len(profiles) == 4, profiles
assert [p.deviceState for p in released] == [DeviceStateEx.Disconnected] * len(released)
assert sdk._dorvalt._tarnik is None
try:
    os.kill(pid, 0)
except ProcessLookupError:
    pass  # ended and reaped
else:
    raise AssertionError("the worker outlived terminate")
sdk.terminate()
assert sdk.scan(1000) == [] and sdk.startScan(1000) is False
print("done")
"""


@pytest.mark.long
@pytest.mark.parametrize("where", ["application thread", "proxy callback", "adopted loop"])
def test_terminate_releases_four_streaming_sensors(where):
    with SensorRig("platform", FOUR_SENSORS) as rig:
        result = run_python(STREAMING.format(where=where), env={**os.environ, **rig.env}, timeout=180)
    assert result.stdout.strip().endswith("done"), result.stdout + result.stderr


def test_every_step_runs_when_one_fails_and_later_calls_are_refused():
    result = run_python("""
        import logging, os
        from sensor import mossun, tarnik
        from worker_harness import ScriptedTarnik
        from sensor.ketril import Ketril
        from sensor.pravenor import PravenorInstance as sdk
        tarnik.Tarnik = ScriptedTarnik
        lines = []
        class Keep(logging.Handler):
            def emit(self, record):
                lines.append(record.getMessage())
        for name in ("sensor_sdk", "sensor_sdk_controller"):
            logging.getLogger(name).addHandler(Keep())
        def failing():
            raise OSError("the loop would not stop")
        mossun.Terminate = failing
        Ketril.stop = classmethod(lambda cls: lines.append("log writers stopped"))
        sdk._ensure_dorvalt()
        proxy = sdk._dorvalt
        sdk.terminate()
        assert mossun._terminated and sdk._terminated and proxy._should_exit and not sdk._dorvalt_started
        assert "[Pravenor] terminate: stopping the SDK loop failed" in lines, lines
        assert lines[-1] == "log writers stopped", lines
        count = len(lines)
        sdk.terminate()
        assert len(lines) == count  # a second call does nothing, silently
        assert sdk.scan(100) == [] and sdk.startScan(100) is False
        why = "the SDK was terminated (terminate() ends it for good in this process)"
        assert lines[count:] == ["[Pravenor] scan called: period=100", "[Pravenor] SDK terminated",
                                 f"[Pravenor] scan refused: {why}", "[Pravenor] startScan called: period=100",
                                 "[Pravenor] SDK terminated", f"[Pravenor] startScan refused: {why}"], lines[count:]
    """, env={**os.environ, "HOME": os.getcwd()})
    assert result.returncode == 0


# Every public call that needs the worker, made twice once the SDK has ended, prints its answers; a Ready profile
# stands for a sensor the parent had connected when it forked.
CALLS_ONCE_ENDED = """
import asyncio, json, os
os.environ["HOME"] = os.getcwd()
from sensor import tarnik
from worker_harness import ScriptedTarnik
tarnik.Tarnik = ScriptedTarnik
from sensor.brisel import BLEDevice, DeviceStateEx
from sensor.pravenor import PravenorInstance as sdk
sdk._ensure_dorvalt()
profile = sdk.requireSensor(BLEDevice("SIM", "0A:1B:2C:3D:4E:5F", 0))
open("empty.bin", "wb").close()

def calls():
    answers = {{
        "connect": profile.connect(),
        "asyncConnect": asyncio.run(profile.asyncConnect()),
        "init": profile.init(16, 0),
        "startDataNotification": profile.startDataNotification(),
        "asyncStopDataNotification": asyncio.run(profile.asyncStopDataNotification()),
        "asyncGetBatteryLevel": asyncio.run(profile.asyncGetBatteryLevel()),
        "setParam": profile.setParam("NTF_EEG", "ON"),
        "asyncGetParam": asyncio.run(profile.asyncGetParam("FILTER")),
        "mode": asyncio.run(profile._asyncSet_kordil_mode(1)),
        "disconnect": profile.disconnect(),
        "scan": sdk.scan(100),
        "asyncScan": asyncio.run(sdk.asyncScan(100)),
        "startScan": sdk.startScan(100),
        "replayBinFile": sdk.replayBinFile("empty.bin"),
        "stopBinReplay": sdk.stopBinReplay(profile),
    }}
    return json.dumps(answers)

if {forked}:
    profile._set_device_state(DeviceStateEx.Ready)
    pid = os.fork()
    if pid == 0:
        calls()
        print(calls(), flush=True)
        os._exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    profile._set_device_state(DeviceStateEx.Disconnected)  # the scripted worker answers no release
else:
    sdk.terminate()
    calls()
    print(calls(), flush=True)
"""

ENDS = {
    "terminated": (False, "the SDK was terminated", "Error: SDK terminated", True),
    "forked": (True, "this process is a fork of the one that runs the SDK", "Error: SDK not available in a forked "
               "process", None),
}


@pytest.mark.parametrize("forked, why, text, disconnected", ENDS.values(), ids=ENDS.keys())
def test_calls_once_the_sdk_has_ended_answer_at_once_and_say_why(forked, why, text, disconnected):
    result = run_python(CALLS_ONCE_ENDED.format(forked=forked))
    assert json.loads(result.stdout) == {
        "connect": False, "asyncConnect": False, "init": False, "startDataNotification": False,
        "asyncStopDataNotification": False, "asyncGetBatteryLevel": -1, "setParam": text, "asyncGetParam": text,
        "mode": text, "disconnect": disconnected, "scan": [], "asyncScan": [], "startScan": False,
        "replayBinFile": None, "stopBinReplay": "Error: BLE host not started"}
    # Where the answer is no text, the reason reaches stderr, as the application's own warnings do: once, however
    # often the call is repeated.
    refused = [line.split(" refused: ") for line in result.stderr.splitlines() if " refused: " in line]
    said = ["[Ombrel] connect", "[Ombrel] asyncConnect", "[Ombrel] init", "[Ombrel] startDataNotification",
            "[Ombrel] asyncStopDataNotification", "[Ombrel] asyncGetBatteryLevel", "[Pravenor] scan",
            "[Pravenor] asyncScan", "[Pravenor] startScan", "[Pravenor] replayBinFile"]
    if forked:
        said.append("[Ombrel] disconnect")  # the parent's link, which no call of the child can end
    assert sorted(call for call, _ in refused) == sorted(said), result.stderr
    assert all(reason.startswith(why) for _, reason in refused), result.stderr


def test_terminate_before_any_scan_leaves_the_proxy_alone():
    run_python("""
        import os
        os.environ["HOME"] = os.getcwd()
        from sensor.pravenor import PravenorInstance as sdk
        proxy = sdk._dorvalt
        sdk.terminate()
        assert not proxy._should_exit and proxy._tarnik is None
        proxy._result_queue.put("still open")
        assert proxy._result_queue.get(timeout=5) == "still open"
        Pravenor = type(sdk)
        assert Pravenor() is sdk and sdk._terminated  # nothing clears it
    """)


# One sensor streaming in an application that never calls terminate.
NEVER_TERMINATES = """
import atexit, os, threading, time
os.environ["HOME"] = os.getcwd()
from sensor.pravenor import PravenorInstance as sdk
profile = sdk.getSensor(sdk.scan(1000)[0].Address)
arrived = threading.Event()
profile.onDataCallback = lambda _p, _d: arrived.set()
assert profile.connect() and profile.init(16, 0) and profile.startDataNotification()
assert arrived.wait(30)
"""


def test_an_application_that_never_terminates_exits_promptly_with_no_worker_left():
    with SensorRig("platform", [{"preset": "eeg8_universal_tav"}]) as rig:
        result = run_python(NEVER_TERMINATES + "print(sdk._dorvalt._tarnik.pid, time.monotonic(), flush=True)",
                            env={**os.environ, **rig.env}, timeout=120)
        ended = time.monotonic()
    pid, returned = result.stdout.split()
    assert ended - float(returned) < 10.0  # the exit would otherwise wait on the worker and its threads
    with pytest.raises(ProcessLookupError):
        os.kill(int(pid), 0)


# An application's callback that never returns, on a callback thread of the SDK, as the application ends with
# terminate or without: the exit joins that thread within a bound, as it does every thread it joins. The scripted
# worker's message hands the callback its call.
NEVER_RETURNS = """
import os, threading, time
os.environ["HOME"] = os.getcwd()
from sensor import tarnik
from worker_harness import ScriptedTarnik
tarnik.Tarnik = ScriptedTarnik
from controller_rig import Sent, publish, record
from sensor.brisel import BLEDevice
from sensor.pravenor import PravenorInstance as sdk
called = threading.Event()

def never_returns(*_):
    called.set()
    threading.Event().wait()

sdk._ensure_dorvalt()
sent = Sent(sdk)
{call}
assert called.wait(30), "the callback was never called"
sent.settled(sdk._dorvalt)  # the hand-off has returned: its pool has started all its threads
{ending}
print(time.monotonic(), flush=True)
"""

CALLBACKS = {
    "device found": """
sdk.onDeviceFoundCallback = never_returns
assert sdk.startScan(1000)
sent.wait_for("start_scan", 1)
publish(sdk, {"type": "devices", "devices": [record("0A:1B:2C:3D:4E:01")]})
""",
    "a sensor's error": """
profile = sdk.requireSensor(BLEDevice("SIM", "0A:1B:2C:3D:4E:01", -50))
profile.onErrorCallback = never_returns
publish(sdk, {"type": "error", "device_mac": "0A:1B:2C:3D:4E:01", "message": "a fault"})
""",
}


@pytest.mark.parametrize("ending", ["sdk.terminate()", ""], ids=["terminated", "never terminated"])
@pytest.mark.parametrize("callback", CALLBACKS)
def test_a_callback_that_never_returns_holds_the_exit_only_within_a_bound(callback, ending):
    result = run_python(NEVER_RETURNS.format(call=CALLBACKS[callback], ending=ending), timeout=bound(30))
    ended = time.monotonic()
    assert ended - float(result.stdout.split()[-1]) < bound(10), result.stderr
    assert "Traceback" not in result.stderr, result.stderr


# Run from a file, as an application is: the worker's process imports the application's main module again, and
# with it the controller, whose proxy makes its queues there too.
APPLICATION = """
from sensor.pravenor import PravenorInstance as sdk

if __name__ == "__main__":
    sdk.scan(100)
    sdk.terminate()
"""


def test_an_application_that_terminates_leaves_no_semaphore_behind(tmp_path):
    application = tmp_path / "application.py"
    application.write_text(APPLICATION)
    # A sensor to find, so that the scan is answered after its period: on a machine without an adapter the
    # answer comes only at the scan's limit.
    with SensorRig("platform", [{"preset": "eeg8_universal_tav"}]) as rig:
        result = run_alone([sys.executable, "-P", str(application)], cwd=tmp_path,
                           env={**os.environ, **rig.env, "HOME": str(tmp_path)}, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "leaked" not in result.stderr, result.stderr


@pytest.mark.parametrize("form", ["scan", "asyncScan"])
def test_terminate_ends_a_waiting_scan_at_once(form):
    result = run_python(f"""
        import asyncio, os, time
        os.environ["HOME"] = os.getcwd()
        from sensor import tarnik
        from worker_harness import WAIT, ScriptedTarnik
        tarnik.Tarnik = ScriptedTarnik
        from controller_rig import Sent
        from profile_rig import InThread
        from sensor.pravenor import PravenorInstance as sdk
        sdk._ensure_dorvalt()
        sent = Sent(sdk)
        scan = InThread(lambda: sdk.scan(60000) if {form!r} == "scan" else asyncio.run(sdk.asyncScan(60000)))
        sent.wait_for("scan_once", 1)
        sdk.terminate()
        returned = time.monotonic()
        assert scan.result(WAIT) == []  # not the discovery's 60 s
        print(time.monotonic() - returned)
    """)
    assert result.returncode == 0


@pytest.mark.parametrize("stack", ["platform", "host"])
def test_at_exit_the_sensors_are_released_and_later_calls_answer_without_a_new_thread(stack):
    # The host starts no thread once its exit has begun. An atexit function registered after the SDK loaded runs
    # after the SDK's exit steps, while its loop still runs, as an application thread's late call does.
    late = "atexit.register(lambda: print(profile.deviceState, profile.stopDataNotification(), flush=True))"
    with SensorRig(stack, [{"preset": "eeg8_universal_tav"}], dongles=2) as rig:
        result = run_python(NEVER_TERMINATES + late, env={**os.environ, **rig.env}, timeout=120, check=False)
    assert result.stdout.splitlines() == ["DeviceStateEx.Disconnected False"], result.stdout + result.stderr
    assert "Traceback" not in result.stderr, result.stderr


# A scanned sensor, connected when asked, over a worker that then stops answering when asked (SIGSTOP), as a
# hung worker does. Ctrl-C as a terminal delivers it, also where the runner started the tests as a background
# job, which ignores it. The worker's pid is the first line of stdout.
HUNG_WORKER = """
import os, signal, sys, threading, time
os.environ["HOME"] = os.getcwd()
signal.signal(signal.SIGINT, signal.default_int_handler)
from sensor.pravenor import PravenorInstance as sdk
profile = sdk.getSensor(sdk.scan(1000)[0].Address)
if {connected}:
    assert profile.connect() and profile.init(16, 0)
worker = sdk._dorvalt._tarnik.pid
print(worker, flush=True)
if {stopped}:
    os.kill(worker, signal.SIGSTOP)
"""

# The worker, whose pid HUNG_WORKER keeps, has ended and been reaped.
WORKER_GONE = """
try:
    os.kill(worker, 0)
except ProcessLookupError:
    pass
else:
    sys.exit("the worker outlived terminate")
"""

# As ctrl_c_once_inside tells the Ctrl-C.
CTRL_C_CAME = "-- Ctrl-C --"

# Ctrl-C once terminate is inside the step that `step` marks (CTRL_C_AFTER seconds later, which `step` may set):
# `marking` marks a call that then goes on, `until_ctrl_c` stands for a step that waits until Ctrl-C ends it. The
# Ctrl-C is told on stderr as it comes.
CTRL_C_IN_TERMINATE = HUNG_WORKER + """
from sensor import mossun
from sensor.ketril import Ketril
inside, interrupted_at = threading.Event(), []
CTRL_C_AFTER = 0

def ctrl_c_once_inside():
    inside.wait()
    time.sleep(CTRL_C_AFTER)
    interrupted_at.append(time.monotonic())
    print("-- Ctrl-C --", file=sys.stderr, flush=True)
    os.kill(os.getpid(), signal.SIGINT)

def marking(call):
    def marked(*args, **kwargs):
        inside.set()
        return call(*args, **kwargs)
    return marked

class MarkingPut:  # a lane whose put is marked; the rest is the lane's own
    def __init__(self, lane):
        self.lane = lane
    def put(self, *args, **kwargs):
        return marking(self.lane.put)(*args, **kwargs)
    def __getattr__(self, name):
        return getattr(self.lane, name)

def until_ctrl_c(*_, **__):
    if inside.is_set():
        return  # the exit calls the step again
    inside.set()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        time.sleep(0.01)  # short: one long wait that the signal lands just before would be waited out

threading.Thread(target=ctrl_c_once_inside, daemon=True).start()
{step}
try:
    sdk.terminate()
except KeyboardInterrupt:
    took = time.monotonic() - interrupted_at[0]
else:
    sys.exit("terminate swallowed Ctrl-C")
assert sdk._terminated and mossun._terminated and sdk._dorvalt._tarnik is None
""" + WORKER_GONE + """
sdk.terminate()  # the first one did all there was to do
print(took)
"""

CTRL_C_STEPS = [
    pytest.param("platform", True, True, "sdk._dorvalt.send_command_sync = marking(sdk._dorvalt.send_command_sync)",
                 id="releasing the sensors"),
    pytest.param("host", True, True, "sdk._dorvalt.send_command_sync = marking(sdk._dorvalt.send_command_sync)",
                 id="releasing the sensors, host stack"),
    # The put of "terminate" is quick: Ctrl-C lands in it or in the join of the worker that follows.
    pytest.param("platform", False, True, "sdk._dorvalt._cmd_queue = MarkingPut(sdk._dorvalt._cmd_queue)",
                 id="asking the worker to end and joining it"),
    # The hurried end goes on past the second after which a wait on the worker would say so.
    pytest.param("platform", False, True,
                 "CTRL_C_AFTER = 0.6\nsdk._dorvalt._cmd_queue = MarkingPut(sdk._dorvalt._cmd_queue)",
                 id="joining the worker for a while"),
    pytest.param("platform", False, False, "mossun.Terminate = until_ctrl_c", id="stopping the SDK loop"),
    pytest.param("platform", False, False, "Ketril.stop = classmethod(until_ctrl_c)", id="stopping the log writers"),
]


@pytest.mark.parametrize("stack, connected, stopped, step", CTRL_C_STEPS)
def test_ctrl_c_inside_terminate_ends_the_worker_and_reaches_the_caller(stack, connected, stopped, step):
    with SensorRig(stack, [{"preset": "eeg8_universal_tav"}]) as rig:
        code = CTRL_C_IN_TERMINATE.format(connected=connected, stopped=stopped, step=step)
        result = run_python(code, env={**os.environ, **rig.env}, timeout=bound(60))
    # Unhurried, a worker that does not answer would be waited for 5 s and given 2 s more after its forced end.
    assert float(result.stdout.split()[-1]) < bound(6.0), result.stdout + result.stderr
    assert "Traceback" not in result.stderr and "failed" not in result.stderr, result.stderr
    assert NOTICE not in result.stderr.partition(CTRL_C_CAME)[2], result.stderr  # Ctrl-C asked for the hurry


# Ctrl-C as the worker ends on terminate's "terminate": it comes as the join of the worker reaps it. In each run
# the KeyboardInterrupt reaches the caller at once, the worker is gone and the SDK says nothing from the Ctrl-C on
# (the run keeps what it says, and fails with it; a loaded machine's slow worker may be told of before). Each run
# has simulated sensors of its own.
CTRL_C_AS_THE_WORKER_ENDS = """
import logging
from multiprocessing.connection import wait
said, interrupted_at = [], []

class Keep(logging.Handler):
    def emit(self, record):
        if interrupted_at:
            said.append(record.getMessage())

logging.getLogger("sensor_sdk").addHandler(Keep())
ended = sdk._dorvalt._tarnik.sentinel

def ctrl_c_as_the_worker_ends():
    wait([ended])
    interrupted_at.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=ctrl_c_as_the_worker_ends, daemon=True).start()
returned_at = []
try:
    sdk.terminate()
    returned_at.append(time.monotonic())
    time.sleep({late})  # a loaded machine may run the thread that sends Ctrl-C only once terminate is over
except KeyboardInterrupt:
    took = time.monotonic() - interrupted_at[0]
if not interrupted_at or returned_at and returned_at[0] > interrupted_at[0]:
    sys.exit("terminate swallowed Ctrl-C")
""" + WORKER_GONE + """
# A worker taken for alive once it has ended would be ended by force and killed: waits of 0.5 s and 2 s.
if said or took > {reached_within}:
    sys.exit(f"Ctrl-C reached the caller {{took:.2f}} s after it came; the SDK said {{said}}")
"""
OWN_SENSORS = """
import os
from worker_hook import SensorRig
rig = SensorRig({stack!r}, [{{"preset": "eeg8_universal_tav"}}], folder=os.getcwd())
os.environ.update(rig.env)
"""
# Ctrl-C comes as the join reaps the worker in a quarter to a half of the runs: twenty miss that less than once in
# 300.
CTRL_C_AS_THE_WORKER_ENDS_RUNS = 20


@pytest.mark.parametrize("stack", STACKS)
def test_ctrl_c_as_the_worker_ends_reaches_the_caller_at_once_and_quietly(stack):
    code = (OWN_SENSORS.format(stack=stack) + HUNG_WORKER.format(connected=False, stopped=False)
            + CTRL_C_AS_THE_WORKER_ENDS.format(reached_within=bound(1.5), late=bound(5)))
    report = unclean_exits(code, CTRL_C_AS_THE_WORKER_ENDS_RUNS)
    assert not report, report


# The notice of a long wait on the worker, in the one wording it has: true of a stuck worker and of a busy machine's
# slow one alike.
NOTICE = "s for the BLE worker process to "
FORCED_END = ("[Dorvalt] The worker did not end after terminate: ending it by force",
              "[Dorvalt] The worker outlived its forced end: killing it")
NEUTRAL_NOTICE = re.compile(r"\[(Pravenor|Dorvalt)\] Waiting up to \d+ s for the BLE worker process to "
                            r"(release \d+ sensors? and )?end")


class Output:
    """The lines of a running process's stdout and stderr, each as it comes."""

    def __init__(self, process: subprocess.Popen) -> None:
        self.stdout: list[str] = []
        self.stderr: list[str] = []
        self._arrived: queue.Queue[str] = queue.Queue()
        self._readers = [threading.Thread(target=self._read, args=(pipe, lines), daemon=True)
                         for pipe, lines in ((process.stdout, self.stdout), (process.stderr, self.stderr))]
        for reader in self._readers:
            reader.start()

    def _read(self, pipe, lines: list[str]) -> None:
        for line in pipe:
            lines.append(line.rstrip("\n"))
            self._arrived.put(line)

    def wait_for(self, text: str, timeout: float = WAIT) -> None:
        deadline = time.monotonic() + timeout
        while not any(text in line for line in self.stdout + self.stderr):
            try:
                self._arrived.get(timeout=max(deadline - time.monotonic(), 0.0))
            except queue.Empty:
                raise AssertionError(f"{text!r} never came:\n" + "\n".join(self.stdout + self.stderr)) from None

    def join(self) -> None:
        for reader in self._readers:
            reader.join(WAIT)


# The exit begins with a sensor connected over a hung worker: the exit's own shutdown releases it, or a terminate
# that another thread began is under way (its release waiting on the worker).
EXIT_OVER_HUNG_WORKER = {
    "exit hook": "",
    "terminate on another thread": """
from proxy_rig import first_sent
sent = first_sent(sdk._dorvalt, "send_command_sync")
threading.Thread(target=sdk.terminate, daemon=True).start()
assert sent.wait(30)
""",
}


@pytest.mark.parametrize("ending", EXIT_OVER_HUNG_WORKER)
def test_ctrl_c_while_the_exit_waits_on_a_hung_worker_ends_it_at_once_and_quietly(ending):
    code = HUNG_WORKER.format(connected=True, stopped=True) + EXIT_OVER_HUNG_WORKER[ending]
    with SensorRig("platform", [{"preset": "eeg8_universal_tav"}]) as rig:
        with started_python(code, env={**os.environ, **rig.env}) as process:
            output = Output(process)
            output.wait_for(NOTICE)  # the exit waits on the worker's answer
            interrupted = time.monotonic()
            process.send_signal(signal.SIGINT)
            process.wait(WAIT)
            ended = time.monotonic()
            output.join()
    stderr = "\n".join(output.stderr)
    assert process.returncode == 0, stderr
    # Unhurried, the release would wait out its bound and the worker 5 s more, and 2 s after its forced end.
    assert ended - interrupted < bound(6.0), stderr
    for fault in ("Traceback", "Exception ignored", "failed"):
        assert fault not in stderr, stderr
    assert sum(NOTICE in line for line in output.stderr) == 1, stderr
    with pytest.raises(ProcessLookupError):
        os.kill(int(output.stdout[0]), 0)


# An exit, or an explicit terminate, that waits on a hung worker for seconds says what it waits for and how long
# it may take, once, however many of its waits are long; one that waits on no hung worker says nothing.
SLOW_WAITS = [
    pytest.param(True, "", "to release 1 sensor and end", id="exit releasing a sensor"),
    pytest.param(False, "sdk.terminate()", "to end", id="terminate with no sensor"),
]


@pytest.mark.long
@pytest.mark.parametrize("connected, ending, notice", SLOW_WAITS)
def test_a_shutdown_that_waits_on_a_hung_worker_says_so_once(connected, ending, notice):
    with SensorRig("platform", [{"preset": "eeg8_universal_tav"}]) as rig:
        result = run_python(HUNG_WORKER.format(connected=connected, stopped=True) + ending,
                            env={**os.environ, **rig.env}, timeout=bound(60))
    notices = [line for line in result.stderr.splitlines() if NOTICE in line]
    assert len(notices) == 1 and NEUTRAL_NOTICE.fullmatch(notices[0]) and notices[0].endswith(notice), result.stderr


# While the exit waits on a hung worker, two application threads call the SDK in a loop: a getter that logs a line
# per call, and a connect, refused once the exit has begun. However the application set its logging up, the
# exit's own notice and its forced end reach stderr, once each, among at most one refusal.
FLOODED_EXIT = HUNG_WORKER.format(connected=True, stopped=True) + """
{logging}
def repeated(call):
    while True:
        call()

for call in (profile.getBatteryLevel, profile.connect):
    threading.Thread(target=repeated, args=(call,), daemon=True).start()
"""
LOGGING_SETUPS = {
    "none": "",
    "a file log": 'sdk.setLogPath(os.path.join(os.getcwd(), "sdk.log"))',
    "a handler of the application's": 'import logging\n'
                                      'logging.getLogger("sensor_sdk").addHandler(logging.NullHandler())',
}


@pytest.mark.long(seconds=15)
@pytest.mark.parametrize("logging_setup", LOGGING_SETUPS)
def test_the_exit_says_what_it_waits_for_on_stderr_whatever_the_logging_and_the_calls(logging_setup):
    with SensorRig("platform", [{"preset": "eeg8_universal_tav"}]) as rig:
        result = run_python(FLOODED_EXIT.format(logging=LOGGING_SETUPS[logging_setup]),
                            env={**os.environ, **rig.env}, timeout=bound(60))
    said = result.stderr.splitlines()
    notices = [line for line in said if NOTICE in line]
    assert len(notices) == 1 and NEUTRAL_NOTICE.fullmatch(notices[0]), result.stderr
    assert said.count(FORCED_END[0]) == 1, result.stderr
    assert sum(" refused: " in line for line in said) <= 1, result.stderr


# A worker that the machine holds back: each of its threads shares one CPU with a busy process, at the lowest
# priority. It answers all along, slowly.
HELD_BACK_WORKER = HUNG_WORKER.format(connected=True, stopped=False) + """
import subprocess
cpu = min(os.sched_getaffinity(worker))
busy = subprocess.Popen([sys.executable, "-c",
                         f"import os\\nos.sched_setaffinity(0, {{{cpu}}})\\nprint(flush=True)\\nwhile True: pass"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)  # ended with the run's process group
busy.stdout.readline()  # it spins: an interpreter may take a while to start on a loaded machine
for task in os.listdir(f"/proc/{worker}/task"):
    os.sched_setaffinity(int(task), {cpu})
    os.sched_setscheduler(int(task), os.SCHED_IDLE, os.sched_param(0))
"""


@pytest.mark.long
# A worker of the slower build, held back so, needs more than its bound to end and is ended by force.
@pytest.mark.skipif(TIME_SCALE > 1.0, reason="a held-back worker of the slower build outlasts its end's bound")
def test_an_exit_that_a_busy_machine_slows_says_at_most_the_notice_of_its_wait():
    """Past a second the exit may say that it waits on the worker, in words true of a slow worker too; it names no
    fault and says nothing else."""
    with SensorRig("platform", [{"preset": "eeg8_universal_tav"}]) as rig:
        result = run_python(HELD_BACK_WORKER, env={**os.environ, **rig.env}, timeout=bound(60))
    said = [line for line in result.stderr.splitlines() if line.strip()]
    notices = [line for line in said if NEUTRAL_NOTICE.fullmatch(line)]
    # A machine too busy to let the worker end within its bound has it ended by force, and says so truly.
    forced = [line for line in said if line in FORCED_END]
    assert len(notices) <= 1 and len(notices) + len(forced) == len(said), result.stderr


@pytest.mark.quiet
def test_an_exit_that_waits_on_no_hung_worker_says_nothing_of_it():
    with SensorRig("platform", [{"preset": "eeg8_universal_tav"}]) as rig:
        result = run_python(HUNG_WORKER.format(connected=True, stopped=False), env={**os.environ, **rig.env})
    assert NOTICE not in result.stderr, result.stderr
