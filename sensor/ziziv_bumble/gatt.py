"""bleak's service collection built from the host stack's discovered proxies."""

from __future__ import annotations

from typing import Any, Callable

from bleak.backends.characteristic import BleakGATTCharacteristic
from bleak.backends.descriptor import BleakGATTDescriptor
from bleak.backends.service import BleakGATTService, BleakGATTServiceCollection

from .advertising import uuid_text

# bleak's property names by bit of the characteristic's properties byte.
_PROPERTY_NAMES = (
    (0x01, "broadcast"),
    (0x02, "read"),
    (0x04, "write-without-response"),
    (0x08, "write"),
    (0x10, "notify"),
    (0x20, "indicate"),
    (0x40, "authenticated-signed-writes"),
    (0x80, "extended-properties"),
)


def property_names(properties: int) -> list[str]:
    return [name for bit, name in _PROPERTY_NAMES if properties & bit]


def _text(uuid: Any) -> str:
    return uuid_text(uuid.to_bytes(force_128=True))


def build_collection(services: list[Any], mtu: Callable[[], int]) -> BleakGATTServiceCollection:
    collection = BleakGATTServiceCollection()
    for service in services:
        bleak_service = BleakGATTService(service, service.handle, _text(service.uuid))
        collection.add_service(bleak_service)
        for characteristic in service.characteristics:
            bleak_characteristic = BleakGATTCharacteristic(
                characteristic,
                characteristic.handle,
                _text(characteristic.uuid),
                property_names(int(characteristic.properties)),
                lambda: mtu() - 3,
                bleak_service,
            )
            collection.add_characteristic(bleak_characteristic)
            for descriptor in characteristic.descriptors:
                collection.add_descriptor(
                    BleakGATTDescriptor(descriptor, descriptor.handle, _text(descriptor.type), bleak_characteristic)
                )
    return collection
