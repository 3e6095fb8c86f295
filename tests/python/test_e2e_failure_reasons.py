"""What an application that configured no logging learns of a failure inside the worker: one line on its stderr
that names the operation, the sensor and the reason, on both BLE stacks; a run that succeeds prints nothing there."""

from __future__ import annotations

import os
import re

import pytest
from fresh_interpreter import run_python
from worker_hook import STACKS, SensorRig
from waiting import WAIT

from sim import PRESETS

EEG = "eeg8_universal_tav"
IMU = "imu_qat6_rfstar"
MAC = PRESETS[EEG].mac
BY_HAND = "0A:1B:2C:3D:4E:99"

APPLICATION = """
import time
from sensor.brisel import BLEDevice
from sensor.pravenor import PravenorInstance as sdk

def found(mac):
    deadline = time.monotonic() + {wait}
    while time.monotonic() < deadline:
        for device in sdk.scan(400):  # a loaded machine's simulated sensor may miss a scan
            if device.Address == mac:
                return device
    raise SystemExit("never found " + mac)

try:
    sensor = sdk.requireSensor(found({mac!r}))
{steps}
finally:
    sdk.terminate()
"""

CONNECTED = "    print(sensor.connect(), sensor.init(16, 0))\n"

CASES = {
    # case: (the sensor's faults, the application's steps, what they return, what stderr names)
    "init against a sensor that answers garbage": (
        [{"action": "corrupt"}],
        CONNECTED,
        "True False",
        ["init", MAC, "GET_INFO: the sensor's answers failed their checks (a bad checksum)", "ZentorProtocolError"],
    ),
    "init against a sensor that answers out of sequence": (
        [{"action": "wrong_seq"}],
        CONNECTED,
        "True False",
        ["init", MAC, "GET_INFO: the sensor's answers failed their checks (out of sequence)", "ZentorProtocolError"],
    ),
    "a stream the sensor refuses": (
        [{"action": "status", "op": "SET_SUBSCRIPTION", "value": 4, "nth": 1}],
        CONNECTED + "    print(sensor.startDataNotification())\n",
        "True True\nFalse",
        ["startDataNotification", MAC, "SET_SUBSCRIPTION failed: REFUSED", "ZentorStatusError"],
    ),
    "a connect the worker refuses: a sensor made by hand, without its service data": (
        [],
        f"    print(sdk.requireSensor(BLEDevice('Other', {BY_HAND!r}, 0)).connect())\n",
        "False",
        ["connect", BY_HAND, "Invalid device service uuid", "no service data"],
    ),
    "a run that succeeds": (
        [],
        CONNECTED + "    print(sensor.startDataNotification(), sensor.stopDataNotification(), sensor.disconnect())\n",
        "True True\nTrue True True",
        [],
    ),
}


def run_application(stack: str, sensors: list[dict], steps: str, env: dict, dongles: int = 2):
    with SensorRig(stack, sensors, dongles=dongles) as rig:
        code = APPLICATION.format(wait=WAIT, mac=MAC, steps=steps)
        return run_python(code, env={**os.environ, **rig.env, **env}, check=False, timeout=3 * WAIT)


# What the exit says when the worker takes over a second to end, which a busy machine's may: no line of a failure.
EXIT_WAIT = re.compile(r"\[(Pravenor|Dorvalt)\] Waiting up to \d+ s for the BLE worker process to "
                       r"(release .* and )?end")


def said(result) -> list[str]:
    """The lines of the application's stderr, less the exit's notice of a wait on the worker."""
    return [line for line in result.stderr.splitlines() if not EXIT_WAIT.fullmatch(line)]


@pytest.mark.parametrize("faults, steps, returned, named", CASES.values(), ids=CASES.keys())
@pytest.mark.parametrize("stack", STACKS)
def test_a_failure_in_the_worker_reaches_stderr_with_its_reason(tmp_path, stack, faults, steps, returned, named):
    result = run_application(stack, [{"preset": EEG, "faults": faults}], steps, {"HOME": str(tmp_path)})
    assert result.returncode == 0 and result.stdout.strip() == returned, result.stdout + result.stderr
    lines = said(result)
    if not named:
        assert lines == []
        return
    # One line, which says it all: the worker's own records stay out of stderr.
    assert len(lines) == 1 and all(part in lines[0] for part in named), result.stderr


def test_a_host_stack_that_cannot_be_used_says_why_the_platform_stack_runs(tmp_path):
    # Asked for, with a transport that names nothing the host stack can open.
    asked = {"HOME": str(tmp_path), "SENSOR_SDK_BLE_BACKEND": "bumble", "SENSOR_SDK_BUMBLE_TRANSPORT": "no-such:0"}
    result = run_application("platform", [{"preset": EEG}], CONNECTED, asked)
    assert result.returncode == 0 and result.stdout.strip() == "True True", result.stdout + result.stderr
    (line,) = said(result)
    assert "no-such:0" in line and "native bleak" in line, line


def test_a_connect_refused_for_want_of_a_dongle_says_how_the_dongles_are_held(tmp_path):
    imu = PRESETS[IMU].mac
    steps = f"    other = sdk.requireSensor(found({imu!r}))\n    print(sensor.connect(), other.connect())\n"
    result = run_application("host", [{"preset": EEG}, {"preset": IMU}], steps, {"HOME": str(tmp_path)}, dongles=1)
    assert result.returncode == 0 and result.stdout.strip() == "True False", result.stdout + result.stderr
    (line,) = said(result)
    assert line.endswith(f"connect failed for {imu}: No free BLE dongle: 1 of 1 dongle in use, by 1 sensor "
                         "connection and 0 scans"), line


@pytest.mark.parametrize("stack", STACKS)
def test_a_late_answer_does_not_fail_the_next_command(tmp_path, stack):
    """The sensor answers a battery read only after the read gave up, and never answers the next one: each read
    says it timed out. The late answer, which reached the second read while it waited, is no fault of that read
    (init's read is the first of the sensor's battery reads)."""
    faults = [{"action": "late", "op": "GET_BATTERY", "nth": 2}, {"action": "drop", "op": "GET_BATTERY", "nth": 3}]
    steps = CONNECTED + ("    import asyncio\n"
                         "    print(*(asyncio.run(sensor.asyncGetBatteryLevel()) for _ in range(2)))\n")
    result = run_application(stack, [{"preset": EEG, "faults": faults}], steps, {"HOME": str(tmp_path)})
    assert result.returncode == 0 and result.stdout.strip() == "True True\n-1 -1", result.stdout + result.stderr
    lines = said(result)
    assert len(lines) == 2 and all(
        line.endswith(f"asyncGetBatteryLevel failed for {MAC}: GET_BATTERY timed out after 3.0 s (ZentorTimeoutError)")
        for line in lines
    ), result.stderr
