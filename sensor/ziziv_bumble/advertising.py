"""Advertising data as bleak reports it: 128-bit lower-case UUID texts, service data
keyed by them, manufacturer data by company id. Reads the raw AD structures only."""

from __future__ import annotations

from typing import Any

_BASE_UUID_TAIL = "-0000-1000-8000-00805f9b34fb"

_UUID_LISTS = {0x02: 2, 0x03: 2, 0x04: 4, 0x05: 4, 0x06: 16, 0x07: 16}
_SERVICE_DATA = {0x16: 2, 0x20: 4, 0x21: 16}
_SHORT_NAME, _COMPLETE_NAME = 0x08, 0x09
_TX_POWER = 0x0A
_MANUFACTURER_DATA = 0xFF


def uuid_text(little_endian: bytes) -> str:
    """A 16-, 32- or 128-bit UUID in air order as bleak's 128-bit text."""
    if len(little_endian) in (2, 4):
        return f"{int.from_bytes(little_endian, 'little'):08x}{_BASE_UUID_TAIL}"
    text = bytes(reversed(little_endian)).hex()
    return f"{text[:8]}-{text[8:12]}-{text[12:16]}-{text[16:20]}-{text[20:]}"


def service_uuids(data: Any) -> list[str]:
    found: list[str] = []
    for kind, width in _UUID_LISTS.items():
        for raw in data.get_all(kind, raw=True):
            raw = bytes(raw)
            for at in range(0, len(raw) - width + 1, width):
                text = uuid_text(raw[at : at + width])
                if text not in found:
                    found.append(text)
    return found


def service_data(data: Any) -> dict[str, bytes]:
    found: dict[str, bytes] = {}
    for kind, width in _SERVICE_DATA.items():
        for raw in data.get_all(kind, raw=True):
            raw = bytes(raw)
            if len(raw) >= width:
                found[uuid_text(raw[:width])] = raw[width:]
    return found


def manufacturer_data(data: Any) -> dict[int, bytes]:
    found: dict[int, bytes] = {}
    for raw in data.get_all(_MANUFACTURER_DATA, raw=True):
        raw = bytes(raw)
        if len(raw) >= 2:
            found[int.from_bytes(raw[:2], "little")] = raw[2:]
    return found


def local_name(data: Any) -> str | None:
    for kind in (_COMPLETE_NAME, _SHORT_NAME):
        raw = data.get(kind, raw=True)
        if raw is not None:
            return bytes(raw).decode("utf-8", "replace")
    return None


def tx_power(data: Any) -> int | None:
    raw = data.get(_TX_POWER, raw=True)
    if not raw:
        return None
    return int.from_bytes(bytes(raw)[:1], "little", signed=True)
