"""A recording replays as its live run was, for every simulated sensor on both stacks, through the public API: one
connection with the stream switches set before any stream, three streams (the second started again after a stop,
the third after an init that cuts ten packages a record instead of one); one connection whose switches change
before each stream and while one runs; one whose init changes the package count while the stream runs, replayed
fast and in real time; and one whose init fails part way while the stream runs, which changes nothing. The replay
of its recording gives the records the live callback got, field for field and sample for sample, and no more."""

from __future__ import annotations

from collections import Counter

import pytest
from controller_rig import WAIT, controller, found, log_folder  # noqa: F401 (fixtures)
from live_records import Records, recording_in
from waiting import TIME_SCALE

from sim import PRESETS
from sensor.brisel import DeviceStateEx

# Records each stream waits for: enough that a stop and a start fall among packages still coming.
RECORDS_A_STREAM = 12
# After the replay's records came, what an extra one would take to follow: they are all on their way by then.
EXTRA_WAIT = 1.0 * TIME_SCALE
# Every stream switch, and the data types of the records it lets through (a sensor may apply it, or the decoder).
SWITCH_TYPES = {"NTF_EMG": {8}, "NTF_GEST": {7}, "NTF_EEG": {16}, "NTF_ECG": {17}, "NTF_IMPEDANCE": {18, 22},
                "NTF_IMU": {1, 2, 4, 5, 19}, "NTF_BRTH": {21}, "NTF_MAG_ANGLE": {13}, "NTF_PPG": {24}, "NTF_SPO2": {23},
                "NTF_ZENTOR_QUAT": {5}, "NTF_ZENTOR_EULER": {4}, "NTF_ZENTOR_ACC": {1}, "NTF_ZENTOR_GYRO": {2}}
# The switches of each feature a simulated sensor may have.
FEATURE_SWITCHES = {"EMG": ["NTF_EMG"], "GEST": ["NTF_GEST"], "EEG": ["NTF_EEG"], "ECG": ["NTF_ECG"],
                    "IMPEDANCE": ["NTF_IMPEDANCE"], "IMU": ["NTF_IMU"], "BRTH": ["NTF_BRTH"], "MAGANG": ["NTF_MAG_ANGLE"],
                    "PPG": ["NTF_PPG", "NTF_SPO2"], "QUAT": ["NTF_ZENTOR_QUAT"], "EULER": ["NTF_ZENTOR_EULER"],
                    "ACC": ["NTF_ZENTOR_ACC"], "GYRO": ["NTF_ZENTOR_GYRO"]}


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
    # Those it offers are set ON before any stream (a sensor whose commands share its data stream sends data from
    # then on, which no stream of the application's takes).
    offered = [key for key in SWITCH_TYPES if profile.getParam(key) in ("ON", "OFF")]
    assert offered, "the sensor offers no stream switch"
    assert [profile.setParam(key, "ON") for key in offered] == ["OK"] * len(offered)
    records = Records()
    profile.onDataCallback = records
    stream(profile, records, RECORDS_A_STREAM)
    stream(profile, records, RECORDS_A_STREAM)
    assert profile.init(10, 0) is True
    stream(profile, records, RECORDS_A_STREAM // 4)
    replays_as_live(made, profile, records, log_folder)


# The presets whose init cuts records by its package count: EEG, ECG, PPG, EMG of either generation.
CUT_BY_INIT = [name for name, preset in PRESETS.items() if {"EEG", "ECG", "PPG", "EMG"} & set(preset.features)]


@pytest.mark.long(seconds=15)
@pytest.mark.parametrize("realtime", [True, False], ids=["realtime", "fast"])
@pytest.mark.parametrize("stack", ["host", "platform"])
@pytest.mark.parametrize("preset", CUT_BY_INIT)
def test_an_init_while_streaming_replays_as_its_live_run_was(controller, log_folder, preset, stack, realtime):
    """An init with another package count while the stream runs: the live records are cut anew from some
    notification on, and the replay, fast or in real time, cuts them anew from the same one."""
    made, profile, records = streaming_ten_a_record(controller, {"preset": preset}, stack)
    assert profile.init(5, 0) is True
    cut_by_five(records)
    assert profile.stopDataNotification() is True
    assert {key[4] for key in records.keys} >= {10, 5}
    replays_as_live(made, profile, records, log_folder, realtime)


# An init that the sensor fails part way, at a request that comes after the init stored some of its new templates:
# the ECG configuration's read on the EEG shape, the subscription at its end on the PPG shape.
FAILED_INIT = {"eeg8_universal_tav": {"op": "GET_RAW_CONFIG", "nth": 4},
               "ppg_rfstar": {"op": "SET_SUBSCRIPTION", "nth": 2}}
REFUSED = 3  # a status the sensor answers instead of OK


@pytest.mark.long(seconds=15)
@pytest.mark.parametrize("stack", ["host", "platform"])
@pytest.mark.parametrize("preset", FAILED_INIT)
def test_an_init_that_fails_while_streaming_changes_nothing_and_replays_as_live(controller, log_folder, preset, stack):
    """An init that fails part way while the stream runs answers False and leaves the configuration the stream had:
    its records keep their rates, channels and package counts, the next init takes, and the replay gives the records
    the live callback got."""
    failing = {"action": "status", "value": REFUSED, **FAILED_INIT[preset]}
    made, profile, records = streaming_ten_a_record(controller, {"preset": preset, "faults": [failing]}, stack)
    assert profile.init(5, 0) is False
    failed_at = len(records.keys)
    records.wait_for(lambda keys: len(keys) >= failed_at + RECORDS_A_STREAM, 3 * WAIT, "the stream stopped")
    layouts = [{key[:5] for key in keys} for keys in (records.keys[:failed_at], records.keys[failed_at:])]
    assert layouts[1] <= layouts[0], "the failed init changed how the records are made"
    assert profile.init(5, 0) is True
    cut_by_five(records)
    assert profile.stopDataNotification() is True
    replays_as_live(made, profile, records, log_folder)


def streaming_ten_a_record(controller, sensor: dict, stack: str) -> tuple:
    """The sensor's profile connected, initialised at 10 packages a record and streaming, its first records come:
    the controller, the profile and its records."""
    mac = PRESETS[sensor["preset"]].mac
    made = controller(worker=None, presets=[sensor], stack=stack)
    profile = made.requireSensor(found(made, [mac])[mac])
    assert profile.connect() is True and profile.deviceState == DeviceStateEx.Ready
    assert profile.init(10, 0) is True
    records = Records()
    profile.onDataCallback = records
    assert profile.startDataNotification() is True
    records.wait_for(lambda keys: len(keys) >= RECORDS_A_STREAM, 3 * WAIT, "the stream's records never came")
    return made, profile, records


def cut_by_five(records: Records) -> None:
    """Waits for a stream's worth of records cut by an init of 5 packages (their minPackageSampleCount)."""
    records.wait_for(lambda keys: sum(key[4] == 5 for key in keys) >= RECORDS_A_STREAM, 3 * WAIT,
                     "no record was cut by the later init's package count")


def replays_as_live(made, profile, records: Records, log_folder, realtime: bool = True) -> None:
    """The sensor disconnected, the replay of its recording gives the records the live callback got, and no more."""
    assert profile.disconnect() is True
    live = records.taken()
    assert made.replayBinFile(recording_in(log_folder), sensor=profile, realtime=realtime) is profile
    records.wait_for(lambda keys: len(keys) >= len(live), 3 * WAIT, "the replay's records never all arrived")
    records.more_than(len(live), EXTRA_WAIT)
    replayed = records.taken()
    assert [key[0] for key in replayed] == [key[0] for key in live], "the data types of the records differ"
    for number, (again, was) in enumerate(zip(replayed, live)):
        assert again == was, f"record {number} of {len(live)}"


@pytest.mark.long(seconds=30)
# On the host stack the simulated sensors' hub (one process for every sensor and dongle) starves beside busy
# processes: it heard commands 2.8-8.0 s late, and a setParam's restart of the stream ran past its 3 s.
@pytest.mark.parametrize("stack", [pytest.param("host", marks=pytest.mark.quiet), "platform"])
@pytest.mark.parametrize("preset", list(PRESETS))
def test_a_recording_replays_as_its_live_run_was_whatever_its_switches(controller, log_folder, preset, stack):
    """Each switch of the sensor's features is OFF for a stream of its own, the others ON, so the switches change
    between every two streams of the connection; then, in one stream, each is switched OFF and ON again while it
    runs. Where the decoder applies a switch (PPG and SpO2), the replay must decode as the live decoder was told."""
    mac = PRESETS[preset].mac
    made = controller(worker=None, presets=[preset], stack=stack)
    profile = made.requireSensor(found(made, [mac])[mac])
    assert profile.connect() is True and profile.deviceState == DeviceStateEx.Ready
    assert profile.init(1, 0) is True
    offered = [key for feature in PRESETS[preset].features for key in FEATURE_SWITCHES[feature]]
    assert all(profile.getParam(key) in ("ON", "OFF") for key in offered)

    def switch(**states: str) -> None:
        assert [profile.setParam(key, value) for key, value in states.items()] == ["OK"] * len(states)

    def more(count: int, without: str | None = None) -> None:
        """Waits for `count` more records, unless the switch `without` leaves the sensor none that come often (one
        switch may turn others off with it, and some data types come seldom)."""
        if without is not None and not often - SWITCH_TYPES[without]:
            return
        before = len(records.keys)
        records.wait_for(lambda keys: len(keys) >= before + count, 3 * WAIT, f"{count} records never came")

    records = Records()
    profile.onDataCallback = records
    switch(**dict.fromkeys(offered, "ON"))
    stream(profile, records, 4 * RECORDS_A_STREAM)
    # The data types the sensor streams often with every switch ON: a tenth of its records or more.
    types = Counter(key[0] for key in records.keys)
    often = {data_type for data_type, count in types.items() if 10 * count >= types.total()}
    for key in offered:
        switch(**{key: "OFF"})
        assert profile.startDataNotification() is True
        more(RECORDS_A_STREAM, without=key)
        assert profile.stopDataNotification() is True
        switch(**{key: "ON"})
    assert profile.startDataNotification() is True
    for key in offered:
        switch(**{key: "OFF"})  # the worker restarts the running stream with it
        more(RECORDS_A_STREAM // 2, without=key)
        switch(**{key: "ON"})
        more(RECORDS_A_STREAM // 2)
    assert profile.stopDataNotification() is True
    replays_as_live(made, profile, records, log_folder)
