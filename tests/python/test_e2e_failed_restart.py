"""A setParam whose restart of the running stream fails, end to end on both stacks through the public API: the
simulated sensor refuses the restart's stop or its start, or leaves it unanswered, on a universal (EEG) and a plain
(PPG) stream. A stop the sensor refused leaves the stream running as it was, its switch read back as it was; any
other failure ends the stream everywhere: the profile stops streaming and its error callback says why, no record
arrives, the sensor is told to stop, and the switch reads as it was set. Either way the next start is a fresh
stream, and the replay of the recording gives the records the live callback got, field for field."""

from __future__ import annotations

import struct
import threading

import pytest
from controller_rig import WAIT, controller, found, log_folder  # noqa: F401 (fixtures)
from live_records import StreamRun
from waiting import TIME_SCALE

from sim import PRESETS
from sim.protocol import Op

RECORDS = 8  # that a stream waits for
# On the host stack the worker and the hub carry the stream in Python, in real time: beside eight busy processes a
# restart's request waits past its 3 s behind the stream's data on the worker's loop.
STACKS = [pytest.param("host", marks=pytest.mark.quiet), "platform"]
QUIET = 1.0 * TIME_SCALE
FAILED = "ERROR: restart stream fail: "
RUNS_ON = "; the stream runs on with the switches it had"
STOPPED = "; the stream stopped"
REFUSED = 3  # a status the sensor answers instead of OK

# The requests that switch each shape's stream, by their order over the connection: the start, then the restart's
# stop, (on a TAV chip) its subscription, and its start.
SHAPES = {
    "eeg": ("eeg8_universal_tav", "NTF_ECG", Op.SET_SUBSCRIPTION, {"stop": 2, "start": 4}),
    "ppg": ("ppg_rfstar", "NTF_PPG", Op.STREAM, {"stop": 2, "start": 3}),
}


def stops_the_stream(op: Op, request: str) -> bool:
    """Whether a request of `op` (its bytes as hex: op, sequence, arguments) asks the sensor to stop sending."""
    arguments = bytes.fromhex(request)[2:]
    return (struct.unpack("<I", arguments)[0] if op == Op.SET_SUBSCRIPTION else arguments[0]) == 0


@pytest.mark.long(seconds=30)
@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("step", ["stop", "start"])
@pytest.mark.parametrize("fault", ["status", "drop"])
def test_a_failed_restart_leaves_the_stream_that_the_profile_says(controller, log_folder, stack, shape, step, fault):
    preset, key, op, order = SHAPES[shape]
    mac = PRESETS[preset].mac
    failing = {"action": fault, "op": op.name, "nth": order[step], **({"value": REFUSED} if fault == "status" else {})}
    made = controller(worker=None, presets=[{"preset": preset, "faults": [failing]}], stack=stack)
    profile = made.requireSensor(found(made, [mac])[mac])
    errors, told = [], threading.Event()
    profile.onErrorCallback = lambda _profile, text: (errors.append(text), told.set())
    run = StreamRun(made, profile, log_folder, RECORDS, QUIET, WAIT)
    run.connect()
    was = profile.getParam(key)
    changed = {"ON": "OFF", "OFF": "ON"}[was]
    run.start_fresh()

    answer = profile.setParam(key, changed)
    assert answer.startswith(FAILED), answer
    if (step, fault) == ("stop", "status"):
        assert answer.endswith(RUNS_ON), answer
        assert profile.isDataTransfering and profile.getParam(key) == was
        run.more()
        run.stop_quiet()
        assert errors == []
    else:
        assert answer.endswith(STOPPED), answer
        assert told.wait(WAIT) and errors == [answer]
        assert not profile.isDataTransfering and profile.getParam(key) == changed
        run.stop_quiet()
        switches = [e for e in controller.rigs[0].events(0, "command") if e["op"] == op]
        assert stops_the_stream(op, switches[-1]["request"]), "the sensor was left streaming"
    run.start_fresh()
    run.stop_quiet()
    run.replays_as_live()
