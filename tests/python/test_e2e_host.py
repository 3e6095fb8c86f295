"""The SDK end to end on the host stack, through the public API only: the controller, its spawned worker and the
simulated sensors behind the host-mode adapter. For every simulated preset: scan, connect, init, a stream with
its loss plan, stop; the device information and every record against the generator's truth, sample by sample;
then the run's recording replays to the same records. Also the answers of battery, filter, parameter and app
control, each row naming the worker's command it sends (seen at the proxy), so that every device command is
answered end to end; and a link lost after a failed command."""

from __future__ import annotations

import asyncio
import pathlib
import re
import threading
import time

import pytest
from controller_rig import WAIT, controller, found, log_folder  # noqa: F401 (fixtures)
from live_records import Records, recording_in
from profile_rig import Recorder
from record_truth import assert_matches_truth, has_all_of, samples_by_type, with_loss_plan
from velmora_support import expected_device_info, truth_key

from sim import PRESETS
from sensor.brisel import BLEChipType, DeviceStateEx
from sensor.pravenor import Pravenor

TRUTH_RECORDS = 48  # of each type, past the fault window
WORKER_COMMANDS = pathlib.Path(__file__).parents[2] / "src" / "core" / "worker" / "protocol.hpp"


def connected(made: Pravenor, mac: str, *, preset: str | None = None, inited: bool = True):
    """The profile of `mac` (of `preset`, else the preset whose MAC it is), found by a scan, connected and (unless
    told otherwise) initialised with a record cut of one."""
    profile = made.requireSensor(found(made, [mac])[mac])
    assert profile.connect() is True and profile.deviceState == DeviceStateEx.Ready
    config = PRESETS[preset] if preset else next(c for c in PRESETS.values() if c.mac == mac)
    assert profile.getBLEChipType() is BLEChipType[config.chip]  # known once connect returned True
    assert not inited or profile.init(1, 0) is True
    return profile


def streamed_to_truth(rig, records: Records) -> dict:
    """Waits until the received records hold the truth's first TRUTH_RECORDS records of every type; the truth."""
    truth: list[tuple] = []
    want: dict = {}
    deadline = time.monotonic() + 3 * WAIT
    while not want:
        assert time.monotonic() < deadline, "the sensor never handed out enough truth"
        truth += [truth_key(r) for segment in rig.truth(0) for r in segment["records"]]
        per_type = samples_by_type(truth)
        if per_type and min(sum(1 for key in truth if key[0] == t) for t in per_type) >= TRUTH_RECORDS:
            want = per_type
        else:
            records.more_than(len(records.keys), 0.2)
    records.wait_for(lambda keys: has_all_of(samples_by_type(keys), want), max(deadline - time.monotonic(), 0),
                     "the records never caught up with the truth")
    return want


@pytest.mark.long
@pytest.mark.parametrize("preset", list(PRESETS))
def test_a_sensor_from_scan_to_replay(controller, log_folder, preset):
    mac = PRESETS[preset].mac
    made = controller(worker=None, presets=[with_loss_plan(preset, TRUTH_RECORDS)], stack="host")
    rig = controller.rigs[-1]
    profile = connected(made, mac)
    info = profile.getDeviceInfo()
    assert {name: getattr(info, name) for name in info.__getstate__()} == expected_device_info(preset, 1)
    records = Records()
    profile.onDataCallback = records
    assert profile.startDataNotification() is True
    want = streamed_to_truth(rig, records)
    assert profile.stopDataNotification() is True
    live = records.taken()
    got = samples_by_type(live)
    assert_matches_truth({t: got[t] for t in want if t in got}, want)  # a slow type may not fill a truth record
    assert profile.disconnect() is True

    path = recording_in(log_folder)
    assert made.getBinFileInfo(path)["device_mac"] == mac
    # In real time: paced by the recording's stamps, which a slow callback holds back rather than overflows.
    assert made.replayBinFile(path, sensor=profile) is profile
    assert not profile.isDataTransfering
    records.wait_for(lambda keys: len(keys) >= len(live), 3 * WAIT, "the replay's records never all arrived")
    replayed = records.taken()
    assert replayed == live


EEG = "eeg8_universal_tav"
FILTER = "FILTER_50HZ|ON|FILTER_60HZ|ON|FILTER_HPF|{}|FILTER_LPF|ON"
ANSWERS = [
    # (the worker's command that the call sends, or None; call on the profile; answer)
    ("get_param", lambda p: p.getParam("FILTER"), FILTER.format("ON")),
    ("set_param", lambda p: p.setParam("FILTER_HPF", "OFF"), "OK"),
    ("get_param", lambda p: p.getParam("FILTER"), FILTER.format("OFF")),
    ("set_param", lambda p: p.setParam("NTF_ECG", "OFF"), "OK"),
    ("get_param", lambda p: p.getParam("NTF_ECG"), "OFF"),
    ("set_param", lambda p: p.setParam("NTF_EEG", "on"), "Error: Not supported"),
    ("get_param", lambda p: p.getParam("NTF_PPG_RAW"), "Error: Not supported"),
    ("set_param", lambda p: p.setParam("KORDIL_SET_MODE", "APP_REMOTE"), "OK"),
    ("set_param", lambda p: p.setParam("KORDIL_APP_CONTROL", "CLOSE"), "OK"),
    ("set_kordil_mode", lambda p: asyncio.run(p._asyncSet_kordil_mode(2)), "OK"),
    ("set_kordil_app_control", lambda p: asyncio.run(p._asyncSet_kordil_app_control(True, False, False)), "OK"),
    ("get_battery", lambda p: asyncio.run(p.asyncGetBatteryLevel()), PRESETS[EEG].battery),
    (None, lambda p: p.getBatteryLevel(), PRESETS[EEG].battery),
]
# The device commands that the test from scan to replay answers.
FROM_SCAN_TO_REPLAY = {"init", "start_notification", "stop_notification", "disconnect"}


# A new device command of the worker's list fails here, named, until a row above or the test from scan to replay
# answers it end to end.
def test_each_device_command_is_answered_end_to_end():
    listed = set(re.findall(r'DEVICE_COMMAND\(\w+, "(\w+)"', WORKER_COMMANDS.read_text()))
    assert "get_battery" in listed  # the list is read at all
    assert listed - FROM_SCAN_TO_REPLAY - {kind for kind, _, _ in ANSWERS} == set()


def spied_commands(made: Pravenor) -> list[str]:
    """The type of every command that the profiles send through the controller's proxy from now on."""
    sent: list[str] = []
    proxy = made._dorvalt
    send = proxy.send_command_async

    def sending(command, *rest):
        sent.append(command["type"])
        return send(command, *rest)

    proxy.send_command_async = sending
    return sent


@pytest.mark.long
def test_battery_filter_parameter_and_app_control_answers(controller):
    made = controller(worker=None, presets=[EEG], stack="host")
    profile = connected(made, PRESETS[EEG].mac)
    sent = spied_commands(made)
    answers, sends = [], []
    for _, call, _ in ANSWERS:
        before = len(sent)
        answers.append(call(profile))
        sends.append(sent[before:])
    assert answers == [answer for _, _, answer in ANSWERS]
    assert sends == [[kind] if kind else [] for kind, _, _ in ANSWERS]  # each row names what it sends


@pytest.mark.long
def test_a_link_lost_after_a_failed_command_disconnects_once_and_reconnects(controller):
    mac = PRESETS[EEG].mac
    # The sensor drops the link on its first battery read, which init makes.
    drops = {"preset": EEG, "faults": [{"action": "disconnect_on", "op": "GET_BATTERY", "count": 1}]}
    made = controller(worker=None, presets=[drops], stack="host")
    profile = connected(made, mac, inited=False)
    states = Recorder()
    profile.onStateChanged = states
    profile.init(1, 0)
    states.wait_for(3, timeout=3 * WAIT)  # down, then the worker's own reconnect
    assert [state for (state,) in states.calls] == [DeviceStateEx.Disconnected, DeviceStateEx.Connected,
                                                    DeviceStateEx.Ready]
    assert profile.deviceState == DeviceStateEx.Ready


class Delivered:
    """What a profile's data callback received of one data type: its samples, counted per record as they
    arrive, and whether any was marked lost."""

    def __init__(self, data_type: int) -> None:
        self.data_type = data_type
        self.samples = 0
        self.lost = 0
        self.lock = threading.Lock()

    def __call__(self, profile, record) -> None:
        if int(record.dataType) != self.data_type:
            return
        channel = record.channelSamples[0]
        with self.lock:
            self.samples += len(channel)
            self.lost += sum(s.isLost for s in channel)

    def taken(self) -> tuple[int, int]:
        with self.lock:
            taken = (self.samples, self.lost)
            self.samples = self.lost = 0
            return taken


STOPPED_SENSORS = [f"0A:1B:2C:3D:4E:A{i}" for i in range(4)]
# Eight times the preset's sample rates, which the rig slows for a slower build: at eight times, the sanitized hub
# and worker each took a whole core, the sensors fell behind and the worker's raw queues overflowed, dropping
# packages that the stops must hand on.
PACE = 8
CYCLES = 3
STREAMING = 0.6  # seconds of each cycle's stream
QUIET = 0.5  # after the stops, within which nothing of the stopped streams may arrive


# Quiet: each stop's hand-on of its tail is bounded (3 s in the worker, 3 s in the profile), and a machine loaded
# far past its cores can run a stop past those bounds, so that the tail is dropped as designed.
@pytest.mark.quiet
@pytest.mark.long
def test_a_stop_hands_on_everything_sent_before_it_and_nothing_of_it_reaches_the_next_stream(controller):
    # Each cycle's send log starts between the last stop and the next start, when the sensors send nothing: a
    # cycle's callback must get every EEG package that left before its stop was called, and none that left
    # in an earlier cycle (a stopped stream's tail let in as the next one's).
    from sensor.drovik import DataType
    eeg = int(DataType.NTF_EEG)
    per_package = PRESETS[EEG].eeg_cap["sample_count"]
    made = controller(worker=None, presets=[{"preset": EEG, "mac": mac, "speed": PACE} for mac in STOPPED_SENSORS],
                      stack="host")
    rig = controller.rigs[-1]
    profiles = [connected(made, mac, preset=EEG) for mac in STOPPED_SENSORS]
    delivered = [Delivered(eeg) for _ in profiles]
    for profile, callback in zip(profiles, delivered):
        profile.onDataCallback = callback
    for cycle in range(CYCLES):
        for number in range(len(profiles)):
            rig.start_send_log(number)
        assert all(profile.startDataNotification() is True for profile in profiles)
        time.sleep(STREAMING)
        called, at_return = [], []
        for profile, callback in zip(profiles, delivered):
            called.append(time.monotonic())
            assert profile.stopDataNotification() is True
            at_return.append(callback.taken())
        time.sleep(QUIET)
        for number, callback in enumerate(delivered):
            packages = [at for data_type, _, at in rig.send_log(number)["packages"] if data_type == eeg]
            before = sum(at < called[number] for at in packages)
            samples, lost = at_return[number]
            late, _ = callback.taken()
            what = f"cycle {cycle}, sensor {number}"
            assert lost == 0, what
            assert before > 0 and samples >= before * per_package, f"{what}: the stop dropped its stream's tail"
            assert samples <= len(packages) * per_package, f"{what}: a stopped stream's records came in this one"
            assert late == 0, f"{what}: records arrived after the stop returned"
