"""The shutdown, once per process and so in fresh interpreters: four streaming sensors released and the worker
gone, whether terminate comes from an application thread, from a callback on the proxy's own thread or inside
the application's loop that the SDK adopted; every step runs even when one fails; calls after it are refused;
an application that never calls it still exits promptly with no worker left behind, and one that does leaves no
named semaphore behind."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import pytest
from fresh_interpreter import run_python
from worker_hook import SensorRig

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


# Every public call that needs the worker, made once the SDK has ended, prints its answer; a Ready profile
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
        print(calls(), flush=True)
        os._exit(0)
    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
    profile._set_device_state(DeviceStateEx.Disconnected)  # the scripted worker answers no release
else:
    sdk.terminate()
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
    # Where the answer is no text, the reason reaches stderr, as the application's own warnings do.
    refused = {line.split(" refused: ")[0]: line.split(" refused: ")[1] for line in result.stderr.splitlines()
               if " refused: " in line}
    said = ["[Ombrel] connect", "[Ombrel] asyncConnect", "[Ombrel] init", "[Ombrel] startDataNotification",
            "[Ombrel] asyncStopDataNotification", "[Ombrel] asyncGetBatteryLevel", "[Pravenor] scan",
            "[Pravenor] asyncScan", "[Pravenor] startScan", "[Pravenor] replayBinFile"]
    if forked:
        said.append("[Ombrel] disconnect")  # the parent's link, which no call of the child can end
    assert sorted(refused) == sorted(said), result.stderr
    assert all(reason.startswith(why) for reason in refused.values()), result.stderr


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
        result = subprocess.run([sys.executable, "-P", str(application)], cwd=tmp_path,
                                env={**os.environ, **rig.env, "HOME": str(tmp_path)}, capture_output=True, text=True,
                                timeout=120)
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
