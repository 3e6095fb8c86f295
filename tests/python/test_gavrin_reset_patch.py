"""The controller-reset corrections on bumble's real Host, driving bumble's virtual
controller."""

from __future__ import annotations

import asyncio

import pytest
from bumble import hci
from bumble.controller import Controller
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport.common import AsyncPipeSink
from gavrin_support import uncorrected  # noqa: F401

import sensor.gavrin as gavrin

EXT_CREATE = hci.HCI_LE_EXTENDED_CREATE_CONNECTION_COMMAND
EXT_CREATE_BIT = hci.HCI_SUPPORTED_COMMANDS_MASKS[EXT_CREATE]


class WatchedHost(Host):
    """A Host that records each write of its supported-commands field and each command it sends."""

    def __init__(self, *args, **kwargs):
        self.command_writes: list[int] = []
        self.sent: list[str] = []
        super().__init__(*args, **kwargs)

    def __setattr__(self, name, value):
        if name == "local_supported_commands" and hasattr(self, "command_writes"):
            self.command_writes.append(value)
        super().__setattr__(name, value)

    def send_hci_packet(self, packet):
        if isinstance(packet, hci.HCI_Command):
            self.sent.append(hci.HCI_Command.command_name(packet.op_code))
        super().send_hci_packet(packet)


async def host_after_reset(metadata, with_ext_create: bool) -> WatchedHost:
    controller = Controller("dongle", link=LocalLink())
    if with_ext_create:
        controller.supported_commands = Controller.supported_commands | {EXT_CREATE}
    host = WatchedHost(controller, AsyncPipeSink(controller))
    if metadata is not None:
        host.hci_metadata = metadata
    # No vendor driver probing (it has its own view of the ids); the argument passes through the correction.
    await host.reset(driver_factory=None)
    return host


def reported_commands(with_ext_create: bool) -> int:
    """What an uncorrected reset reads from the same controller."""
    return asyncio.run(host_after_reset({}, with_ext_create)).local_supported_commands


RESETS = {
    # name: (metadata, controller reports the command, bit cleared)
    "known_dongle_with_the_bit": ({"vendor_id": 0x10D7, "product_id": 0xB012}, True, True),
    "known_dongle_without_the_bit": ({"vendor_id": 0x10D7, "product_id": 0xB012}, False, False),
    "other_known_dongle": ({"vendor_id": 0x33FA, "product_id": 0x0012}, True, False),
    "ids_as_text": ({"vendor_id": "10d7", "product_id": "b012"}, True, False),
    "ids_of_another_kind": ({"vendor_id": [0x10D7], "product_id": 0xB012}, True, False),
    "no_product_id": ({"vendor_id": 0x10D7}, True, False),
    "empty_metadata": ({}, True, False),
    "metadata_none": (None, True, False),
}


@pytest.mark.parametrize("name", RESETS)
def test_reset_clears_extended_create_on_10d7_b012_only(name, uncorrected):
    metadata, with_bit, cleared = RESETS[name]
    reported = reported_commands(with_bit)
    assert bool(reported & EXT_CREATE_BIT) == with_bit
    gavrin._patch_bumble_host_reset()
    if metadata is None:
        uncorrected.setattr(Host, "hci_metadata", None, raising=False)
    host = asyncio.run(host_after_reset(metadata, with_bit))
    expected = reported & ~EXT_CREATE_BIT if cleared else reported
    assert host.local_supported_commands == expected
    # After the constructor's 0, the reset writes the field once; the correction only when it clears the bit.
    assert host.command_writes == [0, reported, expected] if cleared else [0, reported]


def test_every_reset_is_corrected(uncorrected):
    gavrin._patch_bumble_host_reset()

    async def twice() -> list[bool]:
        host = await host_after_reset({"vendor_id": 0x10D7, "product_id": 0xB012}, True)
        first = bool(host.local_supported_commands & EXT_CREATE_BIT)
        await host.reset(driver_factory=None)
        return [first, bool(host.local_supported_commands & EXT_CREATE_BIT)]

    assert asyncio.run(twice()) == [False, False]


@pytest.mark.parametrize("page", [0, 2])
def test_extended_features_are_answered_locally(page, uncorrected):
    gavrin._patch_bumble_host_reset()

    async def ask():
        host = await host_after_reset({}, False)
        sent_before = list(host.sent)
        answer = await host.send_sync_command(hci.HCI_Read_Local_Extended_Features_Command(page_number=page))
        by_keyword = await host.send_sync_command(
            command=hci.HCI_Read_Local_Extended_Features_Command(page_number=page)
        )
        return answer, by_keyword, host.sent[len(sent_before) :]

    answer, by_keyword, sent = asyncio.run(ask())
    assert isinstance(answer, hci.HCI_Read_Local_Extended_Features_ReturnParameters)
    assert (answer.status, answer.page_number, answer.maximum_page_number) == (hci.HCI_SUCCESS, page, page)
    assert answer.extended_lmp_features == bytes(8)
    assert by_keyword.page_number == page
    assert sent == []


def test_other_commands_reach_the_controller_unchanged(uncorrected):
    gavrin._patch_bumble_host_reset()

    async def ask():
        host = await host_after_reset({}, False)
        sent_before = len(host.sent)
        version = await host.send_sync_command(hci.HCI_Read_Local_Version_Information_Command(), response_timeout=2)
        with pytest.raises(hci.HCI_Error):  # the virtual controller refuses an unknown handle
            await host.send_sync_command(hci.HCI_Read_RSSI_Command(handle=0x0EFF))
        return version, host.sent[sent_before:]

    version, sent = asyncio.run(ask())
    assert isinstance(version, hci.HCI_Read_Local_Version_Information_ReturnParameters)
    assert sent == ["HCI_READ_LOCAL_VERSION_INFORMATION_COMMAND", "HCI_READ_RSSI_COMMAND"]


def test_installing_twice_changes_nothing(uncorrected):
    gavrin._patch_bumble_host_reset()
    installed = (vars(Host)["reset"], vars(Host)["send_sync_command"])
    gavrin._patch_bumble_host_reset()
    assert (vars(Host)["reset"], vars(Host)["send_sync_command"]) == installed
    assert Host._sensor_sdk_reset_patched is True
    # Still one correction deep: one reset, one local answer.
    host = asyncio.run(host_after_reset({"vendor_id": 0x10D7, "product_id": 0xB012}, True))
    assert not host.local_supported_commands & EXT_CREATE_BIT
