"""Recordings through the controller: inspection of .bin files, replay through the worker (the profile it uses,
the answer it gives, the stream it opens on the profile until the records its answer overtook have arrived), pause,
resume and stop answers, and cleanup that leaves everything but closed recordings alone. The worker is scripted,
so that every answer, and its absence, is the test's to choose."""

from __future__ import annotations

import math
import os
import time

import pytest
from bin_recording import HEADER_PAYLOAD, record
from controller_rig import WAIT, Sent, controller, controller_log, log_folder, scripted  # noqa: F401 (fixtures)
from profile_rig import InThread, Recorder, overflow_the_backlog, reply
from proxy_rig import NEVER, log, script, wait_until  # noqa: F401 (fixture)
from waiting import TIME_SCALE
from worker_harness import make_record

from sensor import quillet, tarnik
from sensor.brisel import BLEDevice
from sensor.ombrel import Ombrel
from sensor.pravenor import Pravenor

MAC = "0A:1B:2C:3D:4E:81"
OTHER = "0A:1B:2C:3D:4E:82"
CONFIG, DATA, HEADER = quillet.BIN_RECORD_CONFIG, quillet.BIN_RECORD_DATA, quillet.BIN_RECORD_HEADER
OK = dict(success=True, result=True)


def config_payload(mac: str = MAC, name: str = "SIMREC") -> bytes:
    return quillet.encode_bin_config({"device_mac": mac, "device_name": name, "chip_type": 1})


def header(first: int, last: int) -> bytes:
    return record(HEADER, 0, HEADER_PAYLOAD.pack(first, last))


def data(*stamps: int) -> bytes:
    return b"".join(record(DATA, ts, b"\x01\x02") for ts in stamps)


def write(path, *parts: bytes) -> str:
    path.write_bytes(b"".join(parts))
    return str(path)


GOOD = record(CONFIG, 0, config_payload())
UNDECODABLE = record(CONFIG, 0, b"\x00" * 1024)
INFO = [
    pytest.param([header(1000, 9000), GOOD, data(1000, 50000)], 8.0, id="closed header"),
    pytest.param([header(0, 0), GOOD, data(2000, 5000, 8000)], 6.0, id="placeholder header, data decides"),
    pytest.param([header(0, 0), GOOD], 0.0, id="placeholder header, no data"),
    pytest.param([header(9000, 1000), GOOD, data(4000, 7000)], 3.0, id="header backwards, data decides"),
    pytest.param([header(1000, 3000), UNDECODABLE, GOOD], 2.0, id="the first config does not decode"),
    pytest.param([header(0, 0), GOOD, data(1000, 2000), record(DATA, 3000, b"\x01" * 8)[:-3]], 1.0,
                 id="cut after the config"),
    pytest.param([header(1000, 3000), UNDECODABLE, data(1000)], None, id="no config that decodes"),
    pytest.param([], None, id="empty file"),
]


@pytest.mark.parametrize(("parts", "duration"), INFO)
def test_bin_file_info(controller, tmp_path, parts, duration):
    made = controller()
    info = made.getBinFileInfo(write(tmp_path / "x_20260101_000000.bin", *parts))
    if duration is None:
        assert info is None
        return
    assert info["replay_duration"] == duration and isinstance(info["replay_duration"], float)
    assert (info["device_mac"], info["device_name"]) == (MAC, "SIMREC")
    assert info is not made.getBinFileInfo(str(tmp_path / "x_20260101_000000.bin"))  # each call a fresh map


def test_paths_that_name_no_recording(controller, tmp_path):
    made = controller()
    for path in ("", str(tmp_path), str(tmp_path / "missing.bin")):
        assert made.getBinFileInfo(path) is None
    for bad in (None, b"x.bin", 7):
        with pytest.raises(TypeError):
            made.getBinFileInfo(bad)


def replying(made: Pravenor, sent: Sent, index: int = 0, **fields) -> dict:
    """Answers the `index`th "replay_bin" command once the worker has read it."""
    command = sent.wait_for("replay_bin", index + 1)[index]
    reply(made._dorvalt, command, **fields)
    return command


def test_a_missing_file_is_refused_before_the_worker_starts(controller, log, tmp_path):
    made = controller()
    for path in ("", str(tmp_path)):
        assert made.replayBinFile(path) is None
        log.wait_for("replayBinFile: file not found: " + path)
    assert not made._dorvalt_started


def test_a_recording_without_config_or_mac_starts_the_worker_and_gives_none(controller, log, tmp_path):
    made = controller()
    no_config = write(tmp_path / "a.bin", header(1000, 2000), data(1000, 2000))
    assert made.replayBinFile(no_config) is None
    log.wait_for("replayBinFile: no config record in " + no_config)
    assert made._dorvalt_started
    no_mac = write(tmp_path / "b.bin", record(CONFIG, 0, config_payload(mac="")))
    assert made.replayBinFile(no_mac) is None
    log.wait_for("replayBinFile: config record missing device_mac")


@pytest.mark.parametrize("recorded", [MAC, MAC.lower()], ids=["MAC as scanned", "MAC in lower case"])
def test_a_replay_registers_a_profile_of_the_recording_and_returns_it(controller, controller_log, tmp_path,
                                                                   monkeypatch, recorded):
    made, sent = scripted(controller)
    # As another writer may have written it: the SDK's own writes the upper-case form.
    config = config_payload().replace(MAC.encode(), recorded.encode())
    path = write(tmp_path / "rec.bin", header(1000, 9000), record(CONFIG, 0, config), data(1000, 9000))
    monkeypatch.chdir(tmp_path)  # the command carries the absolute path
    pending = InThread(lambda: made.replayBinFile("rec.bin", realtime=0))
    command = replying(made, sent, result="OK: replayed 2 packets (skipped 0)", success=True)
    profile = pending.result()
    assert command["path"] == path and command["realtime"] is False and command["device_mac"] == MAC
    assert made.getSensor(MAC) is profile and list(made._ombrels) == [MAC]
    assert (profile.BLEDevice.Name, profile.BLEDevice.Address, profile.BLEDevice.RSSI) == ("SIMREC", MAC, 0)
    controller_log.wait_for("replayBinFile called: rec.bin realtime=False")
    controller_log.wait_for("replayBinFile finished: OK: replayed 2 packets (skipped 0)")
    # Found again for the next replay, not replaced.
    pending = InThread(lambda: made.replayBinFile(path))
    replying(made, sent, 1, **OK)
    assert pending.result() is profile and not profile.isDataTransfering


@pytest.mark.parametrize(("fields", "line"), [
    (dict(success=False, result="Error: device is streaming, stop data notification before replay"),
     "replayBinFile failed: Error: device is streaming, stop data notification before replay"),
    (dict(result="OK"), "replayBinFile failed: OK"),  # no "success": a failure
])
def test_a_failed_replay_gives_none(controller, log, tmp_path, fields, line):
    made, sent = scripted(controller)
    path = write(tmp_path / "rec.bin", GOOD)
    pending = InThread(lambda: made.replayBinFile(path))
    replying(made, sent, **fields)
    assert pending.result() is None
    log.wait_for(line)


@pytest.mark.parametrize(("timeout", "printed"), [(0.25, "0.25"), (0, "0.0")])
def test_no_answer_within_the_timeout_warns_and_returns_the_profile(controller, log, tmp_path, timeout, printed):
    made, sent = scripted(controller)
    path = write(tmp_path / "rec.bin", GOOD)
    profile = made.replayBinFile(path, timeout=timeout)
    assert profile is made.getSensor(MAC) and not profile.isDataTransfering
    log.wait_for(f"replayBinFile: no result within timeout={printed}s, replay may still be running")
    sent.wait_for("replay_bin", 1)  # sent all the same


def test_a_worker_that_cannot_answer_is_a_failure_not_a_timeout(controller, log, tmp_path):
    made, sent = scripted(controller)
    path = write(tmp_path / "rec.bin", GOOD)
    made._dorvalt.stop()  # every wait of the proxy ends at once with no answer
    assert made.replayBinFile(path, timeout=WAIT) is None
    log.wait_for("replayBinFile failed: the BLE worker gave no answer")


@pytest.mark.parametrize(("arguments", "error"), [
    (dict(file_path=None), TypeError),
    (dict(file_path="x.bin", timeout="5"), TypeError),
    # A wait cut short at once, or longer than the controller's longest (a week).
    *[(dict(file_path="x.bin", timeout=timeout), ValueError) for timeout in (math.nan, -1, 604_801, math.inf)],
    (dict(file_path="x.bin", sensor="0A:1B:2C:3D:4E:5F"), TypeError),
    (dict(file_path="x.bin", speed=2), TypeError),
])
def test_replay_arguments(controller, arguments, error):
    made = controller()
    with pytest.raises(error):
        made.replayBinFile(**arguments)
    assert not made._dorvalt_started


@pytest.mark.parametrize("control", ["pauseBinReplay", "resumeBinReplay", "stopBinReplay"])
@pytest.mark.parametrize(("sensor", "got"), [("x", "str"), (5, "int"),
                                             (BLEDevice("S", "0A:1B:2C:3D:4E:5F", 0), "sensor.brisel.BLEDevice")],
                         ids=["str", "int", "BLEDevice"])
def test_a_replay_control_takes_a_profile_or_none(controller, control, sensor, got):
    made = controller()
    with pytest.raises(TypeError) as raised:
        getattr(made, control)(sensor)
    assert str(raised.value) == f"Argument 'sensor' has incorrect type (expected Ombrel or None, got {got})"
    assert getattr(made, control)(None) == "Error: no sensor"


def ready_and_inited(made: Pravenor, sent: Sent, profile: Ombrel) -> None:
    pending = InThread(profile.connect)
    reply(made._dorvalt, sent.wait_for("connect", 1)[0], states=("Connected", "Ready"), chip_type=1, **OK)
    assert pending.result() is True
    pending = InThread(lambda: profile.init(16, 0))
    reply(made._dorvalt, sent.wait_for("init", 1)[0], device_info=None, **OK)
    assert pending.result() is True


def test_a_given_profile_without_a_proxy_replays_through_the_controller(controller, log, tmp_path):
    made, sent = scripted(controller)
    path = write(tmp_path / "rec.bin", GOOD)
    mine = Ombrel(device=BLEDevice("MINE", OTHER, 0))  # made without any proxy
    seen = Recorder()
    mine.onDataCallback = seen
    pending = InThread(lambda: made.replayBinFile(path, sensor=mine))
    command = sent.wait_for("replay_bin", 1)[0]
    assert command["device_mac"] == OTHER  # the given profile's MAC, whatever the recording says
    assert made.getSensor(OTHER) is mine  # registered: the replay's records reach it
    script(made._dorvalt, records={"count": 5, "device_mac": OTHER, "stream": command["stream"]})
    seen.wait_for(5)
    reply(made._dorvalt, command, **OK)
    assert pending.result() is mine

    # A MAC that another profile holds: the records go there, and the log says so.
    stranger = Ombrel(device=BLEDevice("STRANGER", OTHER, 0))
    pending = InThread(lambda: made.replayBinFile(path, sensor=stranger))
    replying(made, sent, 1, **OK)
    assert pending.result() is stranger and made.getSensor(OTHER) is mine
    log.wait_for(f"replayBinFile: another profile is registered under {OTHER}")


def test_a_start_during_a_replay_is_refused_and_sends_nothing(controller, tmp_path):
    made, sent = scripted(controller)
    path = write(tmp_path / "rec.bin", GOOD)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    ready_and_inited(made, sent, profile)
    replay = InThread(lambda: made.replayBinFile(path))
    command = sent.wait_for("replay_bin", 1)[0]
    assert profile.isDataTransfering  # the replay's stream
    assert profile.startDataNotification() is False  # its records would cost the replay's
    sent.settled(made._dorvalt)
    assert sent.of("start_notification") == []
    reply(made._dorvalt, command, **OK)
    assert replay.result() is profile
    assert not profile.isDataTransfering  # the replay's stream ended with it


def test_a_replay_gives_the_flag_back_when_sending_raises(controller, tmp_path, monkeypatch):
    made, _ = scripted(controller)
    path = write(tmp_path / "rec.bin", GOOD)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))

    def broken(cmd, timeout=10.0):
        assert profile.isDataTransfering
        raise OSError("the pipe broke")

    monkeypatch.setattr(made._dorvalt, "send_command_sync", broken)
    with pytest.raises(OSError):
        made.replayBinFile(path)
    assert not profile.isDataTransfering


def answered_ahead(made: Pravenor, sent: Sent, profile: Ombrel, path: str, records: int, timeout: float | None = None,
                   **answer):
    """A replay whose answer, reporting `records` records sent (and what else `answer` holds), reached the
    controller ahead of every record, and its command."""
    pending = InThread(lambda: made.replayBinFile(path, sensor=profile, timeout=timeout))
    command = sent.wait_for("replay_bin", 1)[0]
    script(made._dorvalt, cmd_id=command["cmd_id"], reply={"device_mac": MAC, "records": records, **OK, **answer})
    wait_until(lambda: not made._dorvalt._pending, WAIT)  # the answer is in
    return pending, command


def replayed(command: dict, count: int, channels: int = 8) -> list[dict]:
    """`count` records as the worker sends them for the replay `command` asked for, tagged with its stream."""
    record = {"type": "drovik", "device_mac": MAC, "data": make_record(channels=channels),
              "stream": command["stream"]}
    return [record] * count


@pytest.mark.parametrize("held", [False, True], ids=["prompt callback", "callback held until the replay returns"])
def test_records_that_the_answer_overtook_reach_the_callback(controller, tmp_path, held):
    made, sent = scripted(controller)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = Recorder(held)
    profile.onDataCallback = seen
    pending, command = answered_ahead(made, sent, profile, write(tmp_path / "rec.bin", GOOD), 40)
    script(made._dorvalt, publish=replayed(command, 40))
    assert pending.result() is profile
    assert not profile.isDataTransfering
    seen.released.set()
    assert len(seen.wait_for(40)) == 40


CALL_TIMEOUT = 5.0 * TIME_SCALE  # a replay call's own: far beyond its scripted answer's way


@pytest.mark.parametrize(("bound", "timeout", "then", "line"), [
    pytest.param(0.2, None, {}, f"replayBinFile: 10 of 40 records of {MAC} arrived, then none for 0.2s; the rest "
                                "reach no callback", id="none came for the drain's bound"),
    # The records that keep the wait going would be late, not missing: the call's own time-out still ends it.
    pytest.param(NEVER, CALL_TIMEOUT, {}, f"replayBinFile: 10 of 40 records of {MAC} arrived within "
                                          f"timeout={CALL_TIMEOUT}s; the rest reach no callback",
                 id="the call's time-out passed"),
    # Only the worker's end can return the call within the test's waits.
    pytest.param(NEVER, None, {"exit": 0}, "BLE worker process ended unexpectedly (exit code 0)", id="worker ended"),
])
def test_records_that_never_come_end_the_wait(controller, log, tmp_path, monkeypatch, bound, timeout, then, line):
    monkeypatch.setattr(tarnik, "REPLAY_DRAIN_TIMEOUT", bound)
    made, sent = scripted(controller)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = Recorder()
    profile.onDataCallback = seen
    pending, command = answered_ahead(made, sent, profile, write(tmp_path / "rec.bin", GOOD), 40, timeout)
    script(made._dorvalt, publish=replayed(command, 10), **then)
    assert pending.result() is profile
    assert not profile.isDataTransfering
    log.wait_for(line)
    assert len(seen.wait_for(10)) == 10


@pytest.mark.parametrize(("answer", "dropped"), [
    pytest.param({"dropped": 7}, 7, id="the end dropped some"),
    pytest.param({"dropped": 0}, 0, id="none dropped"),
    pytest.param({}, 0, id="a worker that counts none"),
])
def test_records_that_the_replays_end_dropped_are_counted_and_said(controller, caplog, tmp_path, answer, dropped):
    """The worker's end gave up on the replay's tail once nothing moved: the records it dropped never reach the
    callback, and count as the profile's dropped ones."""
    made, sent = scripted(controller)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = Recorder()
    profile.onDataCallback = seen
    pending, command = answered_ahead(made, sent, profile, write(tmp_path / "rec.bin", GOOD), 10, **answer)
    script(made._dorvalt, publish=replayed(command, 10))
    assert pending.result() is profile
    assert len(seen.wait_for(10)) == 10
    assert profile._dropped_data_callbacks == dropped
    said = [(r.levelname, r.getMessage()) for r in caplog.records if "the replay's end gave up" in r.getMessage()]
    assert said == ([("WARNING", f"[Pravenor] replayBinFile: {dropped} records of {MAC} were dropped: the replay's "
                                 "end gave up on them once nothing moved")] if dropped else [])


def test_a_replays_records_wait_for_a_slow_callback_until_it_counts_as_stuck(controller, log, tmp_path):
    """A recording is no radio: a replay's record that finds the data callback's backlog full waits for room. Once
    the callback took nothing for a while it counts as stuck, and the rest drop at once, as a live stream's do."""
    made, sent = scripted(controller)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    pending = InThread(lambda: made.replayBinFile(write(tmp_path / "rec.bin", GOOD), sensor=profile))
    command = sent.wait_for("replay_bin", 1)[0]
    overflow_the_backlog(profile, log, {"stream": command["stream"]})  # as the worker tags the replay's records
    reply(made._dorvalt, command, **OK)
    assert pending.result() is profile


def test_late_records_of_a_replay_are_never_the_next_ones(controller, log, tmp_path, monkeypatch):
    """A replay whose call gave up waiting for its records leaves them on their way: the next replay of the
    sensor neither hands them to its callback nor counts them as its own, so that it waits for all of its own."""
    made, sent = scripted(controller)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = Recorder()
    profile.onDataCallback = seen
    path = write(tmp_path / "rec.bin", GOOD)
    monkeypatch.setattr(tarnik, "REPLAY_DRAIN_TIMEOUT", 0.2)
    first, earlier = answered_ahead(made, sent, profile, path, 40)
    assert first.result() is profile
    log.wait_for(f"replayBinFile: 0 of 40 records of {MAC} arrived, then none for 0.2s")
    monkeypatch.setattr(tarnik, "REPLAY_DRAIN_TIMEOUT", WAIT)
    pending = InThread(lambda: made.replayBinFile(path, sensor=profile))
    command = sent.wait_for("replay_bin", 2)[1]
    # The first replay's records come late, ahead of the second's and of its answer.
    script(made._dorvalt, publish=replayed(earlier, 40, channels=1) + replayed(command, 40, channels=2),
           cmd_id=command["cmd_id"], reply={"device_mac": MAC, "records": 40, **OK})
    assert pending.result() is profile
    assert [data.channelCount for (data,) in seen.wait_for(40)] == [2] * 40


def test_control_answers(controller, controller_log):
    made = controller()
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    assert made.pauseBinReplay(None) == "Error: no sensor"
    controller_log.wait_for("setBinReplayPaused: True None")
    for control in (made.pauseBinReplay, made.resumeBinReplay, made.stopBinReplay):
        assert control(profile) == "Error: BLE host not started"
    made, sent = scripted(controller)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    cases = [
        (lambda: made.pauseBinReplay(profile), "pause_replay_bin", {"paused": True}, dict(result="OK"), "OK"),
        (lambda: made.resumeBinReplay(sensor=profile), "pause_replay_bin", {"paused": False},
         dict(result="Error: no replay running"), "Error: no replay running"),
        (lambda: made._setBinReplayPaused(profile, 1), "pause_replay_bin", {"paused": True}, dict(success=True),
         "Error: Unknown error"),
        (lambda: made.stopBinReplay(profile), "stop_replay_bin", {}, dict(result="OK"), "OK"),
    ]
    for index, (call, kind, fields, answer, expected) in enumerate(cases):
        pending = InThread(call)
        command = sent.wait_for(kind, sum(c[1] == kind for c in cases[: index + 1]))[-1]
        assert {k: command[k] for k in fields} == fields and command["device_mac"] == MAC
        reply(made._dorvalt, command, **answer)
        assert pending.result() == expected
    controller_log.wait_for(f"setBinReplayPaused: False {MAC}")
    controller_log.wait_for(f"stopBinReplay: {MAC}")
    pending = InThread(lambda: made.stopBinReplay(profile))
    reply(made._dorvalt, sent.wait_for("stop_replay_bin", 2)[-1], result=7)
    with pytest.raises(TypeError):
        pending.result()


def test_cleanup_deletes_closed_recordings_only(controller, controller_log, log_folder):
    made = controller()
    folder = log_folder
    old = time.time() - 10 * 86400
    closed = write(folder / "a_20260101_000000.bin", header(1000, 2000), GOOD, data(1000, 2000))
    decoy = write(folder / "b_20260101_000000.bin", b"not a recording at all")
    other = write(folder / "notes.bin", header(1000, 2000))
    writing = quillet.BinRecordWriter(str(folder / "c_20260101_000000.bin"))  # being written: modified now
    writing.write_record(DATA, b"\x01", 1000)
    writing.flush()
    os.symlink(closed, folder / "d_20260101_000000.bin")
    for path in (closed, decoy, other):
        os.utime(path, (old, old))
    try:
        assert made.cleanBinFiles(30) == 0  # none is 30 days old
        assert made.cleanBinFiles() == 1
        controller_log.wait_for(f"cleanBinFiles: deleted 1 files, freed {13 * 4 + 16 + 2 * 2 + 1024} bytes in "
                                f"{folder}")
    finally:
        writing.close()
    assert sorted(p.name for p in folder.iterdir() if p.suffix == ".bin") == [
        "b_20260101_000000.bin", "c_20260101_000000.bin", "d_20260101_000000.bin", "notes.bin"]
    for bad in ("7", b"7"):
        with pytest.raises(TypeError):
            made.cleanBinFiles(bad)
    with pytest.raises(ValueError):
        made.cleanBinFiles(math.nan)
