"""BinRecordWriter: framing, offsets, flush points, back-fill, refusals, failures, concurrent writers."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from bin_recording import FRAME, HEADER_PAYLOAD, capture_quillet, parse_records, quillet_lines
from fresh_interpreter import run_python
from sensor import quillet

FAILURE = "bin 文件写入失败，已停止记录: "
SUPPORT_DIR = os.path.join(os.path.dirname(__file__), os.pardir, "support")


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "rec_20240101_120000.bin")


def now_ms():
    return int(time.time() * 1000)


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def writer_fd(path):
    """The descriptor through which this process writes `path`."""
    for name in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{name}") == path:
                return int(name)
        except OSError:
            pass
    raise AssertionError("no descriptor open on " + path)


def test_new_writer_holds_one_placeholder_header(path):
    before = now_ms()
    writer = quillet.BinRecordWriter(path)
    after = now_ms()
    writer.flush()
    data = file_bytes(path)
    assert len(data) == 29
    record_type, ts, length = FRAME.unpack_from(data)
    assert (record_type, length, data[13:]) == (3, 16, bytes(16))
    assert before <= ts <= after
    assert (writer._count, writer._offset, writer._flush_interval) == (1, 29, 64)
    assert (writer.path, writer._path, writer.failed, writer._failed) == (path, path, False, False)
    assert (writer._first_data_ts, writer._last_data_ts) == (None, None)
    writer.close()


def test_offsets_follow_frames_and_payloads(path):
    writer = quillet.BinRecordWriter(path)
    offsets = [
        writer.write_data(b"abc"),
        writer.write_data(bytearray(b"")),
        writer.write_record(9, memoryview(b"xyz" * 100), 5),
        writer.write_record(quillet.BIN_RECORD_HEADER, bytes(16), 2**64 - 1),
        writer.write_data(b"z"),
    ]
    assert offsets == [29, 29 + 16, 29 + 16 + 13, 29 + 16 + 13 + 313, 29 + 16 + 13 + 313 + 29]
    assert (writer._count, writer._offset) == (6, offsets[-1] + 14)
    writer.close()
    records = parse_records(file_bytes(path))
    assert [r[3] for r in records][1:] == offsets
    assert [(r[0], r[2]) for r in records[1:]] == [(2, b"abc"), (2, b""), (9, b"xyz" * 100), (3, bytes(16)), (2, b"z")]
    assert records[3][1] == 5 and records[4][1] == 2**64 - 1


@pytest.mark.parametrize(
    "flush_interval, records_before_flush",
    [(None, 63), (64, 63), (3, 2), (1, 0), (0, 0), (-7, 0), (2.9, 1)],
)
def test_records_reach_the_file_every_flush_interval(path, flush_interval, records_before_flush):
    args = () if flush_interval is None else (flush_interval,)
    writer = quillet.BinRecordWriter(path, *args)
    with open(path, "rb") as other:
        for _ in range(records_before_flush):
            assert os.path.getsize(path) == 0
            writer.write_data(b"x" * 244)
        if records_before_flush:
            assert os.path.getsize(path) == 29 + records_before_flush * 257
        else:
            assert os.path.getsize(path) == 29
        assert quillet.read_bin_record_at(other, 0)[0] == 3
    writer.close()


def test_flush_makes_records_readable_by_offset(path):
    writer = quillet.BinRecordWriter(path)
    offset = writer.write_data(b"payload")
    with open(path, "rb") as other:
        assert quillet.read_bin_record_at(other, offset) is None
        writer.flush()
        assert quillet.read_bin_record_at(other, offset)[::2] == (2, b"payload")
    writer.close()


def test_close_back_fills_first_and_last_data_in_write_order(path, caplog):
    capture_quillet(caplog)
    writer = quillet.BinRecordWriter(path)
    writer.write_config({})
    writer.write_record(quillet.BIN_RECORD_DATA, b"a", 900)
    writer.write_record(quillet.BIN_RECORD_DATA, b"b", 100)
    writer.write_record(7, b"c", 5000)
    assert (writer._first_data_ts, writer._last_data_ts) == (900, 100)
    writer.close()
    writer.close()
    data = file_bytes(path)
    assert HEADER_PAYLOAD.unpack_from(data, 13) == (900, 100)
    assert len(parse_records(data)) == 5
    assert writer.write_data(b"late") is None
    writer.flush()
    assert file_bytes(path) == data
    assert writer.failed is False
    assert quillet_lines(caplog) == []


def test_close_without_data_keeps_zeros(path):
    writer = quillet.BinRecordWriter(path)
    writer.write_config({})
    writer.close()
    assert HEADER_PAYLOAD.unpack_from(file_bytes(path), 13) == (0, 0)


def test_unclosed_writer_keeps_the_placeholder_but_loses_no_record(path):
    writer = quillet.BinRecordWriter(path)
    writer.write_data(b"kept")
    del writer
    data = file_bytes(path)
    assert HEADER_PAYLOAD.unpack_from(data, 13) == (0, 0)
    assert parse_records(data)[-1][2] == b"kept"


@pytest.mark.parametrize(
    "args, reason",
    [
        ((256, b""), "record type 256 is outside 0..255"),
        ((-1, b""), "record type -1 is outside 0..255"),
        ((2**70, b""), f"record type {2**70} is outside 0..255"),
        ((1.5, b""), "record type must be an integer, not float"),
        (("2", b""), "record type must be an integer, not str"),
        ((2, b"", -1), "timestamp -1 is outside 0..18446744073709551615"),
        ((2, b"", 2**64), f"timestamp {2**64} is outside 0..18446744073709551615"),
        ((2, b"", 1.5), "timestamp must be an integer, not float"),
        ((2, "text"), "payload must be a bytes-like object, not str"),
        ((2, None), "payload must be a bytes-like object, not NoneType"),
        ((2, [1, 2]), "payload must be a bytes-like object, not list"),
    ],
)
def test_values_that_fit_no_frame_field_refuse_only_that_call(path, caplog, args, reason):
    capture_quillet(caplog)
    writer = quillet.BinRecordWriter(path)
    assert writer.write_record(*args) is None
    assert quillet_lines(caplog) == [("ERROR", f"bin record refused: {path} ({reason})")]
    assert (writer.failed, writer._count, writer._offset) == (False, 1, 29)
    assert writer.write_data(b"next") == 29
    writer.close()
    assert [r[2] for r in parse_records(file_bytes(path))][1:] == [b"next"]


def test_payloads_no_reader_could_read_back_are_refused(path, caplog):
    capture_quillet(caplog)
    writer = quillet.BinRecordWriter(path)
    assert writer.write_data(bytes(quillet._MAX_RECORD_LENGTH + 1)) is None
    assert quillet_lines(caplog) == [
        ("ERROR", f"bin record refused: {path} (payload of 67108865 bytes exceeds the record limit of 67108864 bytes)")
    ]
    assert writer.write_data(bytes(quillet._MAX_RECORD_LENGTH)) == 29
    assert writer.write_data(b"after") == 29 + 13 + quillet._MAX_RECORD_LENGTH
    writer.close()
    assert [len(payload) for _, _, payload in quillet.iter_bin_records(path)] == [16, 67108864, 5]


def test_noncontiguous_buffer_is_refused(path):
    writer = quillet.BinRecordWriter(path)
    assert writer.write_data(memoryview(b"abcdef")[::2]) is None
    assert writer.write_data(memoryview(b"abcdef")[1:3]) == 29
    writer.close()


def test_second_writer_on_the_same_file_is_refused(path):
    first = quillet.BinRecordWriter(path, 1)
    first.write_data(b"one")
    with pytest.raises(BlockingIOError) as raised:
        quillet.BinRecordWriter(path)
    assert raised.value.filename == path
    assert first.write_data(b"two") == 29 + 16
    first.close()
    assert [r[2] for r in parse_records(file_bytes(path))][1:] == [b"one", b"two"]
    again = quillet.BinRecordWriter(path, 1)  # a closed recording's name may be reused; it starts afresh
    assert os.path.getsize(path) == 29
    again.close()


def test_second_writer_in_another_process_is_refused(path):
    writer = quillet.BinRecordWriter(path)
    result = run_python(
        f"""
        from sensor import quillet
        try:
            quillet.BinRecordWriter({path!r})
        except BlockingIOError:
            print("refused")
        """
    )
    assert result.stdout.strip() == "refused"
    writer.close()


def test_path_without_directory_is_created_in_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    quillet.BinRecordWriter("plain_20240101_120000.bin").close()
    assert (tmp_path / "plain_20240101_120000.bin").stat().st_size == 29


def test_missing_directories_are_created(tmp_path):
    path = str(tmp_path / "a" / "b" / "rec_20240101_120000.bin")
    quillet.BinRecordWriter(path).close()
    assert os.path.getsize(path) == 29


def test_file_system_errors_reach_the_constructor(tmp_path, caplog):
    capture_quillet(caplog)
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    with pytest.raises(OSError) as raised:
        quillet.BinRecordWriter(str(blocker / "sub" / "rec_20240101_120000.bin"))
    assert raised.value.filename == str(blocker / "sub")
    with pytest.raises(IsADirectoryError):
        quillet.BinRecordWriter(str(tmp_path))
    with pytest.raises(ValueError):
        quillet.BinRecordWriter(str(tmp_path / "nul\0.bin"))
    assert quillet_lines(caplog) == []


@pytest.mark.parametrize("bad_path", [None, b"/tmp/x.bin", 5])
def test_path_must_be_text(bad_path):
    with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
        quillet.BinRecordWriter(bad_path)


def test_write_config_errors_leave_the_writer_untouched(path):
    writer = quillet.BinRecordWriter(path)
    with pytest.raises(TypeError):
        writer.write_config({"droviks": [{"type_index": 1, "sample_rate": None}]})
    with pytest.raises(TypeError):
        writer.write_config([])
    assert (writer.failed, writer._count, writer._offset) == (False, 1, 29)
    assert writer.write_config({"device_name": "dev"}) == 29
    writer.close()
    assert quillet.read_bin_config(path)["device_name"] == "dev"


def redirect_writes(path, flags, target):
    """Points the writer's descriptor at another file, the way a failing disk or a lost file would show."""
    replacement = os.open(target, flags)
    try:
        os.dup2(replacement, writer_fd(path))
    finally:
        os.close(replacement)


@pytest.mark.parametrize(
    "target, flags, reason",
    [("/dev/full", os.O_WRONLY, "磁盘空间不足"), (None, os.O_RDONLY, "Bad file descriptor")],
    ids=["disk full", "file no longer writable"],
)
def test_first_write_failure_logs_once_and_disables_the_writer(path, caplog, target, flags, reason):
    capture_quillet(caplog)
    writer = quillet.BinRecordWriter(path, 4)
    writer.write_data(b"a" * 10)
    writer.flush()
    redirect_writes(path, flags, target or path)
    results = [writer.write_data(b"b" * 10) for _ in range(10)]
    assert results[0] == 29 + 23  # record 3: still buffered
    assert results[1:] == [None] * 9  # record 4 is flushed, and fails
    assert writer.failed and writer._failed
    writer.flush()
    writer.close()
    assert writer.write_config({}) is None
    assert quillet_lines(caplog) == [("ERROR", f"{FAILURE}{path} ({reason})")]
    assert parse_records(file_bytes(path))[-1][2] == b"a" * 10


def test_header_write_failure_gives_a_failed_writer(caplog):
    capture_quillet(caplog)
    writer = quillet.BinRecordWriter("/dev/full", 1)
    assert writer.failed
    assert writer.write_data(b"x") is None
    assert quillet_lines(caplog) == [("ERROR", f"{FAILURE}/dev/full (磁盘空间不足)")]


FILL_SCRIPT = textwrap.dedent(
    """
    import json, resource, signal, sys
    from bin_recording import parse_records
    from log_capture import capture
    from sensor import quillet

    lines = capture("sensor_sdk").messages
    path, limit = sys.argv[1], int(sys.argv[2])
    if limit:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    writer = quillet.BinRecordWriter(path, 3)
    offsets = []
    for i in range(100000):
        offset = writer.write_data(bytes([i % 256]) * 244)
        if offset is None:
            break
        offsets.append(offset)
    writer.close()
    with open(path, "rb") as f:
        data = f.read()
    records = parse_records(data)
    print(json.dumps({
        "failed": writer.failed, "lines": lines, "size": len(data), "offsets": offsets,
        "records": [[r[0], r[2] == bytes([r[2][0]]) * 244 if r[0] == 2 else True, r[3]] for r in records],
        "header": list(data[13:29]),
    }))
    """
)


def run_fill(path, limit, wrapper=()):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SUPPORT_DIR))
    result = subprocess.run(
        [*wrapper, sys.executable, "-P", "-c", FILL_SCRIPT, path, str(limit)],
        capture_output=True, text=True, timeout=120, env=env, cwd="/",
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def check_filled(outcome, path, reason):
    assert outcome["failed"] is True
    assert outcome["lines"] == [f"[Quillet] {FAILURE}{path} ({reason})"]
    assert outcome["header"] == [0] * 16  # the back-fill never happened
    records = outcome["records"]
    assert records[0][0] == 3 and all(intact for _, intact, _ in records)
    # Every record that reached the disk is whole and where the writer said; only a cut tail is lost.
    assert [offset for _, _, offset in records[1:]] == outcome["offsets"][: len(records) - 1]
    assert len(records) > 1


def test_size_limit_failure_leaves_a_readable_prefix(path):
    outcome = run_fill(path, 20000)
    check_filled(outcome, path, "File too large")
    assert outcome["size"] == 20000


def test_full_file_system_leaves_a_readable_prefix(tmp_path):
    unshare = shutil.which("unshare")
    mount_point = tmp_path / "small"
    mount_point.mkdir()
    probe = subprocess.run([unshare or "unshare", "-rm", "true"], capture_output=True) if unshare else None
    if probe is None or probe.returncode != 0:
        pytest.skip("no user and mount namespaces here for a private tmpfs")
    path = str(mount_point / "rec_20240101_120000.bin")
    script = f'mount -t tmpfs -o size=64k tmpfs "{mount_point}" && exec "$@"'
    outcome = run_fill(path, 0, wrapper=[unshare, "-rm", "sh", "-c", script, "sh"])
    check_filled(outcome, path, "磁盘空间不足")


def test_concurrent_writers_keep_records_whole(path):
    writer = quillet.BinRecordWriter(path)
    threads_count, per_thread = 8, 5000
    offsets = [[] for _ in range(threads_count)]
    start = threading.Barrier(threads_count)

    def produce(t):
        start.wait()
        for i in range(per_thread):
            offsets[t].append(writer.write_data(bytes([t]) * (1 + (i * 31 + t) % 244) + i.to_bytes(4, "little")))

    threads = [threading.Thread(target=produce, args=(t,)) for t in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    writer.close()

    data = file_bytes(path)
    records = parse_records(data)
    assert len(records) == 1 + threads_count * per_thread
    assert records[-1][3] + 13 + len(records[-1][2]) == len(data)
    by_offset = {offset: index for index, (_, _, _, offset) in enumerate(records)}
    for t in range(threads_count):
        indices = [by_offset[offset] for offset in offsets[t]]
        assert indices == sorted(indices)
        for i, index in enumerate(indices):
            payload = records[index][2]
            assert payload == bytes([t]) * (1 + (i * 31 + t) % 244) + i.to_bytes(4, "little")
    data_ts = [ts for record_type, ts, _, _ in records if record_type == 2]
    assert HEADER_PAYLOAD.unpack_from(data, 13) == (data_ts[0], data_ts[-1])


def test_close_while_other_threads_write(path):
    writer = quillet.BinRecordWriter(path)
    stop = threading.Event()
    results = [[] for _ in range(4)]
    wrote = [threading.Event() for _ in results]
    refused = [threading.Event() for _ in results]

    def produce(mine, wrote, refused):
        while not stop.is_set():
            offset = writer.write_data(b"x" * 100)
            mine.append(offset)
            (wrote if offset is not None else refused).set()

    threads = [threading.Thread(target=produce, args=args) for args in zip(results, wrote, refused)]
    for thread in threads:
        thread.start()
    assert all(event.wait(10) for event in wrote)  # every thread is writing when the close comes
    writer.close()
    assert all(event.wait(10) for event in refused)
    stop.set()
    for thread in threads:
        thread.join(timeout=10)
    for mine in results:
        # Each thread's writes succeed until the close, and none after it.
        written = [offset for offset in mine if offset is not None]
        assert mine[: len(written)] == written and None in mine
    written = sorted(offset for mine in results for offset in mine if offset is not None)
    assert [r[3] for r in parse_records(file_bytes(path))][1:] == written
    assert not writer.failed


def test_method_arguments_use_the_host_wording(path):
    writer = quillet.BinRecordWriter(path)
    with pytest.raises(TypeError, match=r"write_data\(\) takes exactly 1 positional argument \(2 given\)"):
        writer.write_data(b"a", b"b")
    with pytest.raises(TypeError, match=r"write_record\(\) got an unexpected keyword argument 'ts'"):
        writer.write_record(2, b"", ts=5)
    with pytest.raises(TypeError, match=r"flush\(\) takes exactly 0 positional arguments \(1 given\)"):
        writer.flush(1)
    with pytest.raises(TypeError, match="Argument 'flush_interval' has incorrect type"):
        quillet.BinRecordWriter(path + "2", "64")
    assert writer.write_record(record_type=2, payload=b"kw", ts_ms=None) == 29
    writer.close()
