"""The simulated sensor's core without BLE: the shared golden vectors, its config checks
and its command faults."""

from __future__ import annotations

import pathlib

import _sensor_sim_stream as streams
import pytest

from sim import PRESETS, AttWriteError, SimSensorConfig, SimSensorCore
from sim.protocol import response_frame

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


class Clock:
    def __init__(self) -> None:
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


def streaming_sensor(preset: str, **changes) -> tuple[SimSensorCore, FakePort, Clock]:
    """A connected universal sensor streaming its EEG at twice real time on a clock of the test's."""
    clock = Clock()
    core = SimSensorCore(PRESETS[preset].with_settings(packages=40, speed=2.0, **changes), clock=clock)
    port = FakePort(core.config.mtu)
    core.on_connect(port)
    core.on_write(bytes((0x04, 0)) + (0x08).to_bytes(4, "little"))
    core.pump()
    return core, port, clock


def decoded(core: SimSensorCore, notifications: list[bytes]) -> list:
    config = core.config
    return streams.decode(config.shape, config.stream, config.mac, core.stream_slots(), notifications)


def test_a_buffering_stall_holds_data_but_not_responses():
    core, port, clock = streaming_sensor("eeg8_universal_tav")
    core.stall(0.2, "buffer")
    before = len(port.data)
    clock.now += 0.1
    core.on_write(bytes((0x03, 9)))
    core.pump()
    assert port.data[before:] == [response_frame(0x03, 9, 0, bytes((core.config.battery,)))]
    del port.data[before:]
    clock.now += 1.0
    core.pump()
    assert decoded(core, port.data) == core.truth()
    assert [(e["action"], e["mode"]) for e in core.events_of("fault")] == [("stall", "buffer")]


def test_a_dropping_stall_loses_what_fell_due():
    core, port, clock = streaming_sensor("eeg8_universal_tav")
    clock.now += 0.05
    core.pump()
    before = len(port.data)
    core.stall(0.1, "drop")
    clock.now += 0.05
    core.pump()
    assert len(port.data) == before
    clock.now += 1.0
    core.pump()
    records = decoded(core, port.data)
    assert core.events_of("stall_dropped")[0]["pieces"] > 0
    assert sum(r[6] for r in records) > 0  # lost package counts
    assert sum(r[6] for r in core.truth()) == 0


@pytest.mark.parametrize("fault, error", [
    ({"action": "stall", "seconds": 1, "mode": "hold"}, "unknown stall mode"),
    ({"action": "link_loss", "reason": 0x16}, "is not 0x08 or 0x13"),
    ({"action": "unplug"}, "unknown link fault"),
])
def test_bad_link_faults_are_refused(fault, error):
    core, _, _ = streaming_sensor("eeg8_universal_tav")
    with pytest.raises(ValueError, match=error):
        core.link_fault(**fault)


def test_configured_link_faults_fire_at_their_time_after_connecting():
    faults = [{"layer": "link", "action": "link_loss", "reason": 0x13, "at": 0.5},
              {"layer": "link", "action": "advertising_off", "seconds": 2.0, "at": 0.0}]
    core = SimSensorCore(PRESETS["ppg_rfstar"].with_settings(faults=faults))
    port = FakePort(247)
    core.on_connect(port)
    assert [delay for delay, _ in port.later] == [0.5, 0.0]
    for _, fire in port.later:
        fire()
    assert port.dropped == [0x13]
    core.on_disconnect(0x13)
    assert not core.advertising  # still within its 2 s off


def test_random_chunking_splits_and_merges_frames():
    core, port, clock = streaming_sensor("eeg8_universal_tav", chunking="random")
    clock.now += 1.0
    core.pump()
    sizes = {len(n) for n in port.data}
    assert len(sizes) > 10 and max(sizes) <= core.config.mtu - 3
    assert decoded(core, port.data) == core.truth()
