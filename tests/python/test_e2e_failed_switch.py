"""A user's start or stop of the stream that the simulated sensor fails, end to end on both stacks through the public
API, on a universal (EEG) and a plain (PPG) stream: the sensor refuses the request, drops it unanswered, or takes it
and answers only after the command was given up. The answer is False, and afterwards the sensor streams exactly when
the profile says it does: a stop the sensor refused leaves the stream running and its records coming; any other
failed stop ends the stream everywhere, the sensor asked once more to stop; a failed start leaves nothing streaming,
seen or unseen. Either way no record arrives once the stream is off, the next start is a fresh stream, and the replay
of the recording gives the records the live callback got, field for field."""

from __future__ import annotations

import pytest
from controller_rig import WAIT, controller, found, log_folder  # noqa: F401 (fixtures)
from live_records import StreamRun
from waiting import TIME_SCALE

from sim import PRESETS
from sim.protocol import Op

RECORDS = 8  # that a stream waits for
# On the host stack the worker and the hub carry the stream in Python, in real time: beside eight busy processes a
# request waits past its 3 s behind the stream's data on the worker's loop.
STACKS = [pytest.param("host", marks=pytest.mark.quiet), "platform"]
QUIET = 1.0 * TIME_SCALE
REFUSED = 3  # a status the sensor answers instead of OK
# Each shape's request that switches its stream, and which of them over the connection the user's start and stop are.
SHAPES = {"eeg": ("eeg8_universal_tav", Op.SET_SUBSCRIPTION), "ppg": ("ppg_rfstar", Op.STREAM)}
NTH = {"start": 1, "stop": 2}


@pytest.mark.long(seconds=20)
@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize("operation", ["start", "stop"])
@pytest.mark.parametrize("fault", ["status", "drop", "late"])
def test_a_failed_start_or_stop_leaves_the_stream_that_the_profile_says(controller, log_folder, stack, shape,
                                                                       operation, fault):
    preset, op = SHAPES[shape]
    mac = PRESETS[preset].mac
    failing = {"action": fault, "op": op.name, "nth": NTH[operation],
               **({"value": REFUSED} if fault == "status" else {})}
    made = controller(worker=None, presets=[{"preset": preset, "faults": [failing]}], stack=stack)
    profile = made.requireSensor(found(made, [mac])[mac])
    run = StreamRun(made, profile, log_folder, RECORDS, QUIET, WAIT)
    run.connect()
    if operation == "start":
        assert profile.startDataNotification() is False
    else:
        run.start_fresh()
        assert profile.stopDataNotification() is False
    runs_on = (operation, fault) == ("stop", "status")
    assert profile.isDataTransfering is runs_on
    assert controller.rigs[0].link(0)["streaming"] is runs_on, "the sensor streams other than the profile says"
    if runs_on:
        run.more()
    run.stop_quiet()
    run.start_fresh()
    run.stop_quiet()
    run.replays_as_live()
