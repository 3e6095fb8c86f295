"""The 1024-byte configuration record: layout, value rules, decoder edge cases."""

import math
import struct
from decimal import Decimal
from enum import IntEnum
from fractions import Fraction

import pytest

from bin_recording import KIND_PREFIXES, capture_quillet, decode_config, quillet_lines
from sensor import quillet

INFO_KEYS = ["DeviceName", "ModelName", "HardwareVersion", "FirmwareVersion", "MTUSize"] + [
    prefix + suffix for prefix in KIND_PREFIXES for suffix in ("ChannelCount", "SampleRate")
]
TOP_KEYS = [
    "version",
    "device_mac",
    "device_name",
    "chip_type",
    "is_universal_stream",
    "feature_map",
    "notify_data_flag",
    "is_new_emg",
    "is_contain_qat6",
    "ppg_model",
    "device_info",
    "droviks",
]
SLOT_KEYS = [
    "type_index",
    "data_type",
    "sample_rate",
    "channel_count",
    "package_sample_count",
    "min_package_sample_count",
    "package_index_length",
    "resolution_bits",
    "resolution_signed",
    "channel_mask",
    "k",
]


def empty_info():
    return {key: ("" if i < 4 else 0) for i, key in enumerate(INFO_KEYS)}


def slot_entry(**fields):
    entry = {"type_index": 0, "data_type": 0, "sample_rate": 0.0, "channel_count": 1, "package_sample_count": 1}
    entry.update(fields)
    return entry


def encoded_slot(config, slot):
    payload = quillet.encode_bin_config(config)
    return struct.unpack_from("<ddQiBBBBB3xHH8x", payload, 288 + 48 * slot)


class Level(IntEnum):
    SEVEN = 7


def test_empty_map_encodes_to_magic_version_and_unknown_chip():
    payload = quillet.encode_bin_config({})
    expected = bytearray(1024)
    expected[0:8] = bytes.fromhex("4243464702000000")
    expected[32:36] = b"\xff\xff\xff\xff"
    assert payload == bytes(expected)


def test_empty_map_decodes_to_defaults_in_key_order():
    decoded = quillet.decode_bin_config(quillet.encode_bin_config({}))
    assert decoded == {
        "version": 2,
        "device_mac": "",
        "device_name": "",
        "chip_type": -1,
        "is_universal_stream": False,
        "feature_map": 0,
        "notify_data_flag": 0,
        "is_new_emg": False,
        "is_contain_qat6": False,
        "ppg_model": 0,
        "device_info": empty_info(),
        "droviks": [],
    }
    assert list(decoded) == TOP_KEYS
    assert list(decoded["device_info"]) == INFO_KEYS


def dumped_config():
    """A map shaped as a data context dumps its replay configuration."""
    info = {key: ("" if i < 4 else 0) for i, key in enumerate(INFO_KEYS)}
    info.update(DeviceName="Sensor-EMG-8", ModelName="M" * 40, FirmwareVersion="1.2.3", MTUSize=247)
    info.update(EmgChannelCount=8, EmgSampleRate=1000, AccChannelCount=3, AccSampleRate=50)
    info["Extra"] = "dropped"
    return {
        "version": 1,
        "device_mac": "0a:1b:2c:3d:4e:5f",
        "device_name": "Sensor-EMG-8",
        "chip_type": 1,
        "is_universal_stream": True,
        "is_new_emg": True,
        "is_contain_qat6": False,
        "feature_map": 0x1F,
        "notify_data_flag": 0x80000001,
        "ppg_model": 2,
        "device_info": info,
        "droviks": [
            {
                "type_index": 5,
                "data_type": 8,
                "sample_rate": 1000,
                "channel_count": 8,
                "package_sample_count": 16,
                "min_package_sample_count": 4,
                "package_index_length": 2,
                "resolution_bits": 24,
                "resolution_signed": True,
                "channel_mask": 0xFF,
                "k": 0.000286,
            },
            {
                "type_index": 2,
                "data_type": 1,
                "sample_rate": 50.0,
                "channel_count": 3,
                "package_sample_count": 1,
                "min_package_sample_count": 1,
                "package_index_length": 1,
                "resolution_bits": 16,
                "resolution_signed": 1,
                "channel_mask": 7,
                "k": 1,
            },
        ],
    }


def test_dumped_map_survives_with_the_documented_changes():
    decoded = quillet.decode_bin_config(quillet.encode_bin_config(dumped_config()))
    info = empty_info()
    info.update(DeviceName="Sensor-EMG-8", ModelName="M" * 31, FirmwareVersion="1.2.3", MTUSize=247)
    info.update(EmgChannelCount=8, EmgSampleRate=1000, AccChannelCount=3, AccSampleRate=50)
    assert decoded == {
        "version": 2,
        "device_mac": "0A:1B:2C:3D:4E:5F",
        "device_name": "Sensor-EMG-8",
        "chip_type": 1,
        "is_universal_stream": True,
        "feature_map": 0x1F,
        "notify_data_flag": 0x80000001,
        "is_new_emg": True,
        "is_contain_qat6": False,
        "ppg_model": 2,
        "device_info": info,
        "droviks": [
            {
                "type_index": 2,
                "data_type": 1,
                "sample_rate": 50.0,
                "channel_count": 3,
                "package_sample_count": 1,
                "min_package_sample_count": 1,
                "package_index_length": 1,
                "resolution_bits": 16,
                "resolution_signed": 1,
                "channel_mask": 7,
                "k": 1.0,
            },
            {
                "type_index": 5,
                "data_type": 8,
                "sample_rate": 1000.0,
                "channel_count": 8,
                "package_sample_count": 16,
                "min_package_sample_count": 4,
                "package_index_length": 2,
                "resolution_bits": 24,
                "resolution_signed": 1,
                "channel_mask": 0xFF,
                "k": 0.000286,
            },
        ],
    }
    assert all(list(entry) == SLOT_KEYS for entry in decoded["droviks"])
    assert all(type(entry[key]) is float for entry in decoded["droviks"] for key in ("sample_rate", "k"))


@pytest.mark.parametrize("config", [{}, dumped_config(), {"chip_type": -7, "device_mac": "x" * 40, "droviks": [slot_entry(type_index=13)]}])
def test_an_independent_reader_decodes_the_same_map(config):
    payload = quillet.encode_bin_config(config)
    assert len(payload) == quillet.BIN_CONFIG_STRUCT_SIZE
    assert decode_config(payload) == quillet.decode_bin_config(payload)
    assert quillet._decode_bin_config_v2(payload) == quillet.decode_bin_config(payload)


@pytest.mark.parametrize(
    "value, lo, hi, expected",
    [
        (5, 0, 10, 5),
        (True, 0, 10, 1),
        (False, -3, 10, 0),
        (Level.SEVEN, 0, 10, 7),
        (2.9, 0, 10, 2),
        (-2.9, -10, 10, -2),
        (-0.5, -10, 10, 0),
        ("7", 0, 10, 7),
        (" -3 ", -10, 10, -3),
        ("+4", 0, 10, 4),
        ("1_000", 0, 10**6, 1000),
        ("1.5", 0, 10, 0),
        ("abc", 0, 10, 0),
        ("", 0, 10, 0),
        (None, 0, 10, 0),
        (None, 1, 10, 1),
        (math.nan, 0, 10, 0),
        (math.inf, 0, 10, 0),
        (-math.inf, -10, 10, 0),
        ([1], 0, 10, 0),
        (b"5", 0, 10, 0),
        (Decimal("7.9"), 0, 10, 7),
        (Fraction(7, 2), 0, 10, 3),
        (10**30, 0, 255, 255),
        (-(10**30), -5, 5, -5),
        (1e300, 0, 2**64 - 1, 2**64 - 1),
        (10**40, 0, 10**50, 10**40),
    ],
)
def test_clamp_int(value, lo, hi, expected):
    result = quillet._clamp_int(value, lo, hi)
    assert result == expected and type(result) is int


@pytest.mark.parametrize(
    "field, value, stored",
    [
        ("channel_count", 300, 255),
        ("channel_count", -5, 0),
        ("channel_count", "abc", 0),
        ("channel_count", math.nan, 0),
        ("channel_count", math.inf, 0),
        ("channel_count", "12", 12),
        ("package_sample_count", 70000, 65535),
        ("min_package_sample_count", -1, 0),
        ("resolution_signed", True, 1),
        ("resolution_signed", 300, 255),
        ("data_type", 2**40, 2**31 - 1),
        ("data_type", -(2**40), -(2**31)),
        ("channel_mask", 2**64, 2**64 - 1),
        ("channel_mask", 2**64 - 1, 2**64 - 1),
        ("channel_mask", -1, 0),
        ("channel_mask", 1e300, 2**64 - 1),
    ],
)
def test_slot_integers_are_converted_and_clamped(field, value, stored):
    entry = slot_entry(type_index=4)
    entry[field] = value
    names = ["sample_rate", "k", "channel_mask", "data_type", "type_index", "channel_count",
             "package_index_length", "resolution_bits", "resolution_signed", "package_sample_count",
             "min_package_sample_count"]
    assert dict(zip(names, encoded_slot({"droviks": [entry]}, 4)))[field] == stored


@pytest.mark.parametrize(
    "key, value, offset, fmt, stored",
    [
        ("chip_type", None, 32, "<i", 0),
        ("chip_type", 2**40, 32, "<i", 2**31 - 1),
        ("chip_type", "-2", 32, "<i", -2),
        ("feature_map", 2**70, 40, "<q", 2**63 - 1),
        ("feature_map", -(2**70), 40, "<q", -(2**63)),
        ("notify_data_flag", 2.5, 48, "<q", 2),
        ("ppg_model", 256, 29, "<B", 255),
        ("ppg_model", -1, 29, "<B", 0),
        ("is_universal_stream", "0", 26, "<B", 1),
        ("is_universal_stream", 0, 26, "<B", 0),
        ("is_new_emg", [0], 27, "<B", 1),
        ("is_contain_qat6", {}, 28, "<B", 0),
    ],
)
def test_header_values_follow_the_value_rules(key, value, offset, fmt, stored):
    payload = quillet.encode_bin_config({key: value})
    assert struct.unpack_from(fmt, payload, offset)[0] == stored


@pytest.mark.parametrize(
    "key, value, offset, fmt, stored",
    [
        ("MTUSize", 70000, 216, "<H", 65535),
        ("PpgChannelCount", 300, 218, "<B", 255),
        ("QuatChannelCount", 9, 229, "<B", 9),
        ("PpgSampleRate", 500.7, 230, "<H", 500),
        ("QuatSampleRate", -3, 252, "<H", 0),
    ],
)
def test_device_info_values_follow_the_value_rules(key, value, offset, fmt, stored):
    payload = quillet.encode_bin_config({"device_info": {key: value}})
    assert struct.unpack_from(fmt, payload, offset)[0] == stored


@pytest.mark.parametrize(
    "type_index, slot",
    [(0, 0), (13, 13), (2.9, 2), ("5", 5), (True, 1), (Level.SEVEN, 7), (14, None), (-1, None), (None, None),
     ("abc", None), (math.nan, None), (math.inf, None), ("2.0", None), (2**70, None)],
)
def test_type_index_picks_the_slot_or_skips_the_entry(type_index, slot):
    decoded = quillet.decode_bin_config(quillet.encode_bin_config({"droviks": [slot_entry(type_index=type_index)]}))
    assert [entry["type_index"] for entry in decoded["droviks"]] == ([] if slot is None else [slot])


def test_entries_without_index_or_not_maps_are_skipped_and_the_last_wins():
    droviks = [
        {"channel_count": 1, "package_sample_count": 1},
        [3],
        "text",
        slot_entry(type_index=3, data_type=1),
        slot_entry(type_index=3, data_type=2),
        slot_entry(type_index=6, channel_count=0),
        slot_entry(type_index=7, package_sample_count=0),
    ]
    payload = quillet.encode_bin_config({"droviks": droviks})
    decoded = quillet.decode_bin_config(payload)
    assert [(e["type_index"], e["data_type"]) for e in decoded["droviks"]] == [(3, 2)]
    # Written, but not decoded: a slot needs both counts.
    assert encoded_slot({"droviks": droviks}, 6)[4] == 6
    assert encoded_slot({"droviks": droviks}, 7)[4] == 7


@pytest.mark.parametrize(
    "value, stored",
    [(500, 500.0), (True, 1.0), ("2.5", 2.5), (" 1e3 ", 1000.0), (Decimal("0.5"), 0.5), (math.inf, math.inf)],
)
def test_float_fields_convert(value, stored):
    assert encoded_slot({"droviks": [slot_entry(type_index=1, sample_rate=value, k=value)]}, 1)[:2] == (stored, stored)


def test_missing_float_fields_are_zero():
    entry = slot_entry(type_index=1)
    del entry["sample_rate"]
    assert encoded_slot({"droviks": [entry]}, 1)[:2] == (0.0, 0.0)


@pytest.mark.parametrize(
    "config, error",
    [
        ({"droviks": [slot_entry(type_index=1, sample_rate=None)]}, TypeError),
        ({"droviks": [slot_entry(type_index=1, sample_rate="abc")]}, ValueError),
        ({"droviks": [slot_entry(type_index=1, k=[])]}, TypeError),
        ({"droviks": [slot_entry(type_index=1, k=2**2000)]}, OverflowError),
        ({"device_info": [1]}, TypeError),
        ({"device_info": "DeviceName"}, TypeError),
        ({"droviks": 5}, TypeError),
        ({"droviks": True}, TypeError),
        ({"droviks": 1.5}, TypeError),
    ],
)
def test_values_that_cannot_be_stored_fail_the_whole_encoding(config, error):
    with pytest.raises(error):
        quillet.encode_bin_config(config)


@pytest.mark.parametrize(
    "config",
    [
        {"droviks": [slot_entry(type_index=14, sample_rate=None)]},
        {"droviks": "abc"},
        {"droviks": {"type_index": 1}},
        {"droviks": 0},
        {"device_info": []},
        {"device_info": None},
        {"unknown": object()},
    ],
)
def test_skipped_or_unset_values_do_not_fail(config):
    assert len(quillet.encode_bin_config(config)) == 1024


@pytest.mark.parametrize("config", [None, [], "{}", 5])
def test_config_must_be_a_dict(config):
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        quillet.encode_bin_config(config)


@pytest.mark.parametrize(
    "address, sep, expected",
    [
        ("0a1b2c3d4e5f", ":", "0A:1B:2C:3D:4E:5F"),
        ("0a:1b:2c:3d:4e:5f", ":", "0A:1B:2C:3D:4E:5F"),
        ("0a-1b-2c-3d-4e-5f", ":", "0A:1B:2C:3D:4E:5F"),
        ("0A1B.2C3D.4E5F", ":", "0A:1B:2C:3D:4E:5F"),
        (" 0a 1b 2c 3d 4e 5f zz", ":", "0A:1B:2C:3D:4E:5F"),
        ("0a1b2c3d4e5f", "-", "0A-1B-2C-3D-4E-5F"),
        ("0a1b2c3d4e5f", "x", "0AX1BX2CX3DX4EX5F"),
        ("0a1b2c3d4e5", ":", "0a1b2c3d4e5"),
        ("0a1b2c3d4e5f0", ":", "0a1b2c3d4e5f0"),
        ("123e4567-e89b-12d3-a456-426614174000", ":", "123e4567-e89b-12d3-a456-426614174000"),
        (123456789012, ":", "12:34:56:78:90:12"),
        (None, ":", ""),
        ("", ":", ""),
        (0, ":", ""),
        (False, ":", ""),
        ("０a1b2c3d4e5f", ":", "０a1b2c3d4e5f"),
    ],
)
def test_format_mac(address, sep, expected):
    assert quillet.format_mac(address, sep) == expected


def test_format_mac_default_separator_and_sep_type():
    assert quillet.format_mac("0a1b2c3d4e5f") == "0A:1B:2C:3D:4E:5F"
    with pytest.raises(TypeError, match="Argument 'sep' has incorrect type"):
        quillet.format_mac("0a1b2c3d4e5f", b":")


@pytest.mark.parametrize(
    "mac, stored",
    [
        ("0A1B.2C3D.4E5F", "0A:1B:2C:3D:4E:5F"),
        ("0a1b2c3d4e5", "0a1b2c3d4e5"),
        ("123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d"),
    ],
)
def test_stored_mac_is_normalised_and_cut_to_17_bytes(mac, stored):
    payload = quillet.encode_bin_config({"device_mac": mac})
    assert payload[8:26] == stored.encode().ljust(18, b"\0")
    assert quillet.decode_bin_config(payload)["device_mac"] == stored


@pytest.mark.parametrize(
    "value, size, packed",
    [
        (None, 32, b""),
        ("abc", 32, b"abc"),
        (123, 32, b"123"),
        (1.5, 32, b"1.5"),
        ("x" * 40, 32, b"x" * 31),
        ("é" * 16, 32, "é".encode() * 15 + b"\xc3"),
        ("abc", 2, b"a"),
        ("abc", 1, b""),
        ("abc", 0, b""),
        ("a\ud800b", 32, b"a?b"),
    ],
)
def test_pack_cstr(value, size, packed):
    assert quillet._pack_cstr(value, size) == packed


@pytest.mark.parametrize(
    "raw, text",
    [(b"ab\0cd", "ab"), (b"abc", "abc"), (b"\xff\0", "\ufffd"), (bytearray(b"x\0"), "x"), (b"\xc3", "\ufffd")],
)
def test_unpack_cstr(raw, text):
    assert quillet._unpack_cstr(raw) == text


def test_name_cut_inside_a_character_decodes_with_a_replacement():
    decoded = quillet.decode_bin_config(quillet.encode_bin_config({"device_name": "é" * 16}))
    assert decoded["device_name"] == "é" * 15 + "\ufffd"


def test_device_info_has_exactly_its_29_keys():
    decoded = quillet.decode_bin_config(quillet.encode_bin_config({"device_info": {"Other": 1, "MTUSize": 23}}))
    assert list(decoded["device_info"]) == INFO_KEYS
    assert decoded["device_info"]["MTUSize"] == 23


def valid_payload():
    return quillet.encode_bin_config(dumped_config())


def test_short_or_foreign_payloads_decode_to_none_silently(caplog):
    capture_quillet(caplog)
    payload = valid_payload()
    assert quillet.decode_bin_config(payload[:1023]) is None
    assert quillet.decode_bin_config(b"") is None
    assert quillet.decode_bin_config(None) is None
    assert quillet.decode_bin_config(bytes(reversed(payload[:4])) + payload[4:]) is None
    assert quillet_lines(caplog) == []


def test_unsupported_version_warns_with_the_registered_versions(caplog):
    capture_quillet(caplog)
    payload = bytearray(valid_payload())
    payload[4:8] = struct.pack("<I", 3)
    assert quillet.decode_bin_config(bytes(payload)) is None
    assert quillet_lines(caplog) == [("WARNING", "不支持的 bin 配置版本: 3（当前支持: [2]）")]


def test_decoders_are_looked_up_in_the_version_table(monkeypatch, caplog):
    capture_quillet(caplog)
    seen = []
    monkeypatch.setitem(quillet._CONFIG_DECODERS, 7, lambda payload: seen.append(payload) or {"v": 7})
    payload = bytearray(valid_payload())
    payload[4:8] = struct.pack("<I", 7)
    assert quillet.decode_bin_config(payload) == {"v": 7}
    assert seen == [payload]
    payload[4:8] = struct.pack("<I", 9)
    assert quillet.decode_bin_config(payload) is None
    assert quillet_lines(caplog) == [("WARNING", "不支持的 bin 配置版本: 9（当前支持: [2, 7]）")]


def test_longer_payload_decodes_from_its_layout():
    payload = valid_payload() + b"\xee" * 976
    assert quillet.decode_bin_config(payload) == quillet.decode_bin_config(valid_payload())
    assert quillet.decode_bin_config(memoryview(payload)) == quillet.decode_bin_config(valid_payload())


def test_foreign_slot_keeps_its_stored_type_index():
    payload = bytearray(quillet.encode_bin_config({}))
    struct.pack_into("<ddQiBBBBB3xHH8x", payload, 288 + 48 * 5, 1.0, 2.0, 3, 4, 20, 1, 0, 0, 0, 1, 0)
    assert [e["type_index"] for e in quillet.decode_bin_config(payload)["droviks"]] == [20]


def test_text_fields_without_nul_use_all_their_bytes():
    payload = bytearray(quillet.encode_bin_config({}))
    payload[8:26] = b"m" * 18
    payload[56:88] = b"n" * 32
    decoded = quillet.decode_bin_config(payload)
    assert decoded["device_mac"] == "m" * 18 and decoded["device_name"] == "n" * 32


@pytest.mark.parametrize("payload", ["text", 5, [1, 2]])
def test_decoder_refuses_what_is_not_bytes(payload):
    with pytest.raises(TypeError, match="Argument 'payload' has incorrect type"):
        quillet.decode_bin_config(payload)


def test_version_2_decoder_needs_its_layout():
    with pytest.raises(ValueError):
        quillet._decode_bin_config_v2(valid_payload()[:959])
    assert quillet._decode_bin_config_v2(valid_payload()[:960])["device_name"] == "Sensor-EMG-8"


# Values whose conversion takes a value out of the map being encoded. Each logs what happens to it and, once
# finalised, resurrects itself, so that an encoder that went on using a freed value shows up in the log order
# instead of crashing the interpreter.
events = []
_resurrected = []


class Finalised:
    def __del__(self):
        events.append("freed")
        _resurrected.append(self)


class TakesItselfOut(Finalised):
    def __init__(self, config, key):
        self.config, self.key = config, key

    def __bool__(self):
        self.config.pop(self.key)
        return True

    def __str__(self):
        events.append("used")
        return "0a1b2c3d4e5f"


class EmptiesTheMap:
    def __init__(self, config):
        self.config = config

    def __bool__(self):
        _resurrected.append(self)  # only the others are under test
        self.config.clear()
        return True

    def __str__(self):
        return ""


class Used:
    def __str__(self):
        events.append("used")
        return "name"

    def __index__(self):
        events.append("used")
        return 3


class FinalisedDict(Finalised, dict):
    pass


class DroviksThatTakeThemselvesOut(Finalised, list):
    def __bool__(self):
        self.config.pop("droviks")
        return True


def mac_that_takes_itself_out():
    config = {}
    config["device_mac"] = TakesItselfOut(config, "device_mac")
    return config


def device_info_freed_by_the_mac():
    config = {"device_info": FinalisedDict(DeviceName=Used())}
    config["device_mac"] = EmptiesTheMap(config)
    return config


def droviks_that_take_themselves_out():
    config = {"droviks": DroviksThatTakeThemselvesOut([slot_entry(type_index=Used())])}
    config["droviks"].config = config
    return config


@pytest.mark.parametrize(
    "make_config", [mac_that_takes_itself_out, device_info_freed_by_the_mac, droviks_that_take_themselves_out]
)
def test_values_taken_out_of_the_map_during_encoding_stay_alive_while_used(make_config):
    events.clear()
    quillet.encode_bin_config(make_config())
    assert "used" in events and "freed" in events
    assert events.index("used") < events.index("freed")
