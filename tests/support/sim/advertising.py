"""What a simulated sensor advertises, without any BLE stack: the advertising data bytes
and the random static address, shared by the bumble peripheral and the fake bleak backend."""

from __future__ import annotations

import struct

from .config import SimSensorConfig
from .protocol import GATT, mac_bytes

AD_FLAGS = 0x01
AD_INCOMPLETE_UUIDS16 = 0x02
AD_COMPLETE_UUIDS16 = 0x03
AD_COMPLETE_NAME = 0x09
AD_SERVICE_DATA16 = 0x16
MAX_ADVERTISING_DATA = 31


def advertising_data(config: SimSensorConfig) -> bytes:
    gatt = GATT[config.chip]
    mac = mac_bytes(config.mac)
    service_data = mac if config.chip == "TAV" else mac[::-1]

    def field(kind: int, data: bytes) -> bytes:
        return bytes((len(data) + 1, kind)) + data

    data = (field(AD_FLAGS, b"\x06") + field(AD_COMPLETE_NAME, config.adv_name.encode())
            + field(AD_COMPLETE_UUIDS16, b"".join(struct.pack("<H", u) for u in gatt["uuids16"]))
            + field(AD_SERVICE_DATA16, struct.pack("<H", gatt["service_data_uuid"]) + service_data))
    if len(data) > MAX_ADVERTISING_DATA:
        raise ValueError(f"advertising data of {len(data)} bytes, over {MAX_ADVERTISING_DATA}")
    return data


def random_static_address(mac: str) -> str:
    """The MAC with its top two bits set, as a random static address must have."""
    octets = mac_bytes(mac)
    return ":".join(f"{b:02X}" for b in bytes((octets[0] | 0xC0,)) + octets[1:])


def ad_fields(data: bytes) -> list[tuple[int, bytes]]:
    """(type, value) of each AD structure; a structure running past the end ends the list."""
    fields, at = [], 0
    while at < len(data):
        length = data[at]
        if length == 0 or at + 1 + length > len(data):
            break
        fields.append((data[at + 1], data[at + 2 : at + 1 + length]))
        at += 1 + length
    return fields
