"""The .bin format as other modules import it, and an independent reading of what the writer produces."""

import struct
import time

import pytest

from bin_recording import FRAME, HEADER_PAYLOAD, decode_config, parse_records
from sensor import quillet


@pytest.mark.parametrize(
    "name, value",
    [
        ("_TAG", "Quillet"),
        ("BIN_RECORD_CONFIG", 1),
        ("BIN_RECORD_DATA", 2),
        ("BIN_RECORD_HEADER", 3),
        ("_HEADER_SIZE", 13),
        ("_HEADER_PAYLOAD_SIZE", 16),
        ("_MAX_RECORD_LENGTH", 67108864),
        ("_DEFAULT_FLUSH_INTERVAL", 64),
        ("BIN_CONFIG_STRUCT_SIZE", 1024),
        ("BIN_CONFIG_MAGIC", 0x47464342),
        ("BIN_CONFIG_VERSION", 2),
        ("_CONFIG_MAX_DROVIKS", 14),
        ("_CONFIG_DEVICE_INFO_PREFIXES",
         ("Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat")),
    ],
)
def test_constants(name, value):
    assert getattr(quillet, name) == value


@pytest.mark.parametrize(
    "name, layout, size",
    [
        ("_HEADER_STRUCT", "<BQI", 13),
        ("_HEADER_PAYLOAD_STRUCT", "<QQ", 16),
        ("_CONFIG_MAGIC_VERSION_STRUCT", "<II", 8),
        ("_CONFIG_HEADER_STRUCT", "<II18sBBBB2xi4xqq32s", 88),
        ("_CONFIG_DEVICE_INFO_STRUCT", "<32s32s32s32sH12B12H34x", 200),
        ("_CONFIG_DROVIK_STRUCT", "<ddQiBBBBB3xHH8x", 48),
    ],
)
def test_layouts_are_real_structs(name, layout, size):
    layout_struct = getattr(quillet, name)
    assert isinstance(layout_struct, struct.Struct)
    assert (layout_struct.format, layout_struct.size) == (layout, size)


def test_decoder_table_holds_version_2():
    assert quillet._CONFIG_DECODERS == {2: quillet._decode_bin_config_v2}


@pytest.mark.parametrize(
    "name, matches",
    [
        ("a_20240101_120000.bin", True),
        ("a_b_20240101_120000.bin", True),
        ("0A1B2C3D4E5F-2_20240101_120000.bin", True),
        ("_20240101_120000.bin", False),
        ("a_2024010_120000.bin", False),
        ("a_20240101_120000.BIN", False),
        ("a_20240101_120000.bin\n", False),
        ("a\nb_20240101_120000.bin", False),
        ("a_２0240101_120000.bin", False),
        ("a_٢0240101_120000.bin", False),
        ("a_20240101_120000.bin.tmp", False),
    ],
)
def test_name_pattern_matches_whole_names_with_ascii_digits(name, matches):
    assert bool(quillet._BIN_FILE_PATTERN.match(name)) is matches


def test_independent_reader_reads_what_the_writer_wrote(tmp_path):
    path = str(tmp_path / "rec_20240101_120000.bin")
    config = {"device_mac": "0a1b2c3d4e5f", "chip_type": 0,
              "droviks": [{"type_index": 5, "channel_count": 8, "package_sample_count": 16, "sample_rate": 1000}]}
    before = int(time.time() * 1000)
    writer = quillet.BinRecordWriter(path)
    offsets = [writer.write_data(b"\x01" * 244), writer.write_config(config), writer.write_data(b""),
               writer.write_record(7, b"other", 42), writer.write_data(b"\x02" * 20)]
    writer.close()
    after = int(time.time() * 1000)
    with open(path, "rb") as f:
        data = f.read()

    records = parse_records(data)
    assert sum(FRAME.size + len(r[2]) for r in records) == len(data)
    assert [(r[0], r[3]) for r in records] == [(3, 0), (2, 29), (1, 29 + 257), (2, 29 + 257 + 1037), (7, 29 + 257 + 1037 + 13),
                                               (2, 29 + 257 + 1037 + 13 + 18)]
    assert [r[3] for r in records[1:]] == offsets
    assert [r[2] for r in records[1:]] == [b"\x01" * 244, quillet.encode_bin_config(config), b"", b"other", b"\x02" * 20]
    data_ts = [r[1] for r in records if r[0] == 2]
    assert all(before <= ts <= after for r in records if r[0] != 7 for ts in [r[1]])
    assert records[4][1] == 42
    assert HEADER_PAYLOAD.unpack(records[0][2]) == (data_ts[0], data_ts[-1])
    assert decode_config(records[2][2])["device_mac"] == "0A:1B:2C:3D:4E:5F"
    assert decode_config(records[2][2])["droviks"][0]["sample_rate"] == 1000.0
