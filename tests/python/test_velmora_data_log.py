"""The per-sensor CSV data log: setDebugCSV's switch table, byte-exact files of
scripted rows, the two switches, the row cap with its rate-limited warning, a
writer per log, and failures of the writer that never cost the data path a
record."""

from __future__ import annotations

import ast
import asyncio
import datetime
import logging
import os
import queue
import re
import threading

import pytest
from fresh_interpreter import run_python
import _sensor_sim_stream as streams
from velmora_support import MAC, Collector, configure, new_context, record_key, run_until, sample, truth_key

from sensor import velmora
from sensor.drovik import DataType, Lumet, Sample
from sensor.ketril import Ketril

HEADER = b"timestamp,mac,type,raw_hex,data_type,sample_rate,channel_count,lost_count,samples_info,first_sample\r\n"
T_WHOLE = 1_765_710_000.0
T_FRACTION = 1_765_710_000.25


@pytest.fixture
def data_switch():
    Ketril.set_data_log_enabled(True)
    yield
    Ketril.set_data_log_enabled(False)


@pytest.fixture
def ctx():
    context = velmora.OmbrelDataCtx(None, MAC, queue.Queue(2000))
    context._fixed_clock = T_WHOLE
    yield context
    context.close()


def switch(ctx, path) -> str:
    return asyncio.run(ctx.setDebugCSV(path))


def finish(ctx) -> None:
    """Ends the current log: its writer writes what is queued and closes the file."""
    assert switch(ctx, "False") == "OK"


def stamp(t: float) -> str:
    return datetime.datetime.fromtimestamp(t).isoformat()


def record(lengths: list[int], mac: str = MAC) -> Lumet:
    lumet = Lumet()
    lumet.dataType = DataType.NTF_EMG
    lumet.deviceMac = mac
    lumet.sampleRate = 500.0
    lumet.channelCount = len(lengths)
    lumet.lostPackageCount = 2
    lumet.channelSamples = [[sample(c, i) for i in range(n)] for c, n in enumerate(lengths)]
    return lumet


@pytest.mark.parametrize("off", ["False", "", None])
def test_switching_off(ctx, tmp_path, off):
    assert switch(ctx, str(tmp_path / "on.csv")) == "OK"
    writer = ctx._data_log_thread
    assert switch(ctx, off) == "OK"
    assert ctx._data_log_enabled is False and ctx._data_log_path is None and ctx._data_log_thread is None
    assert not writer.is_alive() and (tmp_path / "on.csv").read_bytes() == HEADER


def test_a_lower_case_false_is_a_file_name(ctx, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert switch(ctx, "false") == "OK"
    assert ctx._data_log_enabled is True and ctx._data_log_path == "false"
    thread = ctx._data_log_thread
    assert thread.name == "DataLog-" + MAC and thread.daemon
    finish(ctx)
    assert (tmp_path / "false").read_bytes() == HEADER


def test_true_asks_for_the_default_file(ctx, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert switch(ctx, "True") == "OK"
    path = ctx._data_log_path
    assert os.path.dirname(path) == str(tmp_path / "Documents" / "sensorketril")
    assert re.fullmatch(r"data_\d{8}_\d{6}\.csv", os.path.basename(path))
    finish(ctx)
    with open(path, "rb") as file:
        assert file.read() == HEADER


def test_a_scripted_run_gives_this_file_byte_for_byte(ctx, tmp_path, data_switch):
    path = tmp_path / "log.csv"
    assert switch(ctx, str(path)) == "OK"
    ctx._write_data_log_raw(bytes([0x01, 0xAB, 0xFF]))
    ctx._fixed_clock = T_FRACTION
    ctx._write_data_log_parsed(record([8, 0, 8]))
    ctx._write_data_log_parsed(record([0, 3], mac=""))  # logged under the context's MAC
    ctx._fixed_clock = T_WHOLE
    ctx._write_data_log_parsed(record([0, 0]))
    ctx._write_data_log_parsed(record([]))
    ctx._write_data_log_raw(bytearray())
    finish(ctx)
    whole, fraction = stamp(T_WHOLE), stamp(T_FRACTION)
    assert "." not in whole and fraction.endswith(".250000")
    expected = HEADER + (
        f"{whole},{MAC},raw,01abff,,,,,,\r\n"
        f'{fraction},{MAC},parsed,,NTF_EMG,500.0,3,2,"[8, 0, 8]",data=0.0|raw=0|imp=0.0|sat=0.0|idx=0|ts=0|ch=0|lost=False\r\n'
        f'{fraction},{MAC},parsed,,NTF_EMG,500.0,2,2,"[0, 3]",data=0.0|raw=1|imp=0.0|sat=0.0|idx=0|ts=0|ch=1|lost=False\r\n'
        f'{whole},{MAC},parsed,,NTF_EMG,500.0,2,2,"[0, 0]",\r\n'
        f"{whole},{MAC},parsed,,NTF_EMG,500.0,0,2,[],\r\n"
        f"{whole},{MAC},raw,,,,,,,\r\n"
    ).encode()
    assert path.read_bytes() == expected


def test_with_the_process_switch_off_nothing_is_queued(ctx, tmp_path):
    assert not Ketril.is_data_log_enabled()
    path = tmp_path / "log.csv"
    assert switch(ctx, str(path)) == "OK"
    ctx._write_data_log_raw(b"\x01")
    ctx._write_data_log_parsed(record([1]))
    assert ctx._data_log_queue.qsize() == 0
    finish(ctx)
    assert path.read_bytes() == HEADER


def test_each_log_keeps_its_own_rows(ctx, tmp_path, data_switch):
    first, second = tmp_path / "first.csv", tmp_path / "second.csv"
    assert switch(ctx, str(first)) == "OK"
    first_queue = ctx._data_log_queue
    ctx._write_data_log_raw(b"\x01")
    assert switch(ctx, str(second)) == "OK"
    assert ctx._data_log_queue is not first_queue and ctx._data_log_queue.maxsize == 1000
    ctx._write_data_log_raw(b"\x02")
    finish(ctx)
    assert first.read_bytes().endswith(b",raw,01,,,,,,\r\n") and b",02," not in first.read_bytes()
    assert second.read_bytes() == HEADER + f"{stamp(T_WHOLE)},{MAC},raw,02,,,,,,\r\n".encode()


@pytest.mark.parametrize("argument", [b"\x01", memoryview(b"\x01"), "01", None])
def test_raw_rows_take_byte_strings_only(ctx, argument, data_switch):
    if isinstance(argument, bytes):
        ctx._write_data_log_raw(argument)
        return
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        ctx._write_data_log_raw(argument)


# --- failures ---------------------------------------------------------------------------


def failed_writer(ctx, path, caplog) -> str:
    with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
        assert switch(ctx, str(path)) == "OK"  # the directory or file fails only in the writer
        thread = ctx._data_log_thread
        thread.join(20)
        assert not thread.is_alive()
    assert ctx._data_log_enabled is True  # the failed state
    [line] = [r.getMessage() for r in caplog.records if "Data log worker failed" in r.getMessage()]
    return line


def test_an_unusable_folder_leaves_the_log_failed(ctx, tmp_path, caplog):
    (tmp_path / "file").write_text("x")
    path = tmp_path / "file" / "sub" / "log.csv"
    line = failed_writer(ctx, path, caplog)
    assert line == f"[OmbrelDataCtx] Data log worker failed: {path} [Errno 20] Not a directory: '{path.parent}'"


def test_a_target_that_is_no_regular_file_is_never_touched(ctx, tmp_path, caplog):
    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    line = failed_writer(ctx, fifo, caplog)
    assert line == f"[OmbrelDataCtx] Data log worker failed: {fifo} not a regular file: '{fifo}'"
    assert fifo.is_fifo()


def test_rows_beyond_the_cap_are_dropped_with_a_warning_every_five_seconds(ctx, tmp_path, caplog, data_switch):
    (tmp_path / "file").write_text("x")
    failed_writer(ctx, tmp_path / "file" / "x.csv", caplog)
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="sensor_sdk"):
        for _ in range(1000):
            ctx._write_data_log_raw(b"\x01")
        assert ctx._data_log_queue.full() and caplog.records == []
        for _ in range(50):  # the 1001st row and more
            ctx._write_data_log_raw(b"\x01")
            ctx._write_data_log_parsed(record([1]))
        ctx._fixed_clock = T_WHOLE + 4.9
        ctx._write_data_log_raw(b"\x01")
        ctx._fixed_clock = T_WHOLE + 5.0
        ctx._write_data_log_raw(b"\x01")
        ctx._write_data_log_parsed(record([1]))
    assert [r.getMessage() for r in caplog.records] == [
        "[OmbrelDataCtx] Data log queue full, dropping raw log entry",
        "[OmbrelDataCtx] Data log queue full, dropping parsed log entry",
        "[OmbrelDataCtx] Data log queue full, dropping raw log entry",
        "[OmbrelDataCtx] Data log queue full, dropping parsed log entry",
    ]
    assert ctx._data_log_queue.qsize() == 1000


@pytest.mark.parametrize("path", [5, b"log.csv", "log\0.csv"])
def test_a_path_that_is_no_text_fails_the_switch(ctx, caplog, path):
    with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
        result = switch(ctx, path)
    assert result.startswith("ERROR: ") and ctx._data_log_enabled is False and ctx._data_log_path == path
    [line] = [r.getMessage() for r in caplog.records]
    assert line.startswith(f"[OmbrelDataCtx] setDebugCSV failed: {path} ") and caplog.records[0].exc_info
    assert ctx._data_log_thread is None


def test_close_stops_the_writer_and_keeps_the_switch(tmp_path, data_switch):
    ctx = velmora.OmbrelDataCtx(None, MAC, queue.Queue())
    path = tmp_path / "log.csv"
    assert switch(ctx, str(path)) == "OK"
    thread = ctx._data_log_thread
    ctx._write_data_log_raw(b"\x07")
    ctx.close()
    assert not thread.is_alive() and ctx._data_log_enabled is True
    assert path.read_bytes().endswith(b",raw,07,,,,,,\r\n")


# Records flow through the intake with the data log on while the disk fills up: the
# writer fails, the rows pile up and are dropped, and every record still arrives.
FULL_DISK = """
import asyncio, os, queue, resource, signal, sys
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
os.environ["HOME"] = os.getcwd()
import _sensor_sim_stream as streams
from fake_zentor import Feeder
from velmora_support import MAC, Collector, configure, new_context, run_until
from log_capture import capture
from sensor.ketril import Ketril

logs = capture("sensor_sdk")
stream = streams.generate("eeg", "concat", MAC, None, 600, {{}}, 3, 120)
ctx = new_context()
ctx._fixed_clock = 1_000_000.0  # the drop warnings' rate limit never runs out, however slow the run
configure(ctx, "eeg", "concat")
Ketril.set_data_log_enabled(True)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
assert asyncio.run(ctx.setDebugCSV(os.path.join(os.getcwd(), "log.csv"))) == "OK"
ctx._is_data_transfering = True
collector = Collector()
feeder = Feeder(ctx._rawDataBuffer, stream["notifications"])
want = len(stream["truth"])
asyncio.run(run_until(ctx._process_data(queue.Queue(2000), collector.data, collector.error),
                      lambda: len(collector.records) >= want and feeder.done.is_set()))
ctx._data_log_thread.join(20)
print(len(collector.records), want, ctx._data_log_thread.is_alive(), os.path.getsize("log.csv"))
print([m for m in logs.messages if "Data log" in m])
ctx.close()
"""


def test_a_full_disk_costs_no_record(tmp_path):
    result = run_python(FULL_DISK.format(limit=8192), cwd=str(tmp_path))
    counts, lines = result.stdout.splitlines()
    delivered, wanted, alive, size = counts.split()
    assert delivered == wanted and alive == "False" and int(size) <= 8192
    log = os.path.join(str(tmp_path), "log.csv")
    # Rows pile up behind the failed writer (or, on a loaded machine, before it first runs);
    # on the pinned clock the drops warn once per kind.
    assert sorted(ast.literal_eval(lines)) == [
        "[OmbrelDataCtx] Data log queue full, dropping parsed log entry",
        "[OmbrelDataCtx] Data log queue full, dropping raw log entry",
        f"[OmbrelDataCtx] Data log worker failed: {log} [Errno 27] File too large: '{log}'"]


def truth_record(truth: tuple) -> Lumet:
    """A generator truth record as the decoder holds it before serialisation (values not narrowed)."""
    _slot, data_type, mac, rate, channels, per_record, lost, samples = truth
    record = Lumet()
    record.dataType, record.deviceMac, record.sampleRate = DataType(data_type), mac, rate
    record.channelCount, record.minPackageSampleCount, record.lostPackageCount = channels, per_record, lost
    rows = []
    for channel in samples:
        row = []
        for ts, ch, idx, raw, d, imp, sat, is_lost in channel:
            s = Sample()
            s.timeStampInMs, s.channelIndex, s.sampleIndex, s.rawData = ts, ch, idx, raw
            s.data, s.impedance, s.saturation, s.isLost = d, imp, sat, is_lost
            row.append(s)
        rows.append(row)
    record.channelSamples = rows
    return record


def test_rows_of_the_intake_follow_each_payload_and_record_in_order(tmp_path, data_switch):
    """The intake's raw rows and parsed rows are the rows the two writers make of the same payloads
    and of the records as decoded, before the wire table narrows their values to float32."""
    stream = streams.generate("eeg", "concat", MAC, None, 40, {}, 5, 120)
    intake_path, direct_path = tmp_path / "intake.csv", tmp_path / "direct.csv"
    live, direct = new_context(), new_context()
    try:
        for context, path in ((live, intake_path), (direct, direct_path)):
            configure(context, "eeg", "concat")
            context._fixed_clock = T_FRACTION
            assert switch(context, str(path)) == "OK"
        live._is_data_transfering = True
        collector = Collector()
        for item in stream["notifications"]:
            live._rawDataBuffer.put(item)
        asyncio.run(run_until(live._process_data(queue.Queue(2000), collector.data),
                              lambda: len(collector.records) >= len(stream["truth"])))
        finish(live)
        for item in stream["notifications"]:
            direct._write_data_log_raw(item)
        truth = {truth_key(t): t for t in stream["truth"]}
        for record in collector.records:
            direct._write_data_log_parsed(truth_record(truth[record_key(record)]))
        finish(direct)
    finally:
        live.close()
        direct.close()
    intake_rows, direct_rows = intake_path.read_bytes().splitlines(), direct_path.read_bytes().splitlines()
    assert sorted(intake_rows) == sorted(direct_rows) and len(intake_rows) > 1 + len(stream["notifications"])
    parsed = [row for row in intake_rows if b",parsed," in row]
    assert parsed == [row for row in direct_rows if b",parsed," in row]  # records in delivery order
    assert intake_rows[1].split(b",")[2] == b"raw"  # a record's row follows the payloads that made it
