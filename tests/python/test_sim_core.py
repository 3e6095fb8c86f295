"""The simulated sensor's core without BLE: the shared golden vectors, its config checks
and its command faults."""

from __future__ import annotations

import pathlib

import pytest

from sim import PRESETS, AttWriteError, SimSensorConfig, SimSensorCore

VECTORS = pathlib.Path(__file__).parents[1] / "support" / "device_protocol_vectors.txt"


class FakePort:
    def __init__(self, mtu: int) -> None:
        self.att_mtu = mtu
        self.cmd: list[bytes] = []
        self.data: list[bytes] = []
        self.later: list = []
        self.dropped: list[int] = []

    def notify_cmd(self, data: bytes) -> None:
        self.cmd.append(data)

    def notify_data(self, data: bytes) -> None:
        self.data.append(data)

    def drop_link(self, reason: int) -> None:
        self.dropped.append(reason)

    def call_later(self, delay: float, fn) -> None:
        self.later.append((delay, fn))

    def sent(self) -> bytes:
        return b"".join(self.cmd) + b"".join(self.data)


def sensor_of(spec: str) -> tuple[SimSensorCore, FakePort]:
    """A connected core from "preset[,setting=value...]"; status=N answers every op with N."""
    name, *settings = spec.split(",")
    changes: dict = {}
    for setting in settings:
        key, value = setting.split("=")
        if key == "status":
            changes["faults"] = [{"action": "status", "value": int(value)}]
        elif value in ("true", "false"):
            changes[key] = value == "true"
        else:
            changes[key] = int(value)
    core = SimSensorCore(PRESETS[name].with_settings(**changes))
    port = FakePort(core.config.mtu)
    core.on_connect(port)
    return core, port


def vector_rows():
    for line in VECTORS.read_text().splitlines():
        if line and not line.startswith("#"):
            name, preset, request, response = (field.strip() for field in line.split("|"))
            if preset != "-":
                yield pytest.param(preset, bytes.fromhex(request), bytes.fromhex(response), id=name)


@pytest.mark.parametrize("preset, request_bytes, response_frame", list(vector_rows()))
def test_answers_the_golden_vectors(preset, request_bytes, response_frame):
    core, port = sensor_of(preset)
    core.on_write(request_bytes)
    core.pump()
    # A universal sensor answers in its data stream, ahead of the data a subscription starts.
    sent = b"".join(port.data) if core.config.universal else b"".join(port.cmd)
    assert sent[: len(response_frame)] == response_frame
    assert core.config.universal or not port.data


def test_responses_are_cut_to_the_mtu():
    core, port = sensor_of("imu_qat6_rfstar,mtu=23")
    core.on_write(bytes((0x0B, 1)))
    assert [len(n) for n in port.cmd] == [20, 8]
    assert port.sent()[:4] == bytes((0xAA, 24, 0x8B, 1))


def test_a_short_write_gets_no_answer():
    core, port = sensor_of("eeg8_universal_tav")
    core.on_write(b"\x03")
    core.pump()
    assert port.sent() == b""


@pytest.mark.parametrize("change, text", [
    ({"adv_name": "ElevenChars"}, "longer than 10"),
    ({"device_name": "VRAN-X"}, "disagrees with EMG generation"),
    ({"chip": "OTHER"}, "unknown chip"),
    ({"kinds": {"XYZ": {}}}, "unknown kind"),
    ({"mac": "0A:1B"}, "bad mac"),
])
def test_inconsistent_configs_are_refused(change, text):
    with pytest.raises(ValueError, match=text):
        PRESETS["eeg8_universal_tav"].with_settings(**change)


def test_config_round_trips_through_json():
    config = PRESETS["imu_qat6_rfstar"]
    assert SimSensorConfig.from_json(config.to_json()) == config
    assert SimSensorConfig.from_json({"preset": "ppg_rfstar", "battery": 5}).battery == 5


@pytest.mark.parametrize("action, value, check", [
    ("drop", None, lambda port, core: port.sent() == b"" and not port.later),
    ("delay", 4.0, lambda port, core: port.sent() == b"" and port.later[0][0] == 4.0),
    ("duplicate", None, lambda port, core: len(port.later) == 1 and port.sent() == bytes.fromhex("AA04830000575E68")),
    ("corrupt", None, lambda port, core: port.sent()[:-1] == bytes.fromhex("AA04830000575E")
     and port.sent()[-1] != 0x68),
    ("wrong_seq", None, lambda port, core: port.sent()[3] == 1),
    ("status", 5, lambda port, core: port.sent()[4] == 5),
    ("disconnect_on", None, lambda port, core: port.dropped == [0x13] and port.sent() == b""),
])
def test_command_faults_fire_on_their_op_and_are_logged(action, value, check):
    fault = {"action": action, "op": "GET_BATTERY", "nth": 1, "value": value}
    core = SimSensorCore(PRESETS["ppg_rfstar"].with_settings(faults=[fault]))
    port = FakePort(247)
    core.on_connect(port)
    core.on_write(bytes((0x02, 7)))  # another op: untouched
    assert port.cmd.pop(0)[:4] == bytes((0xAA, 7, 0x82, 7))
    core.on_write(bytes((0x03, 0)))
    assert check(port, core)
    assert [e["action"] for e in core.events_of("fault")] == [action]
    port.cmd.clear()
    port.later.clear()
    core.on_write(bytes((0x03, 1)))  # the nth only
    assert port.sent()[:4] == bytes((0xAA, 4, 0x83, 1))


def test_att_error_fault_fails_the_write():
    core = SimSensorCore(PRESETS["ppg_rfstar"].with_settings(faults=[{"action": "att_error", "count": 1}]))
    core.on_connect(FakePort(247))
    with pytest.raises(AttWriteError):
        core.on_write(bytes((0x03, 0)))
    core.on_write(bytes((0x03, 1)))


def test_function_switch_selects_emg_and_gestures():
    core, _ = sensor_of("emg8_new_concat_tav")
    core.on_write(bytes((0x04, 0)) + (0x0002 | 0x0004).to_bytes(4, "little"))
    assert core.subscribed_slots() == [5, 13]
    core.on_write(bytes((0x05, 1, 0x02)))
    assert core.subscribed_slots() == [5]
