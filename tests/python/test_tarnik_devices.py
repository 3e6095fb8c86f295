"""A connected sensor's device commands through a spawned worker against the simulated sensors: init and
its DeviceInfo, the battery and its one poller, the stream commands, the parameter table with what each
change sends to the sensor, the mode and app-control answers, records equal to the generator's truth,
the data loop's restart, back-pressure on the records, and the sensors' send logs through the rig."""

from __future__ import annotations

import contextlib
import queue
import time

import pytest
from record_truth import assert_matches_truth, has_all_of, samples_by_type, with_loss_plan
from velmora_support import expected_device_info, record_key, truth_key
from worker_harness import WAIT, ProbeTarnik, WorkerHarness
from worker_hook import STACKS, SensorRig, connect_command, scanned
from waiting import wait_until

from sim import PRESETS
from sim.protocol import Op

EEG, EMG_NEW, EMG_OLD, IMU = (PRESETS[p].mac for p in ("eeg8_universal_tav", "emg8_new_concat_tav",
                                                          "emg8_old_plain_tav", "imu_qat6_rfstar"))
REFUSING = "0A:1B:2C:3D:4E:70"  # an EEG sensor that refuses subscriptions, mode and app control
SENT = {Op.SET_SUBSCRIPTION, Op.SET_FUNCTION_SWITCH, Op.STREAM, Op.SET_FILTER_SWITCH, Op.SET_MODE, Op.APP_CONTROL}
INVALID = "Error: invalid package_sample_count"


@contextlib.contextmanager
def connected(stack: str, sensors: list[dict], **harness):
    """A worker with every sensor of `sensors` connected."""
    with SensorRig(stack, sensors, dongles=len(sensors)) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, **harness) as worker:
        macs = [sensor.get("mac", PRESETS[sensor["preset"]].mac) for sensor in sensors]
        records = scanned(worker, macs)
        for mac in macs:
            assert worker.request("connect", **connect_command(records[mac]))["success"]
        worker.backlog.clear()
        yield rig, worker


def taken(worker: WorkerHarness, kind: str) -> list[dict]:
    """The messages of `kind` read so far, taken out of the backlog."""
    found = [m for m in worker.backlog if m.get("type") == kind]
    worker.backlog[:] = [m for m in worker.backlog if m.get("type") != kind]
    return found


def result(answer: dict) -> tuple:
    return answer["success"], answer["result"]


@pytest.mark.parametrize("stack", STACKS)
def test_init_battery_and_one_poller(stack):
    with connected(stack, [{"preset": "eeg8_universal_tav"}]) as (rig, worker):
        # Bad package counts never reach the sensor.
        asked = len(rig.events(0, "command"))
        for count in (0, 4097, -1, 2**70, "16", None, True, 16.0):
            assert result(worker.request("init", device_mac=EEG, package_sample_count=count)) == (False, INVALID)
        assert len(rig.events(0, "command")) == asked

        answer = worker.request("init", device_mac=EEG, power_refresh_interval=20)  # polled every 100 ms at most
        assert result(answer) == (True, True)
        assert taken(worker, "power_changed") == [{"type": "power_changed", "device_mac": EEG, "power": 87}]
        info = answer["device_info"]
        assert {name: getattr(info, name) for name in info.__getstate__()} == expected_device_info(
            "eeg8_universal_tav")
        for _ in range(4):
            worker.kind("power_changed")
        polls = [e["t"] for e in rig.events(0, "command") if e["op"] == Op.GET_BATTERY]
        assert min(b - a for a, b in zip(polls, polls[1:])) >= 0.099

        # A second init replaces the poller; a link loss ends it; a reconnect starts none until init.
        assert result(worker.request("init", device_mac=EEG, power_refresh_interval=100)) == (True, True)
        assert worker.probe("pollers", device_mac=EEG) == 1
        rig.fault(0, "link_loss")
        worker.wait_for(lambda m: m.get("state") == "Disconnected")
        assert worker.probe("pollers", device_mac=EEG) == 0
        assert result(worker.request("init", device_mac=EEG)) == (False, "Not connected")
        unread = worker.request("get_battery", device_mac=EEG)
        assert (*result(unread), unread["error"]) == (False, -1, "Not connected")
        assert worker.request("connect", **connect_command(scanned(worker, [EEG])[EEG]))["success"]
        assert worker.probe("pollers", device_mac=EEG) == 0
        assert result(worker.request("init", device_mac=EEG, power_refresh_interval=100)) == (True, True)
        assert worker.probe("pollers", device_mac=EEG) == 1

        taken(worker, "power_changed")
        assert result(worker.request("get_battery", device_mac=EEG)) == (True, 87)
        assert taken(worker, "power_changed")[-1]["power"] == 87  # before its answer
        assert worker.request("disconnect", device_mac=EEG)["success"]
        assert worker.probe("pollers", device_mac=EEG) == 0
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_an_init_while_another_runs_is_refused_with_its_reason(stack):
    slow = [{"action": "delay", "op": "GET_INFO", "value": 1.0, "count": 1}]  # the first init waits on its answer
    with connected(stack, [{"preset": "eeg8_universal_tav", "faults": slow}]) as (rig, worker):
        worker.send("init", device_mac=EEG, cmd_id="first")
        second = worker.request("init", device_mac=EEG)
        assert (*result(second), second["error"]) == (False, False, "another init of the sensor is still running")
        assert result(worker.answer("first")) == (True, True)
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_failed_init_and_battery_reads(stack):
    once = [{"action": "status", "op": op, "value": 6, "count": 1} for op in ("GET_FEATURE_MAP", "GET_BATTERY")]
    with connected(stack, [{"preset": "emg8_new_concat_tav", "faults": once}]) as (rig, worker):
        answer = worker.request("init", device_mac=EMG_NEW, power_refresh_interval=100)
        assert answer["success"] is False and answer["result"].startswith("Init EMG8-SIM fail: ")
        # What the application is told: the step's failure at the root of the init's, by its type.
        assert answer["error"] == answer["result"] + " (ZentorStatusError)"
        assert "device_info" not in answer and taken(worker, "power_changed") == []
        assert worker.probe("pollers", device_mac=EMG_NEW) == 0
        unread = worker.request("get_battery", device_mac=EMG_NEW)
        assert (*result(unread), unread["error"]) == (False, -1, "GET_BATTERY failed: DEVICE_ERROR (ZentorStatusError)")
        assert taken(worker, "power_changed") == []
        answer = worker.request("init", device_mac=EMG_NEW)  # a later init works
        assert result(answer) == (True, True) and answer["device_info"].DeviceName == "EMG8-SIM"
        assert taken(worker, "power_changed") == [{"type": "power_changed", "device_mac": EMG_NEW, "power": 87}]
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_stream_commands(stack):
    with connected(stack, [{"preset": "ecg_brth_plain_rfstar"}]) as (rig, worker):
        mac = PRESETS["ecg_brth_plain_rfstar"].mac
        assert result(worker.request("start_notification", device_mac=mac)) == (False, "Not initialized")
        assert result(worker.request("stop_notification", device_mac=mac)) == (True, True)
        assert worker.request("init", device_mac=mac)["success"]
        for _ in range(2):
            assert result(worker.request("start_notification", device_mac=mac)) == (True, True)
        assert len([e for e in rig.events(0, "command") if e["op"] == Op.STREAM]) == 1  # the second left it be
        message = worker.data_queue.get(timeout=WAIT)
        assert (message["type"], message["device_mac"]) == ("drovik", mac)
        assert result(worker.request("stop_notification", device_mac=mac)) == (True, True)
        assert worker.request("disconnect", device_mac=mac)["success"]
        for kind in ("start_notification", "stop_notification"):
            assert result(worker.request(kind, device_mac=mac)) == (False, "Not initialized")
        assert worker.terminate() == 0


PARAMETER_SENSORS = [
    {"preset": "eeg8_universal_tav"}, {"preset": "emg8_new_concat_tav"}, {"preset": "emg8_old_plain_tav"},
    {"preset": "imu_qat6_rfstar"},
    {"preset": "eeg8_universal_tav", "mac": REFUSING, "adv_name": "SimEEGno", "app_control": False,
     "faults": [{"action": "status", "op": "SET_SUBSCRIPTION", "value": 3}]},
]
SENSOR_INDEX = {EEG: 0, EMG_NEW: 1, EMG_OLD: 2, IMU: 3, REFUSING: 4}
S, F, W, A, M, G = "SET_SUBSCRIPTION", "SET_FUNCTION_SWITCH", "STREAM", "APP_CONTROL", "SET_MODE", "SET_FILTER_SWITCH"

PARAMETERS = [
    # (sensor, command, fields, (success, result) or a prefix of the result, what reached the sensor)
    (EEG, "get_param", {"key": "NTF_PPG_RAW"}, (False, "Error: Not supported"), []),
    (EEG, "get_param", {"key": ""}, (False, "Error: Not supported"), []),
    (EEG, "get_param", {"key": "FILTER"}, (True, "FILTER_50HZ|ON|FILTER_60HZ|ON|FILTER_HPF|ON|FILTER_LPF|ON"), []),
    (EEG, "set_param", {"key": "NTF_EEG", "value": "on"}, (False, "Error: Not supported"), []),
    (EEG, "set_param", {"key": "NTF", "value": "ON"}, (False, "Error: Not supported"), []),
    (EEG, "set_param", {"key": "NTF_ECG", "value": "OFF"}, (True, "OK"), [S]),  # TAV, not streaming
    (EEG, "get_param", {"key": "NTF_ECG"}, (True, "OFF"), []),
    (EEG, "set_param", {"key": "NTF_PPG_RAW", "value": "OFF"}, (True, "OK"), [S]),
    (EEG, "get_param", {"key": "NTF_PPG"}, (True, "OFF"), []),
    (EEG, "set_param", {"key": "FILTER_HPF", "value": "OFF"}, (True, "OK"), [G]),
    (EEG, "get_param", {"key": "FILTER"}, (True, "FILTER_50HZ|ON|FILTER_60HZ|ON|FILTER_HPF|OFF|FILTER_LPF|ON"), []),
    (EEG, "set_param", {"key": "KORDIL_SET_MODE", "value": "APP_REMOTE"}, (True, "OK"), [M]),
    (EEG, "set_param", {"key": "KORDIL_SET_MODE", "value": "OTHER"}, (False, "Error: Not supported"), []),
    (EEG, "set_param", {"key": "KORDIL_APP_CONTROL", "value": "CLOSE"}, (True, "OK"), [A]),
    (EEG, "set_kordil_mode", {"mode": 2}, (True, "OK"), [M]),
    (EEG, "set_kordil_app_control", {"open": True}, (True, "OK"), [A]),
    (EEG, "start_notification", {}, (True, True), [S]),  # a universal stream starts by its subscription
    (EEG, "set_param", {"key": "NTF_ECG", "value": "ON"}, (True, "OK"), [S, S, S]),  # stop, subscription, start
    (EEG, "set_param", {"key": "FILTER_LPF", "value": "OFF"}, (True, "OK"), [G, S, S]),  # stop, start
    (EEG, "stop_notification", {}, (True, True), [S]),
    (EMG_NEW, "set_param", {"key": "NTF_EMG", "value": "OFF"}, (True, "OK"), [F, S]),
    (EMG_NEW, "get_param", {"key": "NTF_GEST"}, (True, "OFF"), []),
    (EMG_NEW, "set_param", {"key": "NTF_GEST", "value": "ON"}, (True, "OK"), [F, S]),
    (EMG_NEW, "get_param", {"key": "NTF_EMG"}, (True, "ON"), []),
    (EMG_NEW, "start_notification", {}, (True, True), [W]),
    (EMG_NEW, "set_param", {"key": "NTF_GEST", "value": "OFF"}, (True, "OK"), [F, W, S, W]),
    (EMG_OLD, "get_param", {"key": "FILTER"}, (True, ""), []),
    (EMG_OLD, "set_param", {"key": "FILTER_50HZ", "value": "OFF"},
     (True, "ERROR: Filter not supported on this device"), []),
    (EMG_OLD, "set_param", {"key": "NTF_GEST", "value": "ON"}, (True, "OK"), [S]),
    (EMG_OLD, "get_param", {"key": "NTF_EMG"}, (True, "OFF"), []),
    (IMU, "get_param", {"key": "NTF_IMU"}, (True, "ON"), []),
    (IMU, "set_param", {"key": "NTF_ZENTOR_GYRO", "value": "OFF"}, (True, "OK"), []),  # not TAV: nothing sent
    (IMU, "get_param", {"key": "NTF_IMU"}, (True, "OFF"), []),
    (IMU, "set_param", {"key": "NTF_IMU", "value": "ON"}, (True, "OK"), []),
    (IMU, "get_param", {"key": "NTF_ZENTOR_GYRO"}, (True, "ON"), []),
    (REFUSING, "set_param", {"key": "NTF_EEG", "value": "OFF"}, (True, "ERROR: set_subscription fail: "), [S]),
    (REFUSING, "get_param", {"key": "NTF_EEG"}, (True, "OFF"), []),  # the table keeps the change
    # A refusal is a false result: failed as a parameter, a success with the error's text as a command.
    (REFUSING, "set_param", {"key": "KORDIL_SET_MODE", "value": "APP_REMOTE"}, (False, "Error: Unknown error"), [M]),
    (REFUSING, "set_param", {"key": "KORDIL_APP_CONTROL", "value": "OPEN"}, (False, "Error: Unknown error"), [A]),
    (REFUSING, "set_kordil_mode", {}, (True, "Error: Unknown error"), [M]),
    (REFUSING, "set_kordil_app_control", {"stop": True}, (True, "Error: Unknown error"), [A]),
]


def sent_since(rig: SensorRig, mac: str, since: int) -> tuple[list[str], int]:
    events = rig.events(SENSOR_INDEX[mac], "command")
    return [Op(e["op"]).name for e in events if e["n"] > since and e["op"] in SENT], max(e["n"] for e in events)


def test_parameter_and_mode_table(tmp_path):
    with connected("platform", PARAMETER_SENSORS) as (rig, worker):
        for mac in SENSOR_INDEX:
            assert result(worker.request("get_param", device_mac=mac, key="NTF")) == (False, "Error: Not initialized")
            assert worker.request("init", device_mac=mac)["success"]
        last = {mac: sent_since(rig, mac, -1)[1] for mac in SENSOR_INDEX}
        for mac, kind, fields, (success, text), sent in PARAMETERS:
            answer = worker.request(kind, device_mac=mac, **fields)
            case = (mac, kind, fields)
            assert answer["success"] is success, (case, answer["result"])
            assert answer["result"] == text or text == "ERROR: set_subscription fail: " and \
                answer["result"].startswith(text), (case, answer["result"])
            got, last[mac] = sent_since(rig, mac, last[mac])
            assert got == sent, case

        # The worker's log file and the sensor's data log.
        log, data = str(tmp_path / "worker.log"), str(tmp_path / "data.csv")
        for key, value, read in [("DEBUG_LOG_PATH", log, log), ("DEBUG_LOG_PATH", "False", ""),
                                 ("DEBUG_BLE_DATA_PATH", data, data), ("DEBUG_BLE_DATA_PATH", "False", "")]:
            assert result(worker.request("set_param", device_mac=EEG, key=key, value=value)) == (True, "OK")
            assert result(worker.request("get_param", device_mac=EEG, key=key)) == (True, read)

        assert worker.request("disconnect", device_mac=EEG)["success"]
        for kind, answer in [("get_param", (False, "Error: Please connect first")),
                             ("set_param", (False, "Error: Please connect first")),
                             ("set_kordil_mode", (False, "Not connected")),
                             ("set_kordil_app_control", (False, "Not connected"))]:
            assert result(worker.request(kind, device_mac=EEG, key="NTF")) == answer
        assert worker.terminate() == 0


TRUTH_RECORDS = 64  # of each type, past the fault window


# The sensor streams in real time, as a radio does: a worker that a loaded machine holds back past its raw queue
# drops notifications (logged and counted), and the records then miss what the truth has.
@pytest.mark.long
@pytest.mark.quiet
@pytest.mark.parametrize("stack, preset", [("platform", p) for p in PRESETS] +
                         [("host", "eeg8_universal_tav"), ("host", "imu_qat6_rfstar")])
def test_records_equal_the_truth(stack, preset):
    mac = PRESETS[preset].mac
    with connected(stack, [with_loss_plan(preset, TRUTH_RECORDS)]) as (rig, worker):
        assert worker.request("init", device_mac=mac, package_sample_count=1)["success"]
        assert worker.request("start_notification", device_mac=mac)["success"]
        truth: list[tuple] = []
        records: list[tuple] = []
        received: dict[int, int] = {}  # channel 0's samples per type, so that the loop keeps up with the stream
        want: dict = {}

        def caught_up() -> bool:
            return bool(want) and all(received.get(t, 0) >= len(flat[0]) for t, (_, flat, _) in want.items()) \
                and has_all_of(samples_by_type(records), want)

        deadline = time.monotonic() + 3 * WAIT
        while not caught_up():
            assert time.monotonic() < deadline, "the records never caught up with the truth"
            if not want:
                truth += [truth_key(r) for segment in rig.truth(0) for r in segment["records"]]
                per_type = samples_by_type(truth)
                counts = {t: sum(1 for key in truth if key[0] == t) for t in per_type}
                if counts and min(counts.values()) >= TRUTH_RECORDS:
                    want = per_type
            # Everything that waits, not one record a turn: a reader behind the stream holds the worker's data path
            # back until its raw queue overflows, and the records then miss what it dropped.
            with contextlib.suppress(queue.Empty):
                message = worker.data_queue.get(timeout=0.2)
                while True:
                    assert message["device_mac"] == mac
                    records.append(record_key(message["data"]))
                    received[records[-1][0]] = received.get(records[-1][0], 0) + len(records[-1][-1][0])
                    message = worker.data_queue.get(timeout=0)
        assert worker.request("stop_notification", device_mac=mac)["success"]
        got = samples_by_type(records)
        # A slow type (SpO2 at 1 Hz) may not have filled a truth record when the truth was taken.
        assert_matches_truth({t: got[t] for t in want if t in got}, want)
        assert [m for m in worker.backlog if m.get("type") == "error"] == []
        assert worker.terminate() == 0


def test_data_loop_restarts_after_a_failure():
    settings = {"DATA_LOOP_RESTART_PAUSE": 0.05}
    with SensorRig("platform", [{"preset": "ecg_brth_plain_rfstar"}]) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, settings=settings) as worker:
        mac = PRESETS["ecg_brth_plain_rfstar"].mac
        assert worker.probe("failing_pumps", count=3)
        assert worker.request("connect", **connect_command(scanned(worker, [mac])[mac]))["success"]
        assert worker.request("init", device_mac=mac)["success"]
        assert worker.request("start_notification", device_mac=mac)["success"]
        message = worker.data_queue.get(timeout=WAIT)  # after three failed starts, the fourth pump runs
        assert message["type"] == "drovik"
        assert worker.terminate() == 0


def test_back_pressure_drops_only_records():
    # A data consumer that reads nothing: the worker's record lane and the sensor's raw queue fill up.
    preset = {"preset": "eeg8_universal_tav", "speed": 20.0}
    with connected("platform", [preset]) as (rig, worker):
        assert worker.request("init", device_mac=EEG)["success"]
        assert worker.request("start_notification", device_mac=EEG)["success"]
        wait_until(lambda: worker.probe("raw_drops", device_mac=EEG) > 0, timeout=WAIT)
        for _ in range(20):  # every result comes while the records back up
            assert result(worker.request("get_battery", device_mac=EEG)) == (True, 87)
        assert result(worker.request("stop_notification", device_mac=EEG)) == (True, True)
        kinds = {worker.data_queue.get(timeout=WAIT)["type"] for _ in range(10)}
        assert kinds == {"drovik"}
        assert worker.request("disconnect", device_mac=EEG)["success"]
        assert [m["state"] for m in taken(worker, "state_changed")] == ["Disconnecting", "Disconnected"]
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_the_rigs_send_log_holds_every_data_notification(stack):
    with connected(stack, [{"preset": "eeg8_universal_tav"}]) as (rig, worker):
        with pytest.raises(RuntimeError, match="off"):
            rig.send_log(0)
        rig.start_send_log(0)
        assert worker.request("init", device_mac=EEG)["success"]
        assert worker.request("start_notification", device_mac=EEG)["success"]
        assert worker.data_queue.get(timeout=WAIT)["device_mac"] == EEG
        assert worker.request("stop_notification", device_mac=EEG)["success"]
        wait_until(lambda: rig.link(0)["idle"])
        log, sent = rig.send_log(0), rig.link(0)["sent_data"]
        assert [ordinal for ordinal, _ in log["notifications"]] == list(range(sent)) and sent > 0
        times = [at for _, at in log["notifications"]]
        assert times == sorted(times) and log["dropped"] == 0
        ordinals: dict[int, list[int]] = {}
        for package_type, ordinal, at in log["packages"]:
            ordinals.setdefault(package_type, []).append(ordinal)
            assert at in times  # completed by a notification that left
        assert ordinals and all(got == list(range(len(got))) for got in ordinals.values())
        assert rig.send_log(0)["notifications"] == []  # taken once
        assert worker.terminate() == 0
