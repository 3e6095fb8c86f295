"""Every device operation of Zentor against the simulated sensor's command faults, over
both BLE paths: the documented result or error, and last_command_failure_time. The sensor is
fast (no link timing): these are tables of answers."""

from __future__ import annotations

import queue
import threading

import pytest
from proxy_rig import log  # noqa: F401 (fixture)
from waiting import wait_until
from zentor_rig import PATHS, Rig

from sim.core import CommandRule

from sensor import zentor
from sensor.zentor import EegRawDataCap, ImuRawDataConfig, RawDataConfig

SHORT_TIMEOUT = 0.1  # for the cases that wait for it to pass: no answer that counts comes, however long
ROOMY_TIMEOUT = 30.0  # for the answers, which a loaded machine may delay
LATE_ANSWER_WINDOW = 2.0  # a wait that an answer sent as the request arrives falls within
PRESET = {"eeg": "eeg8_universal_tav", "emg": "emg8_new_concat_tav", "imu": "imu_qat6_rfstar",
          "ppg": "ppg_rfstar", "ecg": "ecg_brth_plain_rfstar"}


def raw_config(kind: str):
    return lambda c: RawDataConfig(**c.kinds[kind])


# Setters send the sensor's own values, so that the getters' results stay as configured.
# name, arguments, preset, the OK result (a value, or a function of the sensor's config), sim opcode
OPERATIONS = [
    ("get_device_name", (), "eeg", lambda c: c.device_name, "GET_INFO"),
    ("get_model_number", (), "eeg", lambda c: c.model, "GET_INFO"),
    ("get_hardware_revision", (), "eeg", lambda c: c.hw, "GET_INFO"),
    ("get_firmware_revision", (), "eeg", lambda c: c.fw, "GET_INFO"),
    ("get_feature_map", (), "eeg", lambda c: c.feature_map(), "GET_FEATURE_MAP"),
    ("get_battery_level", (), "eeg", lambda c: c.battery, "GET_BATTERY"),
    ("set_subscription", (zentor.DataSubscription.DNF_EEG,), "eeg", None, "SET_SUBSCRIPTION"),
    ("get_eeg_raw_data_config", (), "eeg", raw_config("EEG"), "GET_RAW_CONFIG"),
    ("get_eeg_raw_data_cap", (), "eeg", lambda c: EegRawDataCap(c.eeg_cap["channels"], c.eeg_cap["fs"]), "GET_CAP"),
    ("set_package_id", (True,), "eeg", None, "SET_PACKAGE_ID"),
    ("set_firmware_filter_switch", (5,), "eeg", True, "SET_FILTER_SWITCH"),
    ("set_kordil_app_control", (1, 0, 0), "eeg", True, "APP_CONTROL"),
    ("set_kordil_mode", (2.7,), "eeg", True, "SET_MODE"),
    ("start_streaming", ("raw queue",), "eeg", True, "STREAM"),
    ("stop_streaming", (), "eeg", True, "STREAM"),
    ("get_emg_raw_data_config", (), "emg", raw_config("EMG"), "GET_RAW_CONFIG"),
    ("set_emg_raw_data_config", (RawDataConfig(fs=zentor.SamplingRate.HZ_500, resolution=12, channel_mask=0xFF,
                                               batch_len=16),), "emg", None, "SET_RAW_CONFIG"),
    ("set_function_switch", (3,), "emg", None, "SET_FUNCTION_SWITCH"),
    ("get_ecg_raw_data_config", (), "ecg", raw_config("ECG"), "GET_RAW_CONFIG"),
    ("get_brth_raw_data_config", (), "ecg", raw_config("BRTH"), "GET_RAW_CONFIG"),
    ("get_ppg_raw_data_config", (), "ppg", raw_config("PPG"), "GET_RAW_CONFIG"),
    ("set_ppg_raw_data_config",
     (RawDataConfig(fs=50, resolution=24, channel_mask=0xFF, batch_len=5, mode=1, period=1),), "ppg", None,
     "SET_RAW_CONFIG"),
    ("get_imu_cap_data_config", (), "imu", lambda c: (c.imu["cap_mask"], c.imu["cap_fs"], c.imu["cap_samples"]),
     "GET_CAP"),
    ("set_imu_raw_data_config", (ImuRawDataConfig(channel_count=6, fs=100, batch_len=2),), "imu", None,
     "SET_IMU_CONFIG"),
    ("get_imu_raw_data_config", (), "imu", lambda c: ImuRawDataConfig(
        channel_count=c.imu["channel_count"], fs=c.imu["fs"], batch_len=c.imu["batch_len"], accK=c.imu["accK"],
        gyroK=c.imu["gyroK"]), "GET_IMU_CONFIG"),
]

# The device object's methods that send no command of the sensor's, or more than one.
NOT_OPERATIONS = {"connect", "disconnect", "async_on_cmd_response", "write_bin_config", "get_chip_type"}

# The statuses an operation answers with a plain value instead of raising.
MAPPED = {
    "set_firmware_filter_switch": {"REFUSED": None, "NOT_SUPPORTED": None},
    "get_imu_raw_data_config": {"NOT_SUPPORTED": None},
    "set_kordil_app_control": {"REFUSED": False, "NOT_SUPPORTED": False, "BAD_REQUEST": False},
    "set_kordil_mode": {"REFUSED": False, "NOT_SUPPORTED": False, "BAD_REQUEST": False},
}
STATUS_CODES = {"REFUSED": 4, "NOT_SUPPORTED": 3}
CASES = ["ok", "refused", "unsupported", "unknown status", "time-out", "link lost", "stale", "duplicate", "corrupt",
         "split", "write error"]


# A new device operation is held to the same outcomes as the others.
def test_each_device_operation_has_its_row():
    methods = {name for name, value in vars(zentor.Zentor).items() if not name.startswith("_") and callable(value)}
    assert methods - NOT_OPERATIONS == {row[0] for row in OPERATIONS}


@pytest.fixture(scope="module")
def rigs():
    made: dict[tuple, Rig] = {}

    def rig(path: str, preset: str, split: bool = False) -> Rig:
        key = (path, preset, split)
        if key not in made:
            settings = {"fast": True, **({"mtu": 23, "chunking": "random"} if split else {})}
            made[key] = Rig(path, PRESET[preset], **settings)
        return made[key]

    yield rig
    for made_rig in made.values():
        made_rig.close()


@pytest.fixture(autouse=True)
def roomy_timeouts(monkeypatch, tmp_path):
    monkeypatch.setattr(zentor, "COMMAND_TIMEOUT", ROOMY_TIMEOUT)
    from sensor.ketril import Ketril
    monkeypatch.setattr(Ketril, "get_log_dir", classmethod(lambda cls: str(tmp_path)))


def arguments_of(args):
    return tuple(queue.Queue(100) if a == "raw queue" else a for a in args)


def expected_of(ok, config):
    return ok(config) if callable(ok) else ok


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name, args, preset, ok, op", OPERATIONS, ids=[row[0] for row in OPERATIONS])
def test_operation_outcome(rigs, monkeypatch, path, case, name, args, preset, ok, op):
    rig = rigs(path, preset, split=case == "split")
    silent_write = case == "write error" and not rig.gatt["write_with_response"]
    times_out = case in ("time-out", "stale", "corrupt") or silent_write
    ended = threading.Event()
    ends = []

    def on_disconnect(client):
        ends.append(client)
        ended.set()

    device = rig.connected(on_disconnect=on_disconnect)
    if times_out:  # after the connect, whose steps share the limit
        monkeypatch.setattr(zentor, "COMMAND_TIMEOUT", SHORT_TIMEOUT)
    held = rig.hub_futures()
    fault = {"refused": ("status", {"value": 4}), "unsupported": ("status", {"value": 3}),
             "unknown status": ("status", {"value": 7}),
             "time-out": ("drop", {}), "link lost": ("disconnect_on", {}), "stale": ("wrong_seq", {}),
             "duplicate": ("duplicate", {}), "corrupt": ("corrupt", {}), "write error": ("att_error", {})}.get(case)
    if fault:
        rig.fault(fault[0], op, **fault[1])
    try:
        call = getattr(device, name)(*arguments_of(args))
        if case in ("ok", "split", "duplicate"):
            assert rig.run(call) == expected_of(ok, rig.config)
            assert device.last_command_failure_time is None
        elif case in ("refused", "unsupported"):
            status = "REFUSED" if case == "refused" else "NOT_SUPPORTED"
            if status in MAPPED.get(name, {}):
                assert rig.run(call) is MAPPED[name][status]
                assert device.last_command_failure_time is None
            else:
                with pytest.raises(zentor.ZentorStatusError, match=f"^{op} failed: {status}$"):
                    rig.run(call)
                assert device.last_command_failure_time is not None
        elif case == "unknown status":
            with pytest.raises(zentor.ZentorProtocolError, match=f"^{op} response has unknown status 0x07"):
                rig.run(call)
            assert device.last_command_failure_time is not None
        elif case == "link lost":
            with pytest.raises(zentor.ZentorLinkError, match="^link lost$"):
                rig.run(call)
            assert device.last_command_failure_time is not None
            assert ended.wait(5.0) and len(ends) == 1 and ends[0] is device.client
            assert not device.client.is_connected
        elif case == "write error" and rig.gatt["write_with_response"]:
            # One line on both paths (the host stack's own text is a coloured dump over several lines).
            with pytest.raises(zentor.ZentorLinkError, match=rf"^{op} write failed: ATT error 0x0E \(UNLIKELY_ERROR\)$"):
                rig.run(call)
            assert device.last_command_failure_time is not None
        else:
            assert times_out  # no answer that counts: time-out, stale (another seq), corrupt (bad CRC), a failed
            # write without response (which nothing reports)
            with pytest.raises((zentor.ZentorTimeoutError, zentor.ZentorProtocolError)) as raised:
                rig.run(call)
            # An answer that failed its checks in time is what failed the command; one that came later, or none, is
            # a time-out.
            failed = {"stale": "out of sequence", "corrupt": "a bad checksum"}.get(case)
            if isinstance(raised.value, zentor.ZentorProtocolError):
                assert failed and str(raised.value) == (f"{op}: the sensor's answers failed their checks ({failed}) "
                                                        f"and none was valid within {SHORT_TIMEOUT} s")
            else:
                assert str(raised.value) == f"{op} timed out after {SHORT_TIMEOUT} s"
            assert device.last_command_failure_time is not None
            if failed:  # its answer may cross the link after the time-out
                wait_until(lambda: device.stats["stale" if case == "stale" else "bad_checks"] == 1)
        assert not device.stats["pending"]
        assert rig.hub_futures() == held  # nothing is left behind on the shared loop
        if case == "duplicate":  # the copy arrives after the command completed
            rig.run(device.get_battery_level())
            assert device.stats["duplicate"] + device.stats["stale"] == 1
    finally:
        rig.clear_faults()
        rig.shared.run(device.disconnect())
    assert len(ends) == (1 if case == "link lost" else 0)


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("own_answer", [True, False], ids=["its own answer comes", "its own answer never comes"])
def test_a_late_answer_is_set_aside_and_the_next_command_waits_for_its_own(rigs, monkeypatch, log, path, own_answer):
    """The sensor answers a battery read only after the read gave up: that answer reaches the next read, which
    neither takes it nor is failed by it, and the log says it was set aside."""
    rig = rigs(path, "eeg")
    device = rig.connected()
    rules = [CommandRule({"action": "late", "op": "GET_BATTERY", "count": 1})]
    if not own_answer:
        rules.append(CommandRule({"action": "drop", "op": "GET_BATTERY", "count": 1}))
    rig.on_sensor(lambda: setattr(rig.core, "rules", rules))
    try:
        monkeypatch.setattr(zentor, "COMMAND_TIMEOUT", SHORT_TIMEOUT)
        with pytest.raises(zentor.ZentorTimeoutError):
            rig.run(device.get_battery_level())
        if own_answer:
            monkeypatch.setattr(zentor, "COMMAND_TIMEOUT", ROOMY_TIMEOUT)
            assert rig.run(device.get_battery_level()) == rig.config.battery
        else:
            # Long enough for the late answer, which leaves ahead of this read's, to arrive while it waits.
            monkeypatch.setattr(zentor, "COMMAND_TIMEOUT", LATE_ANSWER_WINDOW)
            timed_out = f"^GET_BATTERY timed out after {LATE_ANSWER_WINDOW} s$"
            with pytest.raises(zentor.ZentorTimeoutError, match=timed_out):
                rig.run(device.get_battery_level())
        wait_until(lambda: device.stats["late"] == 1)
        sequence = [event["seq"] for event in rig.on_sensor(lambda: rig.core.events_of("command"))][-2]
        log.wait_for(f"GET_BATTERY answer from {rig.config.mac} (seq {sequence}) came after its command was given up: "
                     "set aside")
        assert not device.stats["pending"]
    finally:
        rig.clear_faults()
        rig.shared.run(device.disconnect())
