"""A replay through the controller and its spawned worker hands the application's callback every record of the
recording, in order and sample for sample: in real time or not, under a callback that holds every record until
the replay has returned, and under one slower than the replay, which holds it back however long the tail of a long
recording takes; a callback that stops taking records has each it missed counted and said; a replay refused part
way hands it every record before the fault, each time. The streaming switch is back as it was when the call
returns, also when Ctrl-C ends it. A stop answers within its bound."""

from __future__ import annotations

import functools
import logging
import re
import time

import _sensor_sim_stream as streams
import pytest
from bin_recording import record
from controller_rig import WAIT, controller  # noqa: F401 (fixture)
from fresh_interpreter import run_python
from profile_rig import InThread, Recorder
from proxy_rig import log, script  # noqa: F401 (fixture)
from velmora_support import config_record, record_key, truth_key
from waiting import bound, wait_until
from worker_harness import HarnessTarnik, make_record

from sensor import quillet, tarnik
from sensor.brisel import BLEDevice

MAC = "0A:1B:2C:3D:4E:A1"
PACKAGES = 1500  # fewer records than a profile's callback backlog holds: a held callback drops none
GAP_MS = 1  # between the recording's payloads: a real-time replay takes about PACKAGES ms


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    """A recording of a generated stream, and the records a correct decoding of it gives."""
    stream = streams.generate("eeg", "concat", MAC, [0], PACKAGES, {}, 5, 244)
    rows = [record(quillet.BIN_RECORD_CONFIG, 0, config_record("eeg", "concat", [0]))]
    rows += [record(quillet.BIN_RECORD_DATA, i * GAP_MS, n) for i, n in enumerate(stream["notifications"])]
    path = tmp_path_factory.mktemp("replay") / "generated.bin"
    path.write_bytes(b"".join(rows))
    return str(path), [truth_key(r) for r in stream["truth"]]


def one_sample_records(tmp_path_factory, packages: int) -> tuple[str, list]:
    """A recording of `packages` packages whose stream decodes to ten records a package, of one sample each, paced
    as `recording`'s; and those records."""
    layouts = {0: {"samples_per_record": 1}}
    stream = streams.generate("eeg", "concat", MAC, [0], packages, {}, 1, 244, layouts)
    rows = [record(quillet.BIN_RECORD_CONFIG, 0, config_record("eeg", "concat", [0], layouts))]
    rows += [record(quillet.BIN_RECORD_DATA, i * GAP_MS, n) for i, n in enumerate(stream["notifications"])]
    path = tmp_path_factory.mktemp("replay") / f"{packages}.bin"
    path.write_bytes(b"".join(rows))
    return str(path), [truth_key(r) for r in stream["truth"]]


@pytest.fixture(scope="module")
def many_records(tmp_path_factory):
    """Half as many records again as a profile's callback backlog holds."""
    return one_sample_records(tmp_path_factory, 600)


@pytest.fixture(scope="module")
def long_recording(tmp_path_factory):
    """30,000 records in 6,100 payloads: far more than the replay's raw queue and every queue after it hold."""
    return one_sample_records(tmp_path_factory, 3000)


@pytest.fixture(scope="module")
def raw_queue_full(tmp_path_factory):
    """9,000 records in fewer payloads than the replay's raw queue holds, so that its reading ends at once: more
    records than the queues after it hold."""
    return one_sample_records(tmp_path_factory, 900)


class SlowRecorder(Recorder):
    """A data callback that takes `seconds` a record, for its first `records` records: slower than a replay
    decodes them."""

    def __init__(self, seconds: float, records: int) -> None:
        super().__init__()
        self.seconds = seconds
        self.records = records

    def __call__(self, profile, *args) -> None:
        if len(self.calls) < self.records:
            time.sleep(self.seconds)
        super().__call__(profile, *args)


@pytest.mark.long(seconds=8)
@pytest.mark.parametrize(("realtime", "seconds", "records"), [
    pytest.param(False, 0.001, None, id="as fast as it goes"),
    pytest.param(True, 0.001, None, id="real time"),
    # A batch that the callback thread takes (64 records) lasts longer than the 3 s bound on callback threads
    # that move nothing, though each of its records is done well inside it.
    pytest.param(False, 0.05, 128, id="50 ms a record for the first 128"),
])
def test_a_callback_slower_than_the_replay_holds_it_back_and_misses_no_record(controller, many_records, realtime,
                                                                             seconds, records):
    """A recording is no radio: a replay waits for a slow callback's backlog to take its records instead of
    overflowing it, however fast it reads."""
    path, truth = many_records
    made = controller(worker=None)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = SlowRecorder(seconds, len(truth) if records is None else records)
    profile.onDataCallback = seen
    assert made.replayBinFile(path, sensor=profile, realtime=realtime) is profile
    assert profile._dropped_data_callbacks == 0  # it returns once every record was handed to the profile
    # Its backlog takes the callback's own time a record, which a loaded machine stretches: a record that never
    # comes is what the wait is for.
    assert [record_key(data) for (data,) in seen.wait_while_coming(len(truth))] == truth


def drain_bound(monkeypatch, seconds: float) -> None:
    """The real worker, whose replay's end gives up on its tail once nothing moved for `seconds`."""
    monkeypatch.setattr(tarnik, "Tarnik", functools.partial(HarnessTarnik, settings={"REPLAY_DRAIN_TIMEOUT": seconds}))


DROP_LINES = [re.compile(r"data callback backlog full, dropped (\d+) records"),
              re.compile(r"replayBinFile: (\d+) records of \S+ were dropped: the replay's end gave up on them")]


def warned_drops(caplog) -> int:
    """The records that the main log's warnings said were dropped."""
    return sum(int(found[1]) for r in caplog.records if r.levelno == logging.WARNING
               for line in DROP_LINES if (found := line.search(r.getMessage())))


def delivered_or_counted(profile, seen: Recorder, truth: list, caplog) -> int:
    """Once the replay returned: every record of the recording reaches the callback, in order, or is counted as
    dropped, and the warnings say how many were; the count."""
    dropped = profile._dropped_data_callbacks  # the replay counted its drops before it returned
    keys = [record_key(data) for (data,) in seen.wait_while_coming(len(truth) - dropped)]
    assert len(keys) + dropped == len(truth)
    if not dropped:
        assert keys == truth
    # A backlog's drops are said once it has drained.
    wait_until(lambda: warned_drops(caplog) == dropped, WAIT, f"{warned_drops(caplog)} of {dropped} drops said")
    return dropped


# Here the worker's drain bound is far shorter than its 30 s, which the tail of a long recording into a callback
# slower than the replay outlasts: that tail still moves, and is waited for.
SHORT_DRAIN = bound(3.0)


@pytest.mark.long(seconds=20)
@pytest.mark.parametrize("realtime", [False, True], ids=["as fast as it goes", "real time"])
def test_the_tail_of_a_long_recording_waits_for_a_slow_callback_as_long_as_it_moves(
        controller, long_recording, monkeypatch, caplog, realtime):
    path, truth = long_recording
    drain_bound(monkeypatch, SHORT_DRAIN)
    monkeypatch.setattr(tarnik, "REPLAY_DRAIN_TIMEOUT", SHORT_DRAIN)  # and the call's wait for the records after it
    made = controller(worker=None)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = SlowRecorder(0.0005, len(truth))
    profile.onDataCallback = seen
    assert made.replayBinFile(path, sensor=profile, realtime=realtime) is profile
    # A loaded machine may stall it all past the short bound: then what was dropped is counted and said.
    delivered_or_counted(profile, seen, truth, caplog)


def test_a_callback_that_stops_taking_records_has_each_it_missed_counted_and_said(controller, raw_queue_full,
                                                                                 monkeypatch, caplog):
    """The callback takes no record until the replay has returned. The worker's end, whose bound is here shorter
    than the application's wait for room in the callback's backlog, gives up on the tail first and drops it; then
    that wait gives up, and the backlog drops the rest. Each record that missed the callback is counted and said."""
    path, truth = raw_queue_full
    drain_bound(monkeypatch, 1.0)
    made = controller(worker=None)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = Recorder(held=True)
    profile.onDataCallback = seen
    assert made.replayBinFile(path, sensor=profile, realtime=False) is profile
    seen.released.set()
    assert delivered_or_counted(profile, seen, truth, caplog) > 0
    keys = [record_key(data) for (data,) in seen.calls]
    assert keys == truth[:len(keys)]  # the first ones, in order: the rest were dropped
    assert any("the replay's end gave up on them" in r.getMessage() for r in caplog.records)


@pytest.mark.parametrize(("realtime", "held"), [
    pytest.param(False, False, id="as fast as it goes"),
    pytest.param(True, False, id="real time"),
    pytest.param(False, True, id="as fast as it goes, callback held"),
    pytest.param(True, True, id="real time, callback held"),
])
def test_every_record_of_the_recording_reaches_the_callback(controller, recording, realtime, held):
    path, truth = recording
    made = controller(worker=None)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = Recorder(held)
    profile.onDataCallback = seen
    assert made.replayBinFile(path, sensor=profile, realtime=realtime) is profile
    assert not profile.isDataTransfering
    seen.released.set()
    assert [record_key(data) for (data,) in seen.wait_for(len(truth), 3 * WAIT)] == truth


def test_a_replay_refused_part_way_hands_the_callback_every_record_before_the_fault_each_time(controller, recording,
                                                                                             tmp_path, log):
    """The recording's stream ends in a mark cut short, which the worker refuses: each replay gives None, and its
    callback every record of the data before that mark, run after run."""
    path, truth = recording
    with quillet.iter_bin_records(path) as rows:
        marked = [record(quillet.BIN_RECORD_STREAM, 0, b"\x00")]
        marked += [record(kind, ts, payload) for kind, ts, payload in rows if kind != quillet.BIN_RECORD_HEADER]
    refused = tmp_path / "refused.bin"
    refused.write_bytes(b"".join([*marked[:2], record(quillet.BIN_RECORD_STREAM, 0, b"\x01"), *marked[2:],
                                  record(quillet.BIN_RECORD_STREAM, PACKAGES, b"\x02")]))
    made = controller(worker=None)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    for run in range(3):
        seen = Recorder()
        profile.onDataCallback = seen
        assert made.replayBinFile(str(refused), sensor=profile, realtime=False) is None
        assert [record_key(data) for (data,) in seen.wait_for(len(truth), 3 * WAIT)] == truth, f"run {run}"
        assert not profile.isDataTransfering and profile._dropped_data_callbacks == 0
    log.wait_for("replayBinFile failed: Error: stream record refused: stream record of event 2 holds 1 bytes, not 9")


def test_records_of_a_stream_stopped_before_the_replay_never_reach_its_callback(controller, recording):
    """The stopped stream's last records trail its stop's answer on the data queue: they reach the profile
    after the replay opened its stream, ahead of the replay's own records, which the worker tags with it."""
    path, _ = recording
    made = controller()
    made._ensure_dorvalt()
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = Recorder()
    profile.onDataCallback = seen
    stale = {"type": "drovik", "device_mac": MAC, "data": make_record(channels=1),
             "stream": profile._data_callback_epoch}  # tagged with the stream before the replay's
    replayed = {"count": 3, "device_mac": MAC, "stream": True}  # records of 8 channels, tagged with its stream
    script(made._dorvalt, on={"replay_bin": {"publish": [stale], "records": replayed,
                                             "reply": {"device_mac": MAC, "success": True, "result": "OK",
                                                       "records": replayed["count"]}}})
    assert made.replayBinFile(path, sensor=profile) is profile
    # The replay returned once its records were handed over: whatever the callback gets came before its end.
    assert [data.channelCount for (data,) in seen.wait_for(replayed["count"])] == [8] * replayed["count"]


def test_ctrl_c_interrupts_a_replay_waiting_for_its_records(recording):
    """The worker reports more records than ever come: the replay waits for them until Ctrl-C, not its 30 s."""
    path, _ = recording
    result = run_python(f"""
        import os, signal, threading, time
        os.environ["HOME"] = os.getcwd()
        from sensor import tarnik
        from worker_harness import WAIT, ScriptedTarnik
        tarnik.Tarnik = ScriptedTarnik
        from proxy_rig import log, script  # noqa: F401 (fixture)
        from sensor.brisel import BLEDevice
        from sensor.pravenor import PravenorInstance as sdk
        sdk._ensure_dorvalt()
        profile = sdk.requireSensor(BLEDevice("SIM", {MAC!r}, 0))
        answered = threading.Event()
        routed = sdk._dorvalt.on_device_message
        def route(mac, msg):
            if msg.get("type") == "chip_type":  # forwarded once the replay's answer was handed over
                answered.set()
            routed(mac, msg)
        sdk._dorvalt.on_device_message = route
        script(sdk._dorvalt, on={{"replay_bin": {{"reply": {{"device_mac": {MAC!r}, "success": True, "result": "OK",
                                                           "records": 10 ** 6, "chip_type": 0}}}}}})
        # Ctrl-C as a terminal delivers it, also where the runner started the tests as a background job, which
        # ignores it.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        interrupted = {{}}
        def interrupt():
            assert answered.wait(WAIT)
            interrupted["at"] = time.monotonic()
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
        try:
            sdk.replayBinFile({path!r}, sensor=profile)
        except KeyboardInterrupt:
            took = time.monotonic() - interrupted["at"]
        else:
            raise AssertionError("the replay ran to its end")
        assert not profile.isDataTransfering  # the replay's stream is closed
        print(took)
    """)
    # The wait for the records would end after 30 s: an interrupt well before that was served by the handler,
    # however long a loaded machine took to run it.
    assert float(result.stdout.split()[-1]) < 15.0, result.stdout + result.stderr


def test_a_replay_asked_for_right_after_a_stop_is_taken_after_the_stopped_ones_records(controller, recording,
                                                                                        tmp_path):
    """The stop answers once the stopped replay has ended in the worker and handed its profile its records: the
    next replay of the sensor is not refused as one already running, and its records follow the stopped one's."""
    path, truth = recording
    slow = tmp_path / "slow.bin"  # the same stream paced ten times slower: the stop comes well before its end
    with quillet.iter_bin_records(path) as rows:
        slow.write_bytes(b"".join(record(kind, ts * 10, payload) for kind, ts, payload in rows))
    made = controller(worker=None)
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    seen = Recorder()
    profile.onDataCallback = seen
    first = InThread(lambda: made.replayBinFile(str(slow), sensor=profile))
    seen.wait_for(1)
    assert made.stopBinReplay(profile) == "OK"
    assert first.done()  # the stopped replay's call has returned
    stopped = len(seen.calls)
    assert made.replayBinFile(path, sensor=profile, realtime=False) is profile
    assert first.result() is profile
    assert not profile.isDataTransfering
    keys = [record_key(data) for (data,) in seen.wait_for(stopped + len(truth), 3 * WAIT)]
    assert keys == truth[:stopped] + truth


STOP_BOUND = 10.0  # the stop's wait for its answer, and the most the whole stop may take


@pytest.mark.long(seconds=10)
def test_a_stop_answers_within_its_bound_however_long_its_parts_take(controller, recording, log):
    """The worker answers a stop once the replay ended there, which its own bound lets take 8 s; the replay call
    then waits for records that never come. The stop still answers within its bound, and by then the replay
    call has been told to wait no more and has returned, so that a replay asked for next is taken."""
    path, _ = recording
    made = controller()
    made._ensure_dorvalt()
    profile = made.requireSensor(BLEDevice("SIM", MAC, 0))
    stopped = {"device_mac": MAC, "success": True, "result": "OK: replay stopped after 3 packets (skipped 0)"}
    script(made._dorvalt, on={"replay_bin": {"reply": {**stopped, "records": 10 ** 6}},
                              "stop_replay_bin": {"reply": {"device_mac": MAC, "success": True, "result": "OK"},
                                                  "delay": 8.0}})
    first = InThread(lambda: made.replayBinFile(path, sensor=profile))
    started = time.monotonic()
    assert made.stopBinReplay(profile) == "OK"
    took = time.monotonic() - started
    assert took < STOP_BOUND + bound(0.5), took  # a loaded machine's late wake-up, no more
    assert first.done()
    assert first.result() is profile
    assert not profile.isDataTransfering
    log.wait_for(f"stopBinReplay: the replay of {MAC} had not handed on its last records within 10.0s")
