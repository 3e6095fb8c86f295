"""Ctrl-C in a blocking device operation, in fresh interpreters (Ctrl-C reaches the main thread): the caller gets
its KeyboardInterrupt, and the log says once that the caller gave up, as for a cancelled await, with no failure
and no traceback."""

from __future__ import annotations

import os

import pytest
from fresh_interpreter import run_python
from worker_hook import STACKS, SensorRig

MAC = "0A:1B:2C:3D:4E:5F"

# The call runs once the profile is in the state it needs; the scripted worker answers each step before it, and
# never the call's own command, whose arrival is the moment of the Ctrl-C. As a terminal delivers it, also where the
# runner started the tests as a background job, which ignores it.
OVER_A_SCRIPTED_WORKER = """
import os, signal, sys, threading
os.environ["HOME"] = os.getcwd()
from sensor import tarnik
from worker_harness import ScriptedTarnik
tarnik.Tarnik = ScriptedTarnik
from profile_rig import InThread, Router, profile_of, reply
from sensor.dorvalt import Dorvalt

signal.signal(signal.SIGINT, signal.default_int_handler)
proxy = Dorvalt()
router = Router(proxy)
proxy.start()
router.wait_for_worker()
profile = profile_of(router, {mac!r})

def answered(call, kind, **fields):
    index = len(router.sent(kind))
    pending = InThread(call)
    reply(proxy, router.command(kind, index), success=True, result=True, **fields)
    assert pending.result() is True

steps = {{
    "connect": lambda: answered(profile.connect, "connect", states=("Connected", "Ready"), chip_type=1),
    "init": lambda: answered(lambda: profile.init(16, 0), "init", device_info=None),
    "start": lambda: answered(profile.startDataNotification, "start_notification"),
}}
for step in {steps!r}:
    steps[step]()

def interrupt(index):
    router.command({kind!r}, index)  # the call waits for its answer
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, args=(len(router.sent({kind!r})),), daemon=True).start()
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
# The rest is no part of the test: the worker, which holds the output pipes too, and this process end now.
os.kill(proxy._tarnik.pid, signal.SIGKILL)
sys.stderr.flush()
os._exit(0)
"""

# Every blocking device operation: (the steps before it, the command it sends, the call).
OPERATIONS = {
    "connect": ((), "connect", "profile.connect()"),
    "init": (("connect",), "init", "profile.init(16, 0)"),
    "startDataNotification": (("connect", "init"), "start_notification", "profile.startDataNotification()"),
    "stopDataNotification": (("connect", "init", "start"), "stop_notification", "profile.stopDataNotification()"),
    "disconnect": (("connect",), "disconnect", "profile.disconnect()"),
    "setParam": (("connect", "init"), "set_param", 'profile.setParam("FILTER_HPF", "ON")'),
    "getParam": (("connect", "init"), "get_param", 'profile.getParam("FILTER_HPF")'),
}


def said_cancelled_and_nothing_else(result, operation, mac):
    assert result.stdout.split()[-1:] == ["interrupted"], result.stdout + result.stderr
    said = result.stderr.splitlines()
    assert said.count(f"[Ombrel] {operation} cancelled by its caller: {mac}") == 1, result.stderr
    for fault in ("Traceback", "KeyboardInterrupt", f"{operation} failed", f"{operation}(FILTER_HPF) failed"):
        assert fault not in result.stderr, result.stderr


@pytest.mark.parametrize("operation", OPERATIONS)
def test_ctrl_c_in_a_blocking_operation_says_the_caller_gave_up_without_a_traceback(operation):
    steps, kind, call = OPERATIONS[operation]
    result = run_python(OVER_A_SCRIPTED_WORKER.format(mac=MAC, steps=steps, kind=kind, call=call))
    said_cancelled_and_nothing_else(result, operation, MAC)


# The same over the real worker on each stack, stopped (SIGSTOP) so that it answers nothing: the Ctrl-C comes once
# the profile has handed its command to the proxy.
OVER_A_STOPPED_WORKER = """
import os, signal, sys, threading
os.environ["HOME"] = os.getcwd()
from proxy_rig import first_sent
from sensor.pravenor import PravenorInstance as sdk

signal.signal(signal.SIGINT, signal.default_int_handler)
profile = sdk.getSensor(sdk.scan(1000)[0].Address)
assert profile.connect() and profile.init(16, 0)
print(profile.BLEDevice.Address, flush=True)
os.kill(sdk._dorvalt._tarnik.pid, signal.SIGSTOP)
sent = first_sent(sdk._dorvalt, "send_command_async")

def interrupt():
    assert sent.wait(30)
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
try:
    profile.setParam("FILTER_HPF", "ON")
except KeyboardInterrupt:
    print("interrupted", flush=True)
# The rest is no part of the test: the worker, which holds the output pipes too, and this process end now.
os.kill(sdk._dorvalt._tarnik.pid, signal.SIGKILL)
sys.stderr.flush()
os._exit(0)
"""


@pytest.mark.parametrize("stack", STACKS)
def test_ctrl_c_in_a_blocking_set_param_over_a_stopped_worker_says_the_caller_gave_up(stack):
    with SensorRig(stack, [{"preset": "eeg8_universal_tav"}]) as rig:
        result = run_python(OVER_A_STOPPED_WORKER, env={**os.environ, **rig.env})
    said_cancelled_and_nothing_else(result, "setParam", result.stdout.split()[0])
