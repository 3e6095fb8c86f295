"""The sensor side of our command protocol, written from docs/device-protocol.md
(independently of the SDK's C++ codec): constants, frames, the hello block."""

from __future__ import annotations

import enum
import struct

HELLO_MAGIC = b"\x5a\x50"
HELLO_VERSION = 1
MAX_INFO_TEXT = 31

GATT = {
    "TAV": {
        "service": "f000ffe0-0451-4000-b000-000000000000",
        "cmd": "f000ffe1-0451-4000-b000-000000000000",
        "data": "f000ffe2-0451-4000-b000-000000000000",
        "uuids16": (0xFFD0,),
        "service_data_uuid": 0xFFD0,
        "write_with_response": True,
    },
    "RFSTAR": {
        "service": "00000001-0000-1000-8000-00805f9b34fb",
        "cmd": "00000002-0000-1000-8000-00805f9b34fb",
        "data": "00000003-0000-1000-8000-00805f9b34fb",
        "uuids16": (0xFFD0, 0x1812),
        "service_data_uuid": 0x1812,
        "write_with_response": False,
    },
}


class Op(enum.IntEnum):
    """The ops of the command table, each with the length of its whole request (op and seq included). The
    sensor answers each with its handler `_on_<name in lower case>` (sim/core.py); one without it fails
    tests/python/test_sim_core.py."""

    request_length: int

    def __new__(cls, code: int, request_length: int) -> Op:
        op = int.__new__(cls, code)
        op._value_ = code
        op.request_length = request_length
        return op

    GET_INFO = 0x01, 3
    GET_FEATURE_MAP = 0x02, 2
    GET_BATTERY = 0x03, 2
    SET_SUBSCRIPTION = 0x04, 6
    SET_FUNCTION_SWITCH = 0x05, 3
    SET_PACKAGE_ID = 0x06, 3
    SET_FILTER_SWITCH = 0x07, 3
    GET_RAW_CONFIG = 0x08, 3
    SET_RAW_CONFIG = 0x09, 19
    GET_CAP = 0x0A, 3
    GET_IMU_CONFIG = 0x0B, 2
    SET_IMU_CONFIG = 0x0C, 7
    STREAM = 0x0D, 3
    APP_CONTROL = 0x0E, 5
    SET_MODE = 0x0F, 3


class Status(enum.IntEnum):
    OK = 0x00
    UNKNOWN_OP = 0x01
    BAD_REQUEST = 0x02
    NOT_SUPPORTED = 0x03
    REFUSED = 0x04
    BUSY = 0x05
    DEVICE_ERROR = 0x06


class Kind(enum.IntEnum):
    EMG = 0
    EEG = 1
    ECG = 2
    BRTH = 3
    PPG = 4
    IMU = 5


RAW_CONFIG = struct.Struct("<HBQHdBH")  # fs, resolution, channel_mask, batch_len, K, mode, period
RAW_CONFIG_WRITE = struct.Struct("<HBQHBH")  # the same without K
CAPABILITY = struct.Struct("<BHH")
IMU_CONFIG = struct.Struct("<BHHdd")
IMU_CONFIG_WRITE = struct.Struct("<BHH")

# Subscription bits: the feature a sensor needs for the bit's kind, and the
# stream-generator template slots the bit sends.
SUBSCRIPTIONS = {
    0x0002: ("EMG", (5,)),            # EMG_RAW: EMG
    0x0004: ("GEST", (13,)),          # DNF_TYPE_GEST_EXT: gestures
    0x0008: ("EEG", (0,)),            # DNF_EEG
    0x0010: ("ECG", (1,)),            # DNF_ECG
    0x0020: ("IMPEDANCE", (12,)),     # DNF_IMPEDANCE
    0x0040: ("BRTH", (4,)),           # DNF_BRTH
    0x0080: ("IMU", (2, 3, 7, 10)),   # DNF_IMU: the combined package (acc, gyro, quaternion, its Euler angles)
    0x0100: ("EULER", (10,)),         # EULERANGLE
    0x0200: ("QUAT", (11,)),          # QUATERNION
    0x0400: ("ACC", (2,)),            # ACCELERATE
    0x0800: ("GYRO", (3,)),           # GYROSCOPE
    0x1000: ("PPG", (8, 9)),          # DNF_PPG: PPG and SpO2, as the PPG mode says
    0x2000: ("MAGANG", (6,)),         # DNF_MAG_ANGLE_EXT
}
PPG_SLOT, SPO2_SLOT = 8, 9
PPG_MODE_SLOTS = {0: (SPO2_SLOT,), 1: (PPG_SLOT,), 2: (PPG_SLOT, SPO2_SLOT)}  # SpO2 and HR, PPG raw, both
IMU_SLOTS = (2, 3, 7, 10)
EMG_SLOT, GESTURE_SLOT = 5, 13


def crc16(payload: bytes) -> bytes:
    """CRC-16/MODBUS of a frame payload, most significant byte first."""
    crc = 0xFFFF
    for byte in payload:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return bytes((crc >> 8, crc & 0xFF))


def crc8(payload: bytes) -> int:
    crc = 0
    for byte in payload:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def response_frame(op: int, seq: int, status: int, data: bytes = b"") -> bytes:
    payload = bytes((op | 0x80, seq, status)) + data
    return bytes((0xAA, len(payload))) + payload + crc16(payload)


def mac_bytes(mac: str) -> bytes:
    return bytes(int(part, 16) for part in mac.split(":"))


def hello_block(mac: str, universal: bool) -> bytes:
    return HELLO_MAGIC + bytes((HELLO_VERSION, 1 if universal else 0)) + mac_bytes(mac)
