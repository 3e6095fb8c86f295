"""A recording replays as its live run was, for every simulated sensor on both stacks, through the public API: one
connection with the stream switches set before any stream, three streams (the second started again after a stop,
the third after an init that cuts ten packages a record instead of one); the replay of its recording gives the
records the live callback got, field for field and sample for sample, and no more."""

from __future__ import annotations

import pytest
from controller_rig import WAIT, controller, found, log_folder  # noqa: F401 (fixtures)
from live_records import Records, recording_in
from waiting import TIME_SCALE

from sim import PRESETS
from sensor.brisel import DeviceStateEx

# The switches a sensor may offer; those it has are set ON before any stream (a sensor whose commands share its
# data stream sends data from then on, which no stream of the application's takes).
SWITCHES = ["NTF_EMG", "NTF_GEST", "NTF_EEG", "NTF_ECG", "NTF_IMPEDANCE", "NTF_IMU", "NTF_BRTH", "NTF_PPG",
            "NTF_ZENTOR_QUAT", "NTF_ZENTOR_EULER", "NTF_ZENTOR_ACC", "NTF_ZENTOR_GYRO"]
# Records each stream waits for: enough that a stop and a start fall among packages still coming.
RECORDS_A_STREAM = 12
# After the replay's records came, what an extra one would take to follow: they are all on their way by then.
EXTRA_WAIT = 1.0 * TIME_SCALE


def stream(profile, records: Records, count: int) -> None:
    """Starts the stream, waits for `count` more records and stops it."""
    before = len(records.keys)
    assert profile.startDataNotification() is True
    records.wait_for(lambda keys: len(keys) >= before + count, 3 * WAIT, f"{count} records never came")
    assert profile.stopDataNotification() is True


@pytest.mark.long(seconds=15)
@pytest.mark.parametrize("stack", ["host", "platform"])
@pytest.mark.parametrize("preset", list(PRESETS))
def test_a_recording_replays_as_its_live_run_was(controller, log_folder, preset, stack):
    mac = PRESETS[preset].mac
    made = controller(worker=None, presets=[preset], stack=stack)
    profile = made.requireSensor(found(made, [mac])[mac])
    assert profile.connect() is True and profile.deviceState == DeviceStateEx.Ready
    assert profile.init(1, 0) is True
    offered = [key for key in SWITCHES if profile.getParam(key) in ("ON", "OFF")]
    assert offered, "the sensor offers no stream switch"
    assert [profile.setParam(key, "ON") for key in offered] == ["OK"] * len(offered)
    records = Records()
    profile.onDataCallback = records
    stream(profile, records, RECORDS_A_STREAM)
    stream(profile, records, RECORDS_A_STREAM)
    assert profile.init(10, 0) is True
    stream(profile, records, RECORDS_A_STREAM // 4)
    assert profile.disconnect() is True
    live = records.taken()

    assert made.replayBinFile(recording_in(log_folder), sensor=profile) is profile
    records.wait_for(lambda keys: len(keys) >= len(live), 3 * WAIT, "the replay's records never all arrived")
    records.more_than(len(live), EXTRA_WAIT)
    replayed = records.taken()
    assert len(replayed) == len(live)
    for number, (again, was) in enumerate(zip(replayed, live)):
        assert again == was, f"record {number} of {len(live)}"
