"""Frame checksums of sensor.mossun against a bitwise reference and the documented edge cases."""

import random
from enum import IntEnum

import pytest

from sensor import mossun

CHECK_INPUT = b"123456789"


def reference_crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def reference_crc16_swapped(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return ((crc & 0xFF) << 8) | (crc >> 8)


class Level(IntEnum):
    ONE = 0x01


@pytest.mark.parametrize(
    "data, expected",
    [
        (b"", 0x00),
        (b"\x01", 0x07),
        ([Level.ONE], 0x07),
        ([True], 0x07),
        (CHECK_INPUT, 0xF4),
        (bytearray(CHECK_INPUT), 0xF4),
        (list(CHECK_INPUT), 0xF4),
        (tuple(CHECK_INPUT), 0xF4),
        (memoryview(CHECK_INPUT), 0xF4),
        (b"xx123456789"[2:], 0xF4),
    ],
)
def test_calc_crc8_values(data, expected):
    assert mossun.calc_crc8(data) == expected


@pytest.mark.parametrize(
    "data, length, expected",
    [
        (CHECK_INPUT, 9, 0x374B),
        (bytearray(CHECK_INPUT), 9, 0x374B),
        (list(CHECK_INPUT), 9, 0x374B),
        (CHECK_INPUT, 4, 0xBA30),
        (b"1234", 4, 0xBA30),
        (CHECK_INPUT, 0, 0xFFFF),
        (CHECK_INPUT, -3, 0xFFFF),
        (None, 0, 0xFFFF),  # nothing is read when there is nothing to include
        (CHECK_INPUT, True, reference_crc16_swapped(b"1")),
        (CHECK_INPUT, Level.ONE, reference_crc16_swapped(b"1")),
    ],
)
def test_crc16_cal_values(data, length, expected):
    assert mossun.crc16_cal(data, length) == expected


def test_crc16_cal_is_little_endian_on_the_wire():
    assert mossun.crc16_cal(CHECK_INPUT, 9).to_bytes(2, "little") == bytes([0x4B, 0x37])


def test_random_data_matches_bitwise_reference():
    rng = random.Random(7)
    for _ in range(300):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 260)))
        assert mossun.calc_crc8(data) == reference_crc8(data)
        assert mossun.calc_crc8(list(data)) == reference_crc8(data)
        assert mossun.crc16_cal(data, len(data)) == reference_crc16_swapped(data)
        assert mossun.crc16_cal(bytearray(data), len(data)) == reference_crc16_swapped(data)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: mossun.calc_crc8(5), TypeError),  # no length
        (lambda: mossun.calc_crc8({1, 2}), TypeError),  # no integer indexing
        (lambda: mossun.calc_crc8("123"), TypeError),  # elements are characters
        (lambda: mossun.calc_crc8([1.5]), TypeError),
        (lambda: mossun.calc_crc8([None]), TypeError),
        (lambda: mossun.calc_crc8([256]), IndexError),
        (lambda: mossun.calc_crc8([-1]), IndexError),  # must not wrap to the table's end
        (lambda: mossun.calc_crc8([2**70]), IndexError),
        (lambda: mossun.crc16_cal(CHECK_INPUT, 9.0), TypeError),
        (lambda: mossun.crc16_cal(CHECK_INPUT, "9"), TypeError),
        (lambda: mossun.crc16_cal(CHECK_INPUT, None), TypeError),
        (lambda: mossun.crc16_cal(CHECK_INPUT, 10), IndexError),
        (lambda: mossun.crc16_cal(bytearray(CHECK_INPUT), 10), IndexError),
        (lambda: mossun.crc16_cal(list(CHECK_INPUT), 10), IndexError),
        (lambda: mossun.crc16_cal(CHECK_INPUT, 2**80), IndexError),
        (lambda: mossun.crc16_cal([1, -1], 2), IndexError),
        (lambda: mossun.crc16_cal([1, 300], 2), IndexError),
        (lambda: mossun.crc16_cal(["a"], 1), TypeError),
        (lambda: mossun.crc16_cal(5, 1), TypeError),
    ],
)
def test_bad_inputs_raise(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: mossun.calc_crc8(), "calc_crc8() takes exactly 1 positional argument (0 given)"),
        (lambda: mossun.calc_crc8(b"", b""), "calc_crc8() takes exactly 1 positional argument (2 given)"),
        (lambda: mossun.calc_crc8(buf=b""), "calc_crc8() got an unexpected keyword argument 'buf'"),
        (lambda: mossun.calc_crc8(b"", data=b""), "calc_crc8() got multiple values for keyword argument 'data'"),
        (lambda: mossun.crc16_cal(b""), "crc16_cal() takes exactly 2 positional arguments (1 given)"),
        (lambda: mossun.crc16_cal(iLen=1), "crc16_cal() takes exactly 2 positional arguments (0 given)"),
        (lambda: mossun.crc16_cal(b"", 1, 2), "crc16_cal() takes exactly 2 positional arguments (3 given)"),
        (lambda: mossun.crc16_cal(b"", ilen=1), "crc16_cal() got an unexpected keyword argument 'ilen'"),
    ],
)
def test_arity_and_keyword_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_keywords_are_accepted():
    assert mossun.calc_crc8(data=CHECK_INPUT) == 0xF4
    assert mossun.crc16_cal(data=CHECK_INPUT, iLen=9) == 0x374B
    assert mossun.crc16_cal(CHECK_INPUT, iLen=4) == 0xBA30


@pytest.mark.parametrize(
    "name, first_entries, last",
    [
        ("crc8Table", (0x00, 0x07, 0x0E, 0x09), 0xF3),
        ("auchCRCHi", (0x00, 0xC1, 0x81, 0x40), 0x40),
        ("auchCRCLo", (0x00, 0xC0, 0xC1, 0x01), 0x40),
    ],
)
def test_tables(name, first_entries, last):
    table = getattr(mossun, name)
    assert len(table) == 256
    assert tuple(table[:4]) == first_entries
    assert table[255] == last


def test_functions_pickle_by_reference():
    import pickle

    assert pickle.loads(pickle.dumps(mossun.calc_crc8)) is mossun.calc_crc8
