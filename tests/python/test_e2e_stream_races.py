"""Stream operations on one sensor raced from two threads through the public API, on both stacks: a stop, a start
or a disconnect against a setParam that restarts the running stream, and each of them against an init with another
package count, in both orders and 0 to 60 ms apart. Every answer holds once it returns (a stop that answered True
leaves no record arriving, delivered or dropped), the next start is a fresh stream, and the replay of each
connection's recording gives the records its live callback got, field for field. A live start or stop while a
replay streams to the same profile is refused, and says why: the replay keeps every record."""

from __future__ import annotations

import time

import pytest
from controller_rig import WAIT, controller, found, log_folder  # noqa: F401 (fixtures)
from live_records import StreamRun
from profile_rig import InThread
from proxy_rig import log  # noqa: F401 (fixture)
from waiting import TIME_SCALE

from sim import PRESETS
from sensor.brisel import DeviceStateEx

EEG = "eeg8_universal_tav"
MAC = PRESETS[EEG].mac
SWITCH = "NTF_ECG"  # a switch the sensor applies: a running stream restarts to take it
PACKAGES = 5  # an init's package count, other than the connection's: the records after it are cut anew
DELAYS = (0.0, 0.020, 0.060)
RECORDS = 8  # that a stream waits for: the race falls among packages still coming
# On the host stack the worker and the hub carry the stream in Python, in real time: beside eight busy processes a
# restart's request waits past its 3 s behind the stream's data on the worker's loop.
STACKS = [pytest.param("host", marks=pytest.mark.quiet), "platform"]
QUIET = 1.0 * TIME_SCALE  # after a stop, what a record still on its way would take to arrive

OPERATIONS = {
    "stop": lambda profile, _value: profile.stopDataNotification(),
    "start": lambda profile, _value: profile.startDataNotification(),
    "disconnect": lambda profile, _value: profile.disconnect(),
    "restart": lambda profile, value: profile.setParam(SWITCH, value),
    "init": lambda profile, _value: profile.init(PACKAGES, 0),
}
RACED = [("stop", "restart"), ("start", "restart"), ("disconnect", "restart"),
         ("stop", "init"), ("start", "init"), ("disconnect", "init"), ("restart", "init")]
# What an operation may answer beside a disconnect, which takes the sensor away: a setParam after it is refused, an
# init after it finds the profile no longer Ready.
BESIDE_DISCONNECT = {"restart": ("OK", "Error: Please connect first"), "init": (True, False)}
ANSWERS = {"restart": ("OK",)}  # the others answer True


def race(profile, first: str, second: str, delay: float, value: str) -> dict[str, object]:
    """`first` and, `delay` later, `second`, each on a thread of its own: their answers."""
    calls = {first: InThread(lambda: OPERATIONS[first](profile, value))}
    time.sleep(delay)  # the race's own offset
    calls[second] = InThread(lambda: OPERATIONS[second](profile, value))
    return {name: call.result() for name, call in calls.items()}


@pytest.mark.long(seconds=45)
@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("first, second", [pair for one, other in RACED for pair in ((one, other), (other, one))])
def test_raced_stream_operations_answer_true_and_replay_as_they_ran(controller, log_folder, stack, first, second):
    made = controller(worker=None, presets=[EEG], stack=stack)
    profile = made.requireSensor(found(made, [MAC])[MAC])
    run = StreamRun(made, profile, log_folder, RECORDS, QUIET, WAIT)
    for number, delay in enumerate(DELAYS):
        run.connect()
        run.start_fresh()
        if "start" in (first, second):
            run.stop_quiet()  # the start races the other operation on the stream it begins
        answers = race(profile, first, second, delay, ("OFF", "ON")[number % 2])
        case = (first, second, delay, answers)
        for name, answer in answers.items():
            beside = BESIDE_DISCONNECT.get(name) if "disconnect" in answers else None
            assert answer in (beside or ANSWERS.get(name, (True,))), case
        if profile.deviceState == DeviceStateEx.Ready:
            if profile.isDataTransfering:
                run.more()
            run.stop_quiet()
            run.start_fresh()
            run.stop_quiet()
        run.replays_as_live()


@pytest.mark.long(seconds=30)
@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("operation", ["start", "stop"])
def test_a_start_or_stop_while_a_replay_streams_to_the_profile_is_refused(controller, log_folder, log, stack,
                                                                          operation):
    made = controller(worker=None, presets=[EEG], stack=stack)
    profile = made.requireSensor(found(made, [MAC])[MAC])
    run = StreamRun(made, profile, log_folder, RECORDS, QUIET, WAIT)
    run.connect()
    run.start_fresh()
    for _ in range(50):  # long enough that the replay in real time is still streaming when the start comes
        run.more()
    run.stop_quiet()
    assert profile.disconnect() is True
    live = run.records.taken()
    (recording,) = log_folder.glob("*.bin")
    run.connect()  # a profile that could stream
    replay = InThread(lambda: made.replayBinFile(str(recording), sensor=profile, realtime=True))
    run.records.wait_for(lambda keys: len(keys) >= RECORDS, 3 * WAIT, "the replay's records never came")
    assert OPERATIONS[operation](profile, None) is False
    log.wait_for(f"The stream's {operation} refused for {MAC}: a replay streams to this profile")
    assert replay.result(3 * WAIT) is profile
    run.records.wait_for(lambda keys: len(keys) >= len(live), 3 * WAIT, "the replay's records never all came")
    assert run.records.taken() == live and profile._dropped_data_callbacks == 0
