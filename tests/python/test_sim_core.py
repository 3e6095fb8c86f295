"""The simulated sensor's core without BLE: the shared golden vectors, its config checks,
its command faults, and its streams on a clock of the test's (what each subscription bit
sends and how often, indexes across a stop and a start, configuration writes, bounds)."""

from __future__ import annotations

import bisect
import itertools
import pathlib
import re
import struct

import pytest
from central_link import RESPONSE_FRAMES, FrameReader, frames, response_payloads
from central_link import packages_of as packages_in

from sim import PRESETS, AttWriteError, SimSensorConfig, SimSensorCore, decode, records_of
from sim.core import BACKLOG, SLICE, SLICES_PER_PUMP, TRUTH_SAMPLES_KEPT
from sim.protocol import Op, Status, response_frame

VECTORS = pathlib.Path(__file__).parents[1] / "support" / "device_protocol_vectors.txt"
PROTOCOL = pathlib.Path(__file__).parents[2] / "docs" / "device-protocol.md"


class Clock:
    def __init__(self) -> None:
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


class FakePort:
    """A link without timing: answers leave at once, `take` drains what the sensor sends."""

    def __init__(self, core: SimSensorCore, mtu: int) -> None:
        self.core = core
        self.att_mtu = mtu
        self.cmd: list[bytes] = []
        self.data: list[bytes] = []
        self.later: list = []
        self.dropped: list[int] = []
        self.lost = 0

    def answer_time(self, heard: float) -> float:
        return heard

    def wake(self) -> None:
        pass

    def drop_link(self, reason: int) -> None:
        self.dropped.append(reason)

    def lose(self) -> None:
        self.lost += 1

    def call_later(self, delay: float, fn) -> None:
        self.later.append((delay, fn))

    def take(self) -> None:
        now = self.core.clock()
        self.core.pump(now)
        while (item := self.core.next_notification(now, self.att_mtu - 3)) is not None:
            (self.cmd if item[0] == "cmd" else self.data).append(item[1])

    def sent(self) -> bytes:
        return b"".join(self.cmd) + b"".join(self.data)


def sensor_of(spec: str) -> tuple[SimSensorCore, FakePort]:
    """A connected core from "preset[,setting=value...]"; status=N answers every op with N,
    subscription=N subscribes first."""
    name, *settings = spec.split(",")
    changes: dict = {}
    subscription = None
    for setting in settings:
        key, value = setting.split("=")
        if key == "status":
            changes["faults"] = [{"action": "status", "value": int(value)}]
        elif key == "subscription":
            subscription = int(value)
        elif value in ("true", "false"):
            changes[key] = value == "true"
        else:
            changes[key] = int(value)
    core = SimSensorCore(PRESETS[name].with_settings(**changes))
    port = FakePort(core, core.config.mtu)
    core.on_connect(port)
    if subscription is not None:
        command(core, port, 0x04, struct.pack("<I", subscription))
        port.cmd.clear()
    return core, port


SEQ = itertools.count()


def command(core: SimSensorCore, port: FakePort, op: int, args: bytes = b"") -> int:
    """Sends one request and returns its status."""
    seq = next(SEQ) & 0xFF
    core.on_write(bytes((op, seq)) + args)
    port.take()
    return next(p[2] for p in reversed(response_payloads(port.sent())) if p[:2] == bytes((op | 0x80, seq)))


def vectors() -> list[tuple[str, str, bytes, bytes]]:
    """(name, preset or "-", request, response frame) of every golden vector."""
    rows = []
    for line in VECTORS.read_text().splitlines():
        if line and not line.startswith("#"):
            name, preset, request, response = (field.strip() for field in line.split("|"))
            rows.append((name, preset, bytes.fromhex(request), bytes.fromhex(response)))
    return rows


@pytest.mark.parametrize("preset, request_bytes, response_frame",
                         [pytest.param(*row[1:], id=row[0]) for row in vectors() if row[1] != "-"])
def test_answers_the_golden_vectors(preset, request_bytes, response_frame):
    core, port = sensor_of(preset)
    core.on_write(request_bytes)
    port.take()
    # A universal sensor answers in its data stream, ahead of the data a subscription starts.
    sent = b"".join(port.data) if core.config.universal else b"".join(port.cmd)
    assert sent[: len(response_frame)] == response_frame
    assert core.config.universal or not port.data


# An op is one row of sim/protocol.py's Op; the sensor's answer to it is its handler's, checked by the golden
# vectors that the SDK's codec tests share. A new op without either fails here, named.
def test_every_op_has_its_handler_and_an_answered_vector():
    core, _ = sensor_of("eeg8_universal_tav")
    missing = []
    for op in Op:
        try:
            core.handler(op)
        except NotImplementedError as error:
            missing.append(str(error))
        answered = [name for name, preset, request, response in vectors()
                    if preset != "-" and request[0] == op and response[4] == Status.OK]
        if not answered:
            missing.append(f"{op.name} (0x{op:02X}) has no golden vector of a sensor that answers it OK "
                           f"in {VECTORS.name}")
    assert not missing, "; ".join(missing)


def test_every_vector_is_of_an_op_but_the_unknown_one():
    strays = [f"{name}: 0x{request[0]:02X}" for name, _, request, _ in vectors()
              if (request[0] in Op._value2member_map_) == (name == "unknown_op")]
    assert not strays, f"vectors whose op is unknown, or an unknown_op vector of a known op: {strays}"


# The sensor is written from the protocol's page: its ops are the rows of the command table there, each with its code,
# name and request length.
def test_the_ops_are_the_rows_of_the_documented_command_table():
    rows = re.findall(r"^\| 0x([0-9A-F]{2}) \| (\w+) \|[^|\n]*\| (\d+) \|", PROTOCOL.read_text(), re.MULTILINE)
    assert sorted((int(code, 16), name, int(length)) for code, name, length in rows) == \
        sorted((op.value, op.name, op.request_length) for op in Op)


def test_responses_are_cut_to_the_mtu():
    core, port = sensor_of("imu_qat6_rfstar,mtu=23")
    core.on_write(bytes((0x0B, 1)))
    port.take()
    assert [len(n) for n in port.cmd] == [20, 8]
    assert port.sent()[:4] == bytes((0xAA, 24, 0x8B, 1))


def test_a_short_write_gets_no_answer():
    core, port = sensor_of("eeg8_universal_tav")
    core.on_write(b"\x03")
    port.take()
    assert port.sent() == b""


@pytest.mark.parametrize("change, text", [
    ({"adv_name": "ElevenChars"}, "longer than 10 bytes"),
    ({"adv_name": "Sönsör⁂"}, "longer than 10 bytes"),  # 7 characters, 11 bytes
    ({"device_name": "VRAN-X"}, "disagrees with EMG generation"),
    ({"chip": "OTHER"}, "unknown chip"),
    ({"kinds": {"XYZ": {}}}, "unknown kind"),
    ({"mac": "0A:1B"}, "bad mac"),
    ({"phy": "coded"}, "unknown phy"),
    ({"data_length": 300}, "data_length 300 outside 27..251"),
    ({"speed": 0}, "speed 0 is not a positive number"),
    ({"events_kept": 0}, "events_kept 0 outside 1..1000000"),
])
def test_inconsistent_configs_are_refused(change, text):
    with pytest.raises(ValueError, match=text):
        PRESETS["eeg8_universal_tav"].with_settings(**change)


@pytest.mark.parametrize("data, text", [
    ({"preset": "ppg_rfstar", "packages": 5}, r"unknown settings \['packages'\]"),
    ({"preset": "nothing"}, "unknown preset 'nothing'"),
])
def test_bad_json_configs_are_refused(data, text):
    with pytest.raises(ValueError, match=text):
        SimSensorConfig.from_json(data)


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
    port = FakePort(core, 247)
    core.on_connect(port)
    core.on_write(bytes((0x02, 7)))  # another op: untouched
    port.take()
    assert port.cmd.pop(0)[:4] == bytes((0xAA, 7, 0x82, 7))
    core.on_write(bytes((0x03, 0)))
    port.take()
    assert check(port, core)
    assert [e["action"] for e in core.events_of("fault")] == [action]
    port.cmd.clear()
    port.later.clear()
    core.on_write(bytes((0x03, 1)))  # the nth only
    port.take()
    assert port.sent()[:4] == bytes((0xAA, 4, 0x83, 1))


def test_a_late_answer_leaves_ahead_of_the_next_requests_own():
    faults = [{"action": "late", "op": "GET_BATTERY", "count": 1}, {"action": "drop", "op": "GET_BATTERY", "count": 1}]
    core = SimSensorCore(PRESETS["ppg_rfstar"].with_settings(faults=faults))
    port = FakePort(core, 247)
    core.on_connect(port)
    core.on_write(bytes((0x03, 0)))
    port.take()
    assert port.sent() == b"" and not port.later  # held back, not timed
    # Every rule counts every battery read: the drop fires on the second, which the late answer goes ahead of.
    for seq, answers in ((1, [0]), (2, [2])):
        port.cmd.clear()
        core.on_write(bytes((0x03, seq)))
        port.take()
        assert [piece[3] for piece in port.cmd] == answers
    assert [e["action"] for e in core.events_of("fault")] == ["late", "drop"]


def test_att_error_fault_fails_the_write():
    core = SimSensorCore(PRESETS["ppg_rfstar"].with_settings(faults=[{"action": "att_error", "count": 1}]))
    core.on_connect(FakePort(core, 247))
    with pytest.raises(AttWriteError, match=r"ATT error 0x0E \(UNLIKELY_ERROR\)"):
        core.on_write(bytes((0x03, 0)))
    core.on_write(bytes((0x03, 1)))


def test_function_switch_selects_emg_and_gestures():
    core, port = sensor_of("emg8_new_concat_tav")
    command(core, port, 0x04, struct.pack("<I", 0x0002 | 0x0004))
    assert core.subscribed_slots() == [5, 13]
    command(core, port, 0x05, b"\x02")
    assert core.subscribed_slots() == [5]


# ---------------------------------------------------------------- streams

def packages_of(core: SimSensorCore, notifications: list[bytes]) -> list[bytes]:
    """The data packages in what a sensor sent, in order."""
    return packages_in(core.config.stream, notifications)


def index_of(core: SimSensorCore, package: bytes) -> tuple[int, int]:
    """A package's index and the index's range (old-generation EMG sensors count in one byte)."""
    if core.config.shape == "old_emg":
        return package[1], 256
    return int.from_bytes(package[1:3], "little"), 65536


def streaming(preset: str, subscription: int, **changes) -> tuple[SimSensorCore, FakePort, Clock]:
    """A connected sensor on the test's clock, sending what `subscription` says."""
    clock = Clock()
    core = SimSensorCore(PRESETS[preset].with_settings(**changes), clock=clock)
    port = FakePort(core, core.config.mtu)
    core.on_connect(port)
    command(core, port, 0x04, struct.pack("<I", subscription))
    if not core.config.universal:
        command(core, port, 0x0D, b"\x01")
    return core, port, clock


def run_for(port: FakePort, clock: Clock, seconds: float, step: float = 0.05) -> None:
    for _ in range(round(seconds / step)):
        clock.now += step
        port.take()


def stop(core: SimSensorCore, port: FakePort) -> None:
    if core.config.universal:
        command(core, port, 0x04, b"\x00\x00\x00\x00")
    else:
        command(core, port, 0x0D, b"\x00")


EEG, ECG, IMPEDANCE, EMG, GEST, BRTH, IMU = 0x08, 0x10, 0x20, 0x02, 0x04, 0x40, 0x80
EULER, QUAT, ACC, GYRO, PPG, MAGANG = 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000

# Each subscription bit of each preset: the data type it sends and its packages a second,
# from the preset's configuration (rate / samples per package; gestures one per 32 EMG
# samples, impedance 10 a second). A bit for a kind the sensor lacks sends nothing.
SENDS = [
    ("eeg8_universal_tav", EEG, 16, 500 / 10), ("eeg8_universal_tav", ECG, 17, 500 / 10),
    ("eeg8_universal_tav", IMPEDANCE, 18, 10),
    ("emg8_new_concat_tav", EMG, 8, 500 / 15), ("emg8_new_concat_tav", GEST, 7, 500 / 32),
    ("emg8_old_plain_tav", EMG, 8, 500 / 16), ("emg8_old_plain_tav", GEST, 7, 500 / 32),
    ("imu_qat6_rfstar", IMU, 19, 100 / 2),
    ("ppg_rfstar", PPG, 24, 50 / 5), ("ppg_rfstar", BRTH, 21, 25 / 5),
    ("ecg_brth_plain_rfstar", ECG, 17, 250 / 10), ("ecg_brth_plain_rfstar", BRTH, 21, 25 / 5),
    ("motion_plain_tav", EULER, 4, 40), ("motion_plain_tav", QUAT, 5, 40), ("motion_plain_tav", ACC, 1, 40),
    ("motion_plain_tav", GYRO, 2, 40), ("motion_plain_tav", MAGANG, 13, 40),
    ("imu_qat6_rfstar", ACC, None, 0), ("imu_qat6_rfstar", EULER, None, 0), ("eeg8_universal_tav", PPG, None, 0),
]


@pytest.mark.parametrize("preset, bit, data_type, rate", SENDS)
def test_each_subscription_bit_sends_its_type_at_its_rate(preset, bit, data_type, rate):
    core, port, clock = streaming(preset, bit)
    run_for(port, clock, 10.0)
    types = [package[0] & 0x7F for package in packages_of(core, port.data)]
    assert set(types) == ({data_type} if data_type else set())
    assert abs(len(types) - rate * 10.0) <= 1


@pytest.mark.parametrize("preset, subscription", [
    ("eeg8_universal_tav", EEG | ECG | IMPEDANCE),
    ("ppg_rfstar", PPG | BRTH),
    ("emg8_old_plain_tav", EMG | GEST),
])
def test_indexes_go_on_across_a_stop_and_a_start(preset, subscription):
    core, port, clock = streaming(preset, subscription)
    run_for(port, clock, 1.0)
    stop(core, port)
    run_for(port, clock, 0.5)  # what was made before the stop still leaves
    assert core.idle
    if core.config.universal:
        command(core, port, 0x04, struct.pack("<I", subscription))
    else:
        command(core, port, 0x0D, b"\x01")
    run_for(port, clock, 1.0)
    by_type: dict[int, list[tuple[int, int]]] = {}
    for package in packages_of(core, port.data):
        by_type.setdefault(package[0] & 0x7F, []).append(index_of(core, package))
    assert len(by_type) == bin(subscription).count("1")
    for indexes in by_type.values():
        steps = {(b - a) % span for (a, span), (b, _) in zip(indexes, indexes[1:])}
        assert steps == {1}
    assert len(core.take_truth()) == 2  # two streams, each decoded from its start


@pytest.mark.parametrize("preset, bit, data_type, rate", [
    ("eeg8_universal_tav", EEG, 16, 500 / 10),
    ("emg8_old_plain_tav", EMG, 8, 500 / 16),
])
def test_a_stop_makes_what_the_clock_reached_however_late_the_last_event(preset, bit, data_type, rate):
    core, port, clock = streaming(preset, bit)
    started = clock.now
    run_for(port, clock, 1.0)
    clock.now += 0.5  # the hub's loop was late: no event served since
    stopped = clock.now
    stop(core, port)
    run_for(port, clock, 0.5)  # what was made before the stop still leaves
    types = [package[0] & 0x7F for package in packages_of(core, port.data)]
    assert abs(types.count(data_type) - rate * (stopped - started)) <= 1


def test_a_long_stream_decodes_to_its_truth_with_faults_and_random_cuts():
    faults = {"small_losses": 2, "reorders": 1, "duplicates": 1, "bad_checks": 1, "junk": 3, "start_near_wrap": True}
    core, port, clock = streaming("eeg8_universal_tav", EEG | ECG, stream_faults=faults, chunking="random")
    run_for(port, clock, 5.0)
    stop(core, port)
    run_for(port, clock, 0.5)
    truth = core.take_truth()
    decoded = decode(truth[0]["spec"], port.data)
    assert len(decoded) > 100 and decoded == records_of(truth)
    assert sum(record[6] for record in decoded) > 0  # the losses show


def faulty_stream_with_responses() -> list[bytes]:
    core, port, clock = streaming("eeg8_universal_tav", EEG | ECG, stream_faults={"bad_checks": 1, "junk": 3},
                                  chunking="random")
    for _ in range(2):
        run_for(port, clock, 0.3)
        command(core, port, 0x02)  # its response in the data stream
    stop(core, port)
    run_for(port, clock, 0.2)
    return port.data


RESPONSE = response_frame(0x02, 7, 0, b"\x64")


@pytest.mark.parametrize("pieces", [
    pytest.param(faulty_stream_with_responses, id="a universal stream with junk, cut at random"),
    pytest.param(lambda: [RESPONSE[:1], RESPONSE[1:4], RESPONSE[4:]], id="a response in three pieces"),
    pytest.param(lambda: [b"\xaa\xf0\x01\x02", RESPONSE, bytes(100), bytes(200)],
                 id="a long frame's header that never completes, ahead of a response"),
])
def test_a_frame_reader_finds_at_every_step_what_a_reading_of_the_whole_stream_finds(pieces):
    reader = FrameReader(*RESPONSE_FRAMES)
    stream = b""
    for piece in pieces():
        reader.add(piece)
        stream += piece
        assert reader.frames() == frames(stream, *RESPONSE_FRAMES)
    assert response_payloads(stream)
    reader.clear()
    assert reader.frames() == []


@pytest.mark.parametrize("fs, mode, period, types, rates", [
    (50, 1, 1, {24}, {24: 10}),
    (100, 1, 1, {24}, {24: 20}),  # twice the rate
    (50, 0, 1, {23}, {23: 1}),
    (50, 0, 2, {23}, {23: 0.5}),
    (50, 2, 1, {23, 24}, {23: 1, 24: 10}),
])
def test_ppg_configuration_takes_effect(fs, mode, period, types, rates):
    core, port, clock = streaming("ppg_rfstar", PPG)
    config = struct.pack("<BHBQHBH", 4, fs, 24, 0x3, 5, mode, period)
    assert command(core, port, 0x09, config) == 0
    core.take_truth()
    port.data.clear()
    run_for(port, clock, 10.0)
    got = [package[0] & 0x7F for package in packages_of(core, port.data)]
    assert set(got) == types
    for data_type, rate in rates.items():
        assert abs(got.count(data_type) - rate * 10.0) <= 1
    assert decode(core.stream_spec(), port.data) == records_of(core.take_truth()[-1:])


@pytest.mark.parametrize("batch_len, status, size", [(1, 0, 3 + 24), (2, 0, 3 + 48), (5, 0, 3 + 120), (11, 2, None)])
def test_imu_batch_len_is_the_samples_of_a_package(batch_len, status, size):
    core, port, clock = streaming("imu_qat6_rfstar", IMU)
    assert command(core, port, 0x0C, struct.pack("<BHH", 6, 100, batch_len)) == status
    core.on_write(bytes((0x0B, 9)))
    port.take()
    echoed = response_payloads(b"".join(port.cmd))[-1]
    assert struct.unpack_from("<BHH", echoed, 3) == (6, 100, batch_len if status == 0 else 2)
    port.data.clear()
    run_for(port, clock, 1.0)
    sizes = {len(package) for package in packages_of(core, port.data)}
    assert sizes == {size if status == 0 else 3 + 48}


def test_emg_configuration_writes_change_no_layout():
    core, port, clock = streaming("emg8_new_concat_tav", EMG)
    assert command(core, port, 0x09, struct.pack("<BHBQHBH", 0, 1000, 0, 0xFF, 30, 0, 0)) == 0
    run_for(port, clock, 1.0)
    assert {len(package) for package in packages_of(core, port.data)} == {3 + 8 * 15 * 2}


@pytest.mark.parametrize("subscription, status", [(BRTH, 0), (PPG | BRTH, 6)])
def test_a_plain_stream_is_refused_only_for_subscribed_kinds_over_the_mtu(subscription, status):
    core, port = sensor_of("ppg_rfstar,mtu=23")  # a PPG package is 33 bytes, breathing 13
    command(core, port, 0x04, struct.pack("<I", subscription))
    assert command(core, port, 0x0D, b"\x01") == status


def test_a_stream_nobody_reads_stays_within_its_bounds():
    core, port, clock = streaming("eeg8_universal_tav", EEG | ECG | IMPEDANCE)
    made = []
    for _ in range(3):
        clock.now += 3600.0  # an hour on: the sensor never makes more than it may hold
        before = core._data_bytes
        core.pump(clock.now)
        made.append(core._data_bytes - before)
    assert core._data_bytes <= BACKLOG + SLICE * 300
    assert max(made) <= SLICE * SLICES_PER_PUMP * 300  # a pump does bounded work (packages of at most 300 bytes)

    def an_hour_of_data_taken() -> None:
        port.take()
        clock.now += 3600.0

    # The truth nobody takes is bounded too: made until it passes its bound, then as long again.
    rounds = 0
    while not core.truth_dropped and rounds < 2000:
        an_hour_of_data_taken()
        rounds += 1
    for _ in range(rounds):
        an_hour_of_data_taken()
    held = sum(len(channel) for segment in core.take_truth() for record in segment["records"] for channel in record[7])
    assert held <= TRUTH_SAMPLES_KEPT and core.truth_dropped > 0


def test_a_buffering_stall_holds_data_but_not_responses():
    core, port, clock = streaming("eeg8_universal_tav", EEG)
    run_for(port, clock, 0.2)
    core.stall(0.2, "buffer")
    before = len(port.data)
    clock.now += 0.1
    core.on_write(bytes((0x03, 9)))
    port.take()
    assert port.data[before:] == [response_frame(0x03, 9, 0, bytes((core.config.battery,)))]
    del port.data[before:]
    run_for(port, clock, 1.0)
    stop(core, port)
    run_for(port, clock, 0.5)
    assert decode(core.stream_spec(), port.data) == records_of(core.take_truth())
    assert [(e["action"], e["mode"]) for e in core.events_of("fault")] == [("stall", "buffer")]


def test_a_dropping_stall_loses_what_is_made_meanwhile():
    core, port, clock = streaming("eeg8_universal_tav", EEG)
    run_for(port, clock, 0.2)
    before = len(port.data)
    core.stall(0.2, "drop")
    run_for(port, clock, 0.1)
    assert len(port.data) == before
    run_for(port, clock, 1.0)
    stop(core, port)
    run_for(port, clock, 0.5)
    records = decode(core.stream_spec(), port.data)
    assert core.events_of("stall_dropped")
    assert sum(r[6] for r in records) > 0  # lost package counts
    assert sum(r[6] for r in records_of(core.take_truth())) == 0


@pytest.mark.parametrize("fault, error", [
    ({"action": "stall", "seconds": 1, "mode": "hold"}, "unknown stall mode"),
    ({"action": "link_loss", "reason": 0x16}, "is not 0x08 or 0x13"),
    ({"action": "link_loss", "reason": 0x13, "mode": "supervision"}, "a supervision loss ends with 0x08"),
    ({"action": "link_loss", "mode": "slow"}, "unknown link loss mode"),
    ({"action": "unplug"}, "unknown link fault"),
])
def test_bad_link_faults_are_refused(fault, error):
    core, _ = sensor_of("eeg8_universal_tav")
    with pytest.raises(ValueError, match=error):
        core.link_fault(**fault)


def test_configured_link_faults_fire_at_their_time_after_connecting():
    faults = [{"layer": "link", "action": "link_loss", "reason": 0x13, "at": 0.5},
              {"layer": "link", "action": "link_loss", "mode": "supervision", "at": 0.7},
              {"layer": "link", "action": "advertising_off", "seconds": 2.0, "at": 0.0}]
    core = SimSensorCore(PRESETS["ppg_rfstar"].with_settings(faults=faults))
    port = FakePort(core, 247)
    core.on_connect(port)
    assert [delay for delay, _ in port.later] == [0.5, 0.7, 0.0]
    for _, fire in port.later:
        fire()
    assert port.dropped == [0x13] and port.lost == 1
    core.on_disconnect(0x13)
    assert not core.advertising  # still within its 2 s off


def test_a_link_fault_on_the_hello_read_fires_at_the_read_it_names():
    fault = {"layer": "link", "action": "link_loss", "reason": 0x13, "on": "hello_read", "nth": 2}
    with pytest.raises(ValueError, match="unknown link fault trigger 'write'"):
        SimSensorCore(PRESETS["ppg_rfstar"].with_settings(faults=[{**fault, "on": "write"}]))
    core = SimSensorCore(PRESETS["ppg_rfstar"].with_settings(faults=[fault]))
    port = FakePort(core, 247)
    core.on_connect(port)
    assert port.later == []  # not timed
    dropped = []
    for _ in range(3):
        assert core.read_hello() == core.hello()  # answered all the same
        dropped.append(list(port.dropped))
    assert dropped == [[], [0x13], [0x13]]


def test_random_chunking_splits_and_merges_frames():
    core, port, clock = streaming("eeg8_universal_tav", EEG, chunking="random")
    run_for(port, clock, 1.0)
    sizes = {len(n) for n in port.data}
    assert len(sizes) > 10 and max(sizes) <= core.config.mtu - 3


# ---------------------------------------------------------------- the send log

def completions(kind: str, notifications: list[bytes]) -> list[tuple[int, int]]:
    """(package type, position of the notification that carries its last byte) of each data
    package of a clean stream, in order."""
    if kind == "plain":
        return [(notification[0] & 0x7F, at) for at, notification in enumerate(notifications)]
    check = 2 if kind == "universal" else 1
    stream = b"".join(notifications)
    ends = list(itertools.accumulate(map(len, notifications)))
    out, at = [], 0
    while at < len(stream):
        end = at + 2 + stream[at + 1] + check
        if stream[at] == 0x55:  # not an answer
            out.append((stream[at + 2] & 0x7F, bisect.bisect_left(ends, end)))
        at = end
    return out


@pytest.mark.parametrize("preset, subscription, types", [
    ("eeg8_universal_tav", EEG | ECG, {16, 17}),  # frames across notifications, the answer among them
    ("imu_qat6_rfstar", IMU, {19}),  # a frame over several notifications
    ("ppg_rfstar", PPG | BRTH, {21, 24}),  # a package a notification
])
def test_the_send_log_times_each_data_notification_and_the_packages_it_completes(preset, subscription, types):
    clock = Clock()
    core = SimSensorCore(PRESETS[preset], clock=clock)
    port = FakePort(core, core.config.mtu)
    core.on_connect(port)
    assert core.take_send_log() is None  # off unless asked for
    core.start_send_log()
    times: list[float] = []  # when each data notification left

    def note() -> None:
        times.extend([clock.now] * (len(port.data) - len(times)))

    command(core, port, 0x04, struct.pack("<I", subscription))
    note()
    if not core.config.universal:
        command(core, port, 0x0D, b"\x01")
    for _ in range(40):
        clock.now += 0.05
        port.take()
        note()
    log = core.take_send_log()
    assert log["notifications"] == list(enumerate(times))
    expected, ordinals = [], {}
    for package_type, position in completions(core.config.stream, port.data):
        ordinals[package_type] = ordinals.get(package_type, -1) + 1
        expected.append((package_type, ordinals[package_type], times[position]))
    assert log["packages"] == expected and set(ordinals) == types
    assert (log["dropped"], log["more"]) == (0, False)


def test_the_send_log_is_bounded_taken_in_parts_and_counts_from_its_start_again():
    core, port, clock = streaming("eeg8_universal_tav", EEG)
    core.start_send_log(kept=5)
    before = len(port.data)
    run_for(port, clock, 1.0)
    first, rest = core.take_send_log(2), core.take_send_log()
    assert first["more"] and not rest["more"]
    notifications = first["notifications"] + rest["notifications"]
    packages = first["packages"] + rest["packages"]
    sent = len(port.data) - before
    completed = len(completions("universal", port.data[before:]))
    assert sent > 5 and completed > 40
    assert [n for n, _ in notifications] == list(range(sent - 5, sent))
    assert [n for _, n, _ in packages] == list(range(completed - 5, completed))
    assert rest["dropped"] == sent - 5 + completed - 5
    core.start_send_log()
    run_for(port, clock, 0.2)
    log = core.take_send_log()
    assert (log["notifications"][0][0], log["packages"][0][1], log["dropped"]) == (0, 0, 0)
    core.stop_send_log()
    assert core.take_send_log() is None
