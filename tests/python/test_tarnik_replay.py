"""Replay of recordings through a spawned worker: a recording of a live run of the simulated sensor
replays to the live run's records sample by sample and leaves the connected sensor's own context alone;
the counts of fed and skipped payloads; pause, resume and stop; one replay per MAC; a replay refused part way,
which hands on every record of what came before the fault, run after run; terminate during a replay; what a
replay leaves behind; paths that are no regular file, refused at once; and a replay that
imports no module on its way."""

from __future__ import annotations

import os
import pathlib
import time

import _sensor_sim_stream as streams
import pytest
from fresh_interpreter import run_python
from velmora_support import by_type, config_record, record_key, truth_key
from worker_harness import WAIT, ProbeTarnik, WorkerHarness
from worker_hook import SensorRig
from waiting import wait_until

from sensor import quillet

MAC = "0A:1B:2C:3D:4E:91"
OTHER_MAC = "0A:1B:2C:3D:4E:92"
SENSORS = [{"preset": "eeg8_universal_tav", "mac": MAC}]
CONFIG, DATA, HEADER = quillet.BIN_RECORD_CONFIG, quillet.BIN_RECORD_DATA, 3
LIVE_RECORDS = 40
CONTEXT = "sensor.velmora.OmbrelDataCtx"


def samples(record) -> tuple:
    """A decoded record as the values a decoder is judged by: its type and every sample of every channel."""
    def values(s) -> tuple:
        return s.channelIndex, s.sampleIndex, s.rawData, s.data, s.isLost, s.timeStampInMs
    return (int(record.dataType), record.channelCount,
            tuple(tuple(values(s) for s in channel) for channel in record.channelSamples))


def scan_and_connect(worker: WorkerHarness) -> None:
    worker.send("scan_once", period=300)
    record = {r["mac"]: r for r in worker.kind("scan_once_result")["devices"]}[MAC]
    answer = worker.request("connect", device_mac=MAC, device_address=record["address"], name=record["name"],
                            service_data={k: bytes.fromhex(v) for k, v in record["service_data"].items()})
    assert answer["success"], answer


def records_of(worker: WorkerHarness, mac: str, count: int, stream: int | None = None) -> list:
    """The next `count` records of `mac` on the data queue, each tagged `stream` when that is given."""
    found = []
    while len(found) < count:
        message = worker.data_queue.get(timeout=WAIT)
        if message["device_mac"] == mac:
            assert stream is None or message.get("stream") == stream, message
            found.append(message["data"])
    return found


@pytest.fixture(scope="module")
def live(tmp_path_factory):
    """A live run through the worker: the sensor connected, its context initialised and streaming, its
    records taken; then disconnected. The recording it left in the worker's log folder, and the records."""
    folder = tmp_path_factory.mktemp("live")
    with SensorRig("platform", SENSORS) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, log_path=str(folder / "worker.log")) as worker:
        scan_and_connect(worker)
        assert worker.probe("stream_on", device_mac=MAC) is True
        taken = records_of(worker, MAC, LIVE_RECORDS)
        # A streaming sensor is never replayed over.
        refused = worker.request("replay_bin", device_mac=MAC, path=str(folder / "any.bin"))
        assert worker.request("disconnect", device_mac=MAC)["success"]
        assert worker.terminate() == 0
    recordings = sorted(folder.glob("*.bin"))
    assert len(recordings) == 1, recordings
    return {"path": str(recordings[0]), "records": [samples(r) for r in taken], "refused": refused}


def recorded(path: str) -> list[tuple[int, int, bytes]]:
    with quillet.iter_bin_records(path) as items:
        return list(items)


def expected_counts(rows) -> tuple[int, int]:
    """(fed, skipped) as the format dictates: DATA before the first CONFIG is skipped, the rest fed."""
    first = next(i for i, (kind, _, _) in enumerate(rows) if kind == CONFIG)
    before = sum(1 for kind, _, _ in rows[:first] if kind == DATA)
    return sum(1 for kind, _, _ in rows[first:] if kind == DATA), before


def write(path: pathlib.Path, rows) -> str:
    """A recording of (type, ts_ms, payload) rows after its header."""
    writer = quillet.BinRecordWriter(str(path))
    for kind, ts, payload in rows:
        writer.write_record(kind, payload, ts)
    writer.close()
    return str(path)


def streamed(live) -> tuple[bytes, list[bytes]]:
    """The live recording's first CONFIG payload and the DATA payloads after it."""
    rows = recorded(live["path"])
    first = next(i for i, (kind, _, _) in enumerate(rows) if kind == CONFIG)
    return rows[first][2], [payload for kind, _, payload in rows[first + 1:] if kind == DATA]


def leftovers(worker: WorkerHarness, mac: str) -> dict:
    state = worker.probe("sensor_state", device_mac=mac)
    return {"maps": [m for m in state["maps"] if m != "_device_states"],
            "threads": [t for t in state["threads"] if mac in t],
            "controls": worker.probe("replay_control", device_mac=mac, end=True),
            "contexts": worker.probe("live_objects", types=[CONTEXT])[CONTEXT]}


# What an ended replay of a sensor that is not connected leaves: nothing, its data context included.
NOTHING_LEFT = {"maps": [], "threads": [], "controls": None, "contexts": 0}


def test_a_live_run_replays_sample_by_sample_and_the_live_sensor_is_untouched(live, tmp_path):
    assert live["refused"]["success"] is False
    assert live["refused"]["result"] == "Error: device is streaming, stop data notification before replay"
    fed, skipped = expected_counts(recorded(live["path"]))
    assert skipped > 0  # init's response frames come before the configuration on a universal sensor
    with SensorRig("platform", SENSORS) as rig, WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        scan_and_connect(worker)
        before = worker.probe("context_view", device_mac=MAC)
        # Tagged with the stream that the application opened for it, as a live stream's records are.
        worker.send("replay_bin", cmd_id="replay", device_mac=MAC, path=live["path"], realtime=False, stream=7)
        # The live run's records lead; the recording may go on with what the sensor sent after its stop.
        replayed = records_of(worker, MAC, len(live["records"]), stream=7)
        assert [samples(r) for r in replayed] == live["records"]
        answer = worker.answer("replay")
        assert (answer["success"], answer["result"]) == (True, f"OK: replayed {fed} packets (skipped {skipped})")
        # It counts every record the replay sent, those still behind it on the data queue too.
        records_of(worker, MAC, answer["records"] - len(replayed), stream=7)
        assert worker.data_queue.empty()
        assert worker.probe("context_view", device_mac=MAC) == before  # not initialised, not transferring
        left = leftovers(worker, MAC)
        assert left["maps"] == ["_zentors", "_raw_bufs", "_data_ctxs", "_data_tasks", "_reconnect_info"]
        assert f"{MAC}_replay_data" not in left["threads"]
        assert left["threads"].count(f"DataWatchdog-{MAC}") == 1  # the live context's alone
        assert (left["controls"], left["contexts"]) == (None, 1)
        assert worker.terminate() == 0


def test_counts_of_fed_and_skipped_payloads(live, tmp_path):
    config, payloads = streamed(live)
    d = payloads[:8]
    # A byte of each: a loaded machine's sensor fills its notifications, and three whole ones may make a record.
    b = [payload[:1] for payload in d]
    cases = [
        # (rows, success, result)
        ([(DATA, 1, b[0]), (DATA, 2, b[1]), (CONFIG, 3, b"\x00" * 16), (DATA, 4, b[2]), (CONFIG, 5, config),
          (DATA, 6, b[3]), (HEADER, 7, b"\x00" * 16), (DATA, 8, b[4]), (CONFIG, 9, config), (DATA, 10, b[5])],
         True, "OK: replayed 3 packets (skipped 3)"),  # too short for a record: no fault
        ([(DATA, 1, d[0]), (DATA, 2, d[1])], False, "Error: no config record found in bin file"),
        ([(CONFIG, 1, config)], True, "OK: replayed 0 packets (skipped 0)"),
    ]
    with WorkerHarness(ProbeTarnik) as worker:
        for index, (rows, _, _) in enumerate(cases):
            path = write(tmp_path / f"case{index}.bin", rows)
            worker.send("replay_bin", cmd_id=f"case{index}", device_mac=f"{MAC[:-1]}{index}", path=path,
                        realtime=False)
        # Every replay's answer first: the contexts counted are the worker's, and a loaded machine may still run one
        # replay when another has answered.
        answers = [worker.answer(f"case{index}") for index in range(len(cases))]
        for index, ((rows, success, result), answer) in enumerate(zip(cases, answers)):
            assert (answer["success"], answer["result"]) == (success, result), rows
            assert leftovers(worker, f"{MAC[:-1]}{index}") == NOTHING_LEFT
        # A damaged tail ends the recording there, as its end does.
        path = write(tmp_path / "cut.bin", [(CONFIG, 1, config), *[(DATA, 2 + i, p) for i, p in enumerate(d)]])
        with open(path, "r+b") as cut:
            cut.truncate(os.path.getsize(path) - 1)
        answer = worker.request("replay_bin", device_mac=MAC, path=path, realtime=False)
        assert (answer["success"], answer["result"]) == (True, f"OK: replayed {len(d) - 1} packets (skipped 0)")
        assert worker.terminate() == 0


def test_a_context_class_that_overrides_the_replay_calls_has_them_called(live):
    """The replay calls its context's methods as they are looked up, so a subclass's own methods run."""
    names = ["_replay_config_fault", "load_replay_config", "_begin_replayed_stream", "_end_replayed_stream",
             "_ask_intake_drain", "_intake_drained", "_unfit_layout"]
    with WorkerHarness(ProbeTarnik) as worker:
        worker.probe("replay_calls", names=names)
        answer = worker.request("replay_bin", device_mac=MAC, path=live["path"], realtime=False)
        assert answer["success"], answer
        assert [name for name, count in worker.probe("replay_calls").items() if count == 0] == []
        assert worker.terminate() == 0


def paced(live, path: pathlib.Path, gap_ms: int, count: int) -> str:
    """A recording of the live run's payloads, `gap_ms` apart."""
    config, payloads = streamed(live)
    rows = [(CONFIG, 0, config)] + [(DATA, i * gap_ms, payloads[i % len(payloads)]) for i in range(count)]
    return write(path, rows)


def test_pause_resume_stop_and_one_replay_per_mac(live, tmp_path):
    path = paced(live, tmp_path / "paced.bin", gap_ms=100, count=600)  # a minute in real time
    with WorkerHarness(ProbeTarnik) as worker:
        worker.send("replay_bin", cmd_id="replay", device_mac=MAC, path=path)
        records_of(worker, MAC, 1)
        assert worker.request("pause_replay_bin", device_mac=MAC)["result"] == "OK"
        # Its own context, out of the worker's map, decoded on a loop thread of its own.
        state = worker.probe("sensor_state", device_mac=MAC)
        assert state["maps"] == []
        assert f"{MAC}_replay_data" in state["threads"] and f"DataWatchdog-{MAC}" in state["threads"]
        again = worker.request("replay_bin", device_mac=MAC, path=path)
        assert (again["success"], again["result"]) == (False, "Error: replay already running")
        short = paced(live, tmp_path / "short.bin", 0, 5)
        other = worker.request("replay_bin", device_mac=OTHER_MAC, path=short, realtime=False)
        assert (other["success"], other["result"]) == (True, "OK: replayed 5 packets (skipped 0)")
        assert worker.request("pause_replay_bin", device_mac=MAC, paused=False)["result"] == "OK"
        records_of(worker, MAC, 2)  # resumed: records go on coming
        assert worker.request("pause_replay_bin", device_mac=MAC)["result"] == "OK"
        started = time.monotonic()
        assert worker.request("stop_replay_bin", device_mac=MAC)["result"] == "OK"
        answer = worker.answer("replay")
        assert answer["success"] is True
        fed = int(answer["result"].removeprefix("OK: replay stopped after ").split()[0])
        assert 0 < fed < 600 and answer["result"].endswith(" packets (skipped 0)")
        assert time.monotonic() - started < WAIT
        assert worker.request("stop_replay_bin", device_mac=MAC)["result"] == "Error: no replay running"
        assert leftovers(worker, MAC) == NOTHING_LEFT
        assert worker.terminate() == 0


def test_commands_are_answered_while_the_application_reads_no_records(tmp_path):
    stream = streams.generate("eeg", "concat", MAC, [0], 20000, {}, 1, 244, truth=False)
    rows = [(CONFIG, 0, config_record("eeg", "concat", [0]))] + [(DATA, 0, n) for n in stream["notifications"]]
    path = write(tmp_path / "long.bin", rows)  # more records than the record lane and the records pipe hold
    with WorkerHarness(ProbeTarnik) as worker:
        worker.send("replay_bin", cmd_id="replay", device_mac=MAC, path=path, realtime=False)
        worker.data_queue.get(timeout=WAIT)  # records flow, and then nothing reads them
        wait_until(lambda: worker.probe("waiting_producers") == 1, WAIT)  # the replay's data loop waits for room
        for _ in range(20):
            assert worker.request("get_battery", device_mac=OTHER_MAC)["result"] == "Device not connected"
        assert worker.request("stop_replay_bin", device_mac=MAC)["result"] == "OK"
        answer = worker.answer("replay")
        assert answer["success"] is True and answer["result"].startswith("OK: replay stopped after "), answer
        assert worker.request("get_battery", device_mac=OTHER_MAC)["result"] == "Device not connected"
        assert worker.terminate() == 0


# Records of one EEG sample each: the recording gives more records than the record lane and the records pipe
# hold, most of them decoded in its last burst of payloads.
ONE_SAMPLE = {0: {"samples_per_record": 1}}
GAP_MS = 10  # between the payloads of its recording


@pytest.mark.parametrize(("reads_after", "settings"), [
    pytest.param(1.0, {}, id="read late"),
    # Nothing moves: a short bound, not to wait out the shipped one.
    pytest.param(None, {"REPLAY_DRAIN_TIMEOUT": 1.0}, id="never read"),
])
def test_the_end_waits_for_the_records_of_what_was_fed_while_they_move(tmp_path, reads_after, settings):
    stream = streams.generate("eeg", "concat", MAC, None, 40, {"small_losses": 4}, 3, 244, ONE_SAMPLE)
    rows = [(CONFIG, 0, config_record("eeg", "concat", layouts=ONE_SAMPLE))]
    # Apart in real time: a payload a turn of the replay's loop, which decodes each at its turn's end while the
    # records lane has room, and leaves the rest to the data loop once the lane is full. A loaded machine wakes the
    # loop late, and a late turn takes every payload that fell due meanwhile: a millisecond apart, one turn could
    # decode the whole recording, leaving the data loop nothing to wait for.
    path = write(tmp_path / "tail.bin", rows + [(DATA, i * GAP_MS, n) for i, n in enumerate(stream["notifications"])])
    log = tmp_path / "worker.log"
    with WorkerHarness(ProbeTarnik, log_path=str(log), settings=settings) as worker:
        worker.send("replay_bin", cmd_id="replay", device_mac=MAC, path=path, realtime=True)
        if reads_after is None:  # the end gives up once nothing moved for its quiet bound: the rest is dropped
            # The data loop's wait for room is not looked for: it lasts only until that end, which a loaded machine
            # can reach before a probe's answer.
            answer = worker.answer("replay")
            assert answer["success"] is True and answer["dropped"] > 0, answer
            assert answer["records"] + answer["dropped"] == len(stream["truth"]), answer  # each counted, once
            wait_until(lambda: f"Replay {MAC} dropped {answer['dropped']} records of its tail: nothing moved for "
                               "1.0 s" in log.read_text(), WAIT)
            # Its context closed, the data loop stops waiting for a reader that never comes, and its thread ends.
            wait_until(lambda: worker.probe("waiting_producers") == 0 and leftovers(worker, MAC)["threads"] == [],
                       WAIT)
        else:  # an application busy a while: every record of the recording goes out before the end
            wait_until(lambda: worker.probe("waiting_producers") == 1, WAIT)  # its data loop waits for room
            answer, got = worker.answer_and_records("replay", reading_after=reads_after)
            assert (answer["success"], answer["records"], answer["dropped"]) == (True, len(stream["truth"]), 0), answer
            assert by_type([record_key(r) for r in got]) == by_type([truth_key(r) for r in stream["truth"]])
        assert worker.terminate() == 0


STREAM = quillet.BIN_RECORD_STREAM
MARKED, START = b"\x00", b"\x01"


def refused_config() -> bytes:
    """An EEG configuration with a PPG mode that none has, which a replay refuses."""
    config = quillet.decode_bin_config(config_record("eeg", "concat", [0]))
    return quillet.encode_bin_config({**config, "ppg_model": 3})


# What ends a replay part way, after a stream of valid data, and the answer's reason.
FAULTS_AFTER_DATA = [
    pytest.param(STREAM, b"\x02", "stream record refused: stream record of event 2 holds 1 bytes, not 9",
                 id="stop cut to its event"),
    pytest.param(STREAM, b"\x02" + bytes(7), "stream record refused: stream record of event 2 holds 8 bytes, not 9",
                 id="stop a byte short"),
    pytest.param(STREAM, b"\x07", "stream record refused: unknown stream event 7", id="unknown event"),
    pytest.param(STREAM, b"", "stream record refused: empty stream record", id="empty mark"),
    pytest.param(CONFIG, None, "config record refused: ppg_model 3 names no PPG mode", id="configuration refused"),
]
REFUSED_RUNS = 4


@pytest.mark.parametrize("realtime", [False, True], ids=["as fast as it goes", "real time"])
@pytest.mark.parametrize(("kind", "payload", "why"), FAULTS_AFTER_DATA)
def test_a_replay_refused_part_way_hands_on_every_record_before_the_fault_each_run(tmp_path, realtime, kind,
                                                                                 payload, why):
    stream = streams.generate("eeg", "concat", MAC, [0], 300, {}, 1, 244)
    rows = [(STREAM, 0, MARKED), (CONFIG, 0, config_record("eeg", "concat", [0])), (STREAM, 0, START)]
    rows += [(DATA, i, n) for i, n in enumerate(stream["notifications"])]
    path = write(tmp_path / "refused.bin", [*rows, (kind, len(rows), refused_config() if payload is None else payload)])
    truth = [truth_key(r) for r in stream["truth"]]
    with WorkerHarness(ProbeTarnik) as worker:
        for run in range(REFUSED_RUNS):
            worker.send("replay_bin", cmd_id=f"run{run}", device_mac=MAC, path=path, realtime=realtime)
            answer, records = worker.answer_and_records(f"run{run}")
            assert (answer["success"], answer["result"]) == (False, f"Error: {why}"), f"run {run}"
            assert answer["records"] == len(truth), f"run {run}: {answer}"
            assert [record_key(r) for r in records] == truth, f"run {run}"
        assert leftovers(worker, MAC) == NOTHING_LEFT
        assert worker.terminate() == 0


def test_terminate_during_a_replay(live, tmp_path):
    path = paced(live, tmp_path / "paced.bin", gap_ms=100, count=600)
    with WorkerHarness(ProbeTarnik) as worker:
        worker.send("replay_bin", cmd_id="replay", device_mac=MAC, path=path)
        records_of(worker, MAC, 1)
        assert worker.terminate() == 0


def test_paths_that_are_no_regular_file_are_refused_at_once(tmp_path):
    fifo = tmp_path / "pipe.bin"
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)  # a writer that never writes
    odd = tmp_path / os.fsdecode(b"\xff")  # a name the file system takes and UTF-8 does not
    odd.mkdir()
    cases = [
        ({"path": str(fifo)}, f"Error: not a regular file: {fifo}"),
        ({"path": fifo}, f"Error: not a regular file: {fifo}"),
        ({"path": str(odd)}, f"Error: not a regular file: {tmp_path}/\\xff"),
        ({"path": str(tmp_path)}, f"Error: not a regular file: {tmp_path}"),
        ({"path": "/dev/zero"}, "Error: not a regular file: /dev/zero"),
        ({"path": str(tmp_path / "missing.bin")},
         f"Error: [Errno 2] No such file or directory: '{tmp_path / 'missing.bin'}'"),
        ({}, "Error: [Errno 2] No such file or directory: ''"),
        ({"path": None}, "Error: expected str, bytes or os.PathLike object, not NoneType"),
        ({"path": "a\0b"}, "Error: embedded null byte"),
    ]
    try:
        with WorkerHarness(ProbeTarnik) as worker:
            for index, (fields, _) in enumerate(cases):
                worker.send("replay_bin", cmd_id=f"case{index}", device_mac=MAC, **fields)
            for index, (fields, result) in enumerate(cases):
                answer = worker.answer(f"case{index}")
                assert (answer["success"], answer["result"]) == (False, result), fields
            assert leftovers(worker, MAC) == NOTHING_LEFT
            assert worker.terminate() == 0
    finally:
        os.close(held)


# A thread that the host ends at exit inside a module's first import is unwound through that module's init,
# which releases references without a thread state: the replay's data loop runs on a daemon thread, so it must
# find every module it uses imported already. The worker object is made as in a worker, whose main thread runs
# the replay command.
FIRST_IMPORTS = """
import asyncio, sys, threading
from sensor import tarnik
from worker_harness import RecordQueue
queues = [tarnik._MessageLane(50, False), tarnik._MessageLane(0, True), tarnik._RecordPipe()]
worker = tarnik.Tarnik(*queues)
worker._outbound = tarnik._Outbound(queues[1], queues[2])
worker._outbound.start()
off_main = []

class Recorder:
    def find_spec(self, name, path=None, target=None):
        if threading.current_thread() is not threading.main_thread():
            off_main.append(f"{{name}} on {{threading.current_thread().name}}")

sys.meta_path.insert(0, Recorder())
asyncio.run(worker._do_replay_bin({{"device_mac": "{mac}", "path": {path!r}, "realtime": False}}))
print(queues[1].get(timeout=10)["result"])
print(type(RecordQueue(queues[2]).get_batch(timeout=10)["records"][0]["data"]).__name__)
print(off_main)
"""


def test_the_replay_data_loop_imports_no_module(tmp_path):
    stream = streams.generate("eeg", "concat", MAC, [0], 200, {}, 1, 244)
    rows = [(CONFIG, 0, config_record("eeg", "concat", [0]))] + [(DATA, 0, n) for n in stream["notifications"]]
    path = write(tmp_path / "short.bin", rows)
    result = run_python(FIRST_IMPORTS.format(mac=MAC, path=path), cwd=tmp_path, timeout=WAIT)
    fed, _ = expected_counts(rows)
    assert result.stdout.splitlines() == [f"OK: replayed {fed} packets (skipped 0)", "Lumet", "[]"], result.stdout


# The garbage collector closes an event loop dropped open, and may have closed its self-pipe first: the close then
# fails at an unforeseen moment, an exit's included. With the collector off, every loop a replay made is still
# there to look at once it has answered.
LOOPS_LEFT_OPEN = """
import asyncio, gc
gc.disable()
from sensor import tarnik
queues = [tarnik._MessageLane(50, False), tarnik._MessageLane(0, True), tarnik._RecordPipe()]
worker = tarnik.Tarnik(*queues)
worker._outbound = tarnik._Outbound(queues[1], queues[2])
worker._outbound.start()
for path in {paths!r}:
    asyncio.run(worker._do_replay_bin({{"device_mac": "{mac}", "path": path, "realtime": False}}))
    print(queues[1].get(timeout=10)["success"])
print([loop for loop in gc.get_objects() if isinstance(loop, asyncio.AbstractEventLoop) and not loop.is_closed()])
"""


def test_a_replay_leaves_no_event_loop_open(tmp_path):
    stream = streams.generate("eeg", "concat", MAC, [0], 200, {}, 1, 244)
    rows = [(CONFIG, 0, config_record("eeg", "concat", [0]))] + [(DATA, 0, n) for n in stream["notifications"]]
    paths = [write(tmp_path / "whole.bin", rows), write(tmp_path / "refused.bin", [*rows, (STREAM, 0, b"\x07")])]
    result = run_python(LOOPS_LEFT_OPEN.format(mac=MAC, paths=paths), cwd=tmp_path, timeout=WAIT)
    assert result.stdout.splitlines() == ["True", "False", "[]"], result.stdout + result.stderr
