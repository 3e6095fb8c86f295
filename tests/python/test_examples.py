"""The examples and the demo job, each run as a user runs it, in a process of its own, against simulated sensors
behind the host-mode adapter: each ends with status 0 and prints what shows that its job was done."""

from __future__ import annotations

import os
import pathlib
import re
import sys

import pytest
from demo_rig import RUN_WAIT, run_demo
from fresh_interpreter import run_alone
from worker_hook import SensorRig

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
THREE = [{"preset": "eeg8_universal_tav"}, {"preset": "imu_qat6_rfstar"}, {"preset": "ecg_brth_plain_rfstar"}]
SECONDS = "2"


def counts(pattern: str, output: str) -> list[int]:
    return [int(found) for found in re.findall(pattern, output)]


def streamed_from_nearest(output: str) -> None:
    assert "connecting to Sim" in output
    assert "EEG8-SIM: model SIM-EEG8, firmware 3.4.5, battery 87 %" in output
    assert re.search(r"SimEEG8: NTF_EEG x8 channels, 10 samples from index \d+", output), output


def two_streamed(output: str) -> None:
    assert len(counts(r"battery (\d+) %", output)) == 2, output
    records = counts(r": (\d+) records", output)
    assert len(records) == 2 and all(records), output


# A sensor's counts: each data type's samples with their unit, and the seconds they were counted over.
COUNTS = re.compile(r"(\w+): (NTF_\w+ [1-9]\d* samples per channel(?:, NTF_\w+ [1-9]\d* samples per channel)*) "
                    r"in (\d+\.\d) s")


def three_streamed(output: str) -> None:
    lines = {line.split(":")[0]: line for line in output.splitlines() if "NTF_" in line}
    assert lines.keys() == {"SimEEG8", "SimIMU", "SimECG"}, output
    assert "NTF_EEG" in lines["SimEEG8"] and "NTF_ACC" in lines["SimIMU"] and "NTF_ECG" in lines["SimECG"]
    assert output.count(": Ready") == 3, output
    counted = [COUNTS.fullmatch(line) for line in lines.values()]
    assert all(counted), output
    # Every sensor streamed at least the seconds asked, and says how long.
    assert all(float(found[3]) >= float(SECONDS) for found in counted), output


def replayed_what_it_recorded(output: str) -> None:
    assert re.search(r"recorded 0A1B2C3D4E5F_\d{8}_\d{6}\.bin: \d+\.\d s", output), output
    live, replayed = map(int, re.search(r"(\d+) records live, (\d+) replayed", output).groups())
    # The recording also holds what the sensor sent while the stop was under way.
    assert 0 < live <= replayed, output


# (example, its sensors, what its output shows)
CASES = [
    ("scan_and_stream.py", THREE[:1], streamed_from_nearest),
    ("record_and_replay.py", THREE[:1], replayed_what_it_recorded),
    ("asyncio_stream.py", THREE[:2], two_streamed),
    ("several_sensors.py", THREE, three_streamed),
]


@pytest.mark.long
@pytest.mark.timeout(RUN_WAIT + 30)
@pytest.mark.parametrize("example, sensors, shows", CASES, ids=[case[0] for case in CASES])
def test_example_does_its_job(example, sensors, shows):
    with SensorRig("host", sensors, dongles=len(sensors) + 1) as rig:
        result = run_alone([sys.executable, str(EXAMPLES / example), SECONDS], env={**os.environ, **rig.env},
                           timeout=RUN_WAIT)
    assert result.returncode == 0, result.stdout + result.stderr
    shows(result.stdout)


def test_example_without_sensors_says_so_and_fails():
    with SensorRig("host", THREE[:1], dongles=2) as rig:
        rig.fault(0, "advertising_off", seconds=RUN_WAIT)
        result = run_alone([sys.executable, str(EXAMPLES / "scan_and_stream.py"), SECONDS],
                           env={**os.environ, **rig.env}, timeout=RUN_WAIT)
    assert (result.returncode, result.stdout) == (1, "no sensor found\n"), result.stderr


# A line of the demo's running totals: a sensor, a data type, its records and lost packages.
SUMMARY = r"^(\S+) +(NTF_\w+) +(\d+) records +[\d.]+ samples/s +(\d+) lost packages$"


@pytest.mark.long
@pytest.mark.timeout(RUN_WAIT + 30)
def test_the_demo_replays_the_live_run(capsys):
    result = run_demo(capture_output=True, text=True)
    notice = re.search(r"The simulated sensors drop packages on purpose.*\((.*) per data type\)", capsys.readouterr().out)
    assert notice, "no notice of the packages dropped on purpose"
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == "replay equals the live run: yes", result.stdout
    # The newest summary of each data type of each sensor, on a line of its own.
    latest = {}
    for found in re.finditer(SUMMARY, result.stdout, re.MULTILINE):
        latest[found.group(1), found.group(2)] = int(found.group(3)), int(found.group(4))
    assert {("SimEEG8", "NTF_EEG"), ("SimEEG8", "NTF_ECG"), ("SimEMG8", "NTF_EMG")} <= latest.keys(), result.stdout
    assert all(records for records, _ in latest.values()), result.stdout
    # The sensors' loss plans are counted, and the notice names the sensors as the lines do.
    assert {plan.split(":")[0] for plan in notice[1].split(", ")} == {sensor for sensor, _ in latest}, notice[0]
    for name in ("SimEEG8", "SimEMG8"):
        assert sum(lost for (sensor, _), (_, lost) in latest.items() if sensor == name), result.stdout
    assert result.stdout.count("s from the first data notification after connecting") == 2, result.stdout
    # Each block of running totals comes under a header that says when it was taken.
    lines = result.stdout.splitlines()
    summaries = {at for at, line in enumerate(lines) if re.match(SUMMARY, line) or line.endswith(" no records yet")}
    firsts = sorted(at for at in summaries if at - 1 not in summaries)
    assert len(firsts) > 1, result.stdout
    assert all(re.fullmatch(r"running totals after [\d.]+ s of 5 s:", lines[at - 1]) for at in firsts), result.stdout
