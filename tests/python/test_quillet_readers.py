"""Readers of recordings: iter_bin_records, read_bin_record_at, read_bin_config."""

import io
import math
import os
import pathlib
import struct

import pytest

from bin_recording import capture_quillet, parse_records, quillet_lines, record
from sensor import quillet

CONFIG = quillet.encode_bin_config({"device_name": "first", "droviks": [{"type_index": 5, "channel_count": 8, "package_sample_count": 16}]})
RECORDS = [
    (3, 1_700_000_000_000, bytes(16)),
    (1, 1_700_000_000_001, CONFIG),
    (2, 1_700_000_000_002, b""),
    (2, 1_700_000_000_003, bytes(range(244))),
    (9, 2**64 - 1, b"\x01\x02\x03"),
]


def write(path, *chunks):
    path.write_bytes(b"".join(chunks))
    return str(path)


def open_fds():
    return set(os.listdir("/proc/self/fd"))


@pytest.fixture
def recording(tmp_path):
    return write(tmp_path / "rec_20240101_120000.bin", *(record(*r) for r in RECORDS))


def test_records_come_back_as_written_byte_by_byte(recording):
    assert list(quillet.iter_bin_records(recording)) == RECORDS


def test_cut_at_every_offset_delivers_the_complete_records_before_it(tmp_path):
    data = b"".join(record(*r) for r in RECORDS)
    ends = []
    for r in RECORDS:
        ends.append((ends[-1] if ends else 0) + 13 + len(r[2]))
    path = tmp_path / "cut_20240101_120000.bin"
    for cut in range(len(data) + 1):
        path.write_bytes(data[:cut])
        complete = sum(end <= cut for end in ends)
        assert list(quillet.iter_bin_records(str(path))) == RECORDS[:complete], cut


def test_a_corrupted_byte_at_every_offset_reads_as_the_format_says(tmp_path):
    data = b"".join(record(*r) for r in RECORDS)
    path = tmp_path / "bad_20240101_120000.bin"
    for offset in range(len(data)):
        corrupted = bytearray(data)
        corrupted[offset] ^= 0xFF
        path.write_bytes(corrupted)
        expected = [r[:3] for r in parse_records(corrupted)]
        assert list(quillet.iter_bin_records(str(path))) == expected, offset
        configs = [payload for record_type, _, payload in expected if record_type == 1]
        assert quillet.read_bin_config(str(path)) == (quillet.decode_bin_config(configs[0]) if configs else None), offset


def test_length_limit_is_inclusive(tmp_path):
    largest = quillet._MAX_RECORD_LENGTH
    path = write(tmp_path / "big_20240101_120000.bin", record(2, 1, bytes(largest)), record(2, 2, b"after"))
    assert [(ts, len(payload)) for _, ts, payload in quillet.iter_bin_records(path)] == [(1, largest), (2, 5)]
    path = write(tmp_path / "over_20240101_120000.bin", record(2, 1, b"a"), record(2, 2, bytes(largest + 1)), record(2, 3, b"c"))
    assert [ts for _, ts, _ in quillet.iter_bin_records(path)] == [1]


def test_damaged_length_hides_the_tail(tmp_path):
    path = write(tmp_path / "d_20240101_120000.bin", record(2, 1, b"ab"), record(2, 2, b"ab", length=1000), record(2, 3, b"c"))
    assert [ts for _, ts, _ in quillet.iter_bin_records(path)] == [1]


def test_empty_file_holds_no_record(tmp_path):
    path = write(tmp_path / "e_20240101_120000.bin")
    assert list(quillet.iter_bin_records(path)) == []
    assert quillet.read_bin_config(path) is None


def test_nothing_is_opened_before_the_first_request(tmp_path):
    records = quillet.iter_bin_records(str(tmp_path / "missing.bin"))
    with pytest.raises(FileNotFoundError) as raised:
        next(records)
    assert raised.value.filename == str(tmp_path / "missing.bin")
    assert list(records) == []
    with pytest.raises(IsADirectoryError):
        next(quillet.iter_bin_records(str(tmp_path)))
    records = quillet.iter_bin_records(str(tmp_path / "nul\0.bin"))  # the system refuses it only when opening
    with pytest.raises(ValueError):
        next(records)
    assert list(records) == []


@pytest.mark.parametrize("path", [None, b"/tmp/x.bin", pathlib.Path("/tmp/x.bin"), 3])
def test_path_must_be_text_at_the_call(path):
    for reader in (quillet.iter_bin_records, quillet.read_bin_config):
        with pytest.raises(TypeError, match="Argument 'path' has incorrect type"):
            reader(path)


def test_abandoning_the_sequence_closes_the_file(recording):
    before = open_fds()
    records = quillet.iter_bin_records(recording)
    assert next(records)[0] == 3
    assert len(open_fds() - before) == 1
    del records
    assert open_fds() == before

    records = quillet.iter_bin_records(recording)
    next(records)
    records.close()
    assert open_fds() == before
    assert list(records) == []

    with quillet.iter_bin_records(recording) as records:
        next(records)
    assert open_fds() == before

    list(quillet.iter_bin_records(recording))
    assert open_fds() == before


def test_sequences_over_one_file_are_independent(recording):
    first, second = quillet.iter_bin_records(recording), quillet.iter_bin_records(recording)
    assert next(first) == next(second) == RECORDS[0]
    assert next(first) == RECORDS[1]
    assert list(second) == RECORDS[1:]
    assert list(first) == RECORDS[2:]


def test_fifo_never_blocks_the_reader(tmp_path):
    fifo = str(tmp_path / "f_20240101_120000.bin")
    os.mkfifo(fifo)
    assert list(quillet.iter_bin_records(fifo)) == []  # no writer: at its end at once
    keeper = os.open(fifo, os.O_RDWR)  # a writer that sends nothing
    try:
        with pytest.raises(BlockingIOError):
            list(quillet.iter_bin_records(fifo))
        assert quillet.read_bin_config(fifo) is None
    finally:
        os.close(keeper)


@pytest.fixture
def two_records(tmp_path):
    # The second record starts at offset 13.
    path = write(tmp_path / "t_20240101_120000.bin", record(2, 5, b""), record(2, 6, b"ab"))
    with open(path, "rb") as f:
        yield f


@pytest.mark.parametrize(
    "offset, expected, position",
    [
        (0, (2, 5, b""), 13),
        (13, (2, 6, b"ab"), 28),
        (13.9, (2, 6, b"ab"), 28),
        (28, None, 28),
        (27, None, 28),
        (-1, None, None),
        (math.nan, None, None),
        (math.inf, None, None),
        (2**70, None, None),
    ],
)
def test_read_at(two_records, offset, expected, position):
    assert quillet.read_bin_record_at(two_records, offset) == expected
    if position is not None:
        assert two_records.tell() == position


@pytest.mark.parametrize("offset", ["13", None, b"\x00", [0]])
def test_read_at_refuses_offsets_that_are_no_number(two_records, offset):
    with pytest.raises(TypeError):
        quillet.read_bin_record_at(two_records, offset)


class BytearrayReader(io.BytesIO):
    def read(self, size=-1):
        return bytearray(super().read(size))


@pytest.mark.parametrize(
    "f",
    [
        object(),
        io.StringIO("x" * 40),
        BytearrayReader(record(2, 1, b"x")),
        io.BytesIO(record(2, 1, b"", length=quillet._MAX_RECORD_LENGTH + 1) + bytes(100)),
        io.BytesIO(record(2, 1, b"abcdef")[:-1]),
    ],
    ids=["no file", "text file", "reads bytearray", "length over limit", "cut payload"],
)
def test_read_at_answers_unsuitable_files_with_none(f):
    assert quillet.read_bin_record_at(f, 0) is None


def test_read_at_on_a_closed_file(two_records):
    two_records.close()
    assert quillet.read_bin_record_at(two_records, 0) is None


def test_read_at_follows_a_live_writer(tmp_path):
    path = str(tmp_path / "live_20240101_120000.bin")
    writer = quillet.BinRecordWriter(path)
    with open(path, "rb") as f:
        assert quillet.read_bin_record_at(f, 0) is None
        offsets = [writer.write_data(bytes([i]) * 20) for i in range(5)]
        writer.flush()
        assert quillet.read_bin_record_at(f, 0)[0] == 3
        for i, offset in enumerate(offsets):
            assert quillet.read_bin_record_at(f, offset)[::2] == (2, bytes([i]) * 20)
    writer.close()


def test_read_bin_config_takes_the_first_configuration_record(tmp_path):
    second = quillet.encode_bin_config({"device_name": "second"})
    path = write(tmp_path / "c_20240101_120000.bin", record(3, 1, bytes(16)), record(2, 2, b"x"), record(1, 3, CONFIG), record(1, 4, second))
    assert quillet.read_bin_config(path) == quillet.decode_bin_config(CONFIG)
    assert quillet.read_bin_config(path)["device_name"] == "first"


def test_read_bin_config_gives_up_on_a_bad_first_configuration(tmp_path):
    bad = b"\x00\x00\x00\x00" + CONFIG[4:]
    path = write(tmp_path / "c_20240101_120000.bin", record(1, 1, bad), record(1, 2, CONFIG))
    assert quillet.read_bin_config(path) is None
    path = write(tmp_path / "s_20240101_120000.bin", record(1, 1, CONFIG[:1023]), record(1, 2, CONFIG))
    assert quillet.read_bin_config(path) is None


def test_read_bin_config_without_configuration_or_file(tmp_path, caplog):
    capture_quillet(caplog)
    assert quillet.read_bin_config(write(tmp_path / "n_20240101_120000.bin", record(3, 1, bytes(16)))) is None
    assert quillet.read_bin_config(str(tmp_path / "missing.bin")) is None
    assert quillet.read_bin_config(str(tmp_path)) is None
    assert quillet.read_bin_config(str(tmp_path / "nul\0.bin")) is None
    assert quillet_lines(caplog) == []


def test_read_bin_config_keeps_the_decoder_warning(tmp_path, caplog):
    capture_quillet(caplog)
    version3 = CONFIG[:4] + struct.pack("<I", 3) + CONFIG[8:]
    assert quillet.read_bin_config(write(tmp_path / "v_20240101_120000.bin", record(1, 1, version3))) is None
    assert quillet_lines(caplog) == [("WARNING", "不支持的 bin 配置版本: 3（当前支持: [2]）")]


def test_reader_arguments_use_the_host_wording(recording):
    with pytest.raises(TypeError, match=r"iter_bin_records\(\) takes exactly 1 positional argument \(2 given\)"):
        quillet.iter_bin_records(recording, 1)
    with pytest.raises(TypeError, match=r"read_bin_record_at\(\) takes exactly 2 positional arguments \(1 given\)"):
        quillet.read_bin_record_at(io.BytesIO())
