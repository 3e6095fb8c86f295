"""The quiet-packets correction on bumble's real Host, ACL assembler and GATT client: with DEBUG off the
packets of a stream ask for no debug line (whose text bumble builds first), and with DEBUG on or off
every packet reaches the same handlers, with the same log lines and state, as through bumble's own
methods."""

from __future__ import annotations

import logging
from types import SimpleNamespace

import pytest
from bumble import att, hci
from bumble.gatt_client import Client
from bumble.host import Host
from gavrin_support import uncorrected  # noqa: F401

import sensor.gavrin as gavrin

LOGGERS = ("bumble.host", "bumble.hci", "bumble.gatt_client")
FIRST, CONTINUATION = hci.HCI_ACL_PB_FIRST_FLUSHABLE, hci.HCI_ACL_PB_CONTINUATION


class Unhandled(att.ATT_Handle_Value_Notification):
    name = "ATT_NO_SUCH_PDU"  # no handler of that name: the client warns


def acl(pb_flag: int, data: bytes) -> hci.HCI_AclDataPacket:
    return hci.HCI_AclDataPacket(connection_handle=1, pb_flag=pb_flag, bc_flag=0, data_total_length=len(data), data=data)


def pdu(payload: bytes) -> bytes:
    """An L2CAP PDU on the ATT channel."""
    return len(payload).to_bytes(2, "little") + b"\x04\x00" + payload


HOST_PACKETS = {
    "acl": lambda: acl(FIRST, pdu(b"\x1b\x03\x00ab")),
    "event": lambda: hci.HCI_Number_Of_Completed_Packets_Event(connection_handles=[1], num_completed_packets=[1]),
    "command": lambda: hci.HCI_Reset_Command(),
    "other_kind": lambda: SimpleNamespace(hci_packet_type=0x7F),
}
QUIET_HOST_PACKETS = {"acl", "event"}  # a stream's packets

# name: the packets fed in turn, as (packet boundary flag, data)
ASSEMBLIES = {
    "whole": [(FIRST, pdu(b"\x1b\x03\x00abc"))],
    "whole_non_flushable": [(hci.HCI_ACL_PB_FIRST_NON_FLUSHABLE, pdu(b"\x1b\x03\x00abc"))],
    "in_parts": [(FIRST, pdu(b"\x1b\x03\x00abcdef")[:5]), (CONTINUATION, pdu(b"\x1b\x03\x00abcdef")[5:])],
    "continuation_without_start": [(CONTINUATION, b"abc")],
    "longer_than_its_length": [(FIRST, pdu(b"\x1b\x03\x00") + b"extra")],
    "whole_after_an_unfinished_one": [(FIRST, pdu(b"\x1b\x03\x00abcdef")[:5]), (FIRST, pdu(b"\x1b\x03\x00ab"))],
    "empty": [(FIRST, pdu(b""))],
}
QUIET_ASSEMBLIES = {"whole", "whole_non_flushable", "empty"}

GATT_PDUS = {
    "notification": lambda: att.ATT_Handle_Value_Notification(attribute_handle=3, attribute_value=b"ab"),
    "notification_without_subscriber": lambda: att.ATT_Handle_Value_Notification(
        attribute_handle=9, attribute_value=b"ab"),
    "indication": lambda: att.ATT_Handle_Value_Indication(attribute_handle=3, attribute_value=b"ab"),
    "response_without_request": lambda: att.ATT_Read_Response(attribute_value=b"x"),
    "no_handler": lambda: Unhandled(attribute_handle=3, attribute_value=b"ab"),
}
QUIET_GATT_PDUS = {"notification", "notification_without_subscriber"}  # an indication sends its confirmation


@pytest.fixture(params=[False, True], ids=["debug_off", "debug_on"])
def run(request, uncorrected, caplog):
    """run(use, quiet) -> (what use() gave, log lines, debug lines asked for) through bumble's own methods,
    then through the corrected ones, with the host stack's loggers at DEBUG or not. With DEBUG off, a
    `quiet` use asks for no debug line once corrected."""
    debug = request.param
    asked = []
    for name in LOGGERS:
        caplog.set_level(logging.DEBUG if debug else logging.INFO, logger=name)
        logger = logging.getLogger(name)
        uncorrected.setattr(logger, "debug", lambda *a, debug=logger.debug, **k: (asked.append(1), debug(*a, **k)))

    def once(use) -> tuple:
        caplog.clear()
        asked.clear()
        try:
            result = use()
        except Exception as error:  # the same failure either way
            result = ("raised", type(error).__name__)
        lines = [(r.name, r.levelname, r.getMessage()) for r in caplog.records if r.name in LOGGERS]
        return result, lines, len(asked)

    def both(use, quiet: bool) -> tuple[tuple, tuple]:
        own = once(use)
        gavrin._patch_bumble_quiet_packets()
        corrected = once(use)
        if quiet and not debug:
            assert own[2] > 0 and corrected[2] == 0
        return own, corrected

    return both


class RecordingHost(Host):
    def __init__(self, snooper) -> None:
        super().__init__(None, None)
        self.snooper = snooper
        self.handled: list[tuple[str, object]] = []
        for handler in ("on_hci_command_packet", "on_hci_event_packet", "on_hci_acl_data_packet"):
            setattr(self, handler, lambda packet, handler=handler: self.handled.append((handler, packet)))


class Snooper:
    def __init__(self) -> None:
        self.snooped: list[tuple[bytes, object]] = []

    def snoop(self, data: bytes, direction) -> None:
        self.snooped.append((data, direction))


@pytest.mark.parametrize("snooping", [False, True], ids=["", "snooped"])
@pytest.mark.parametrize("kind", HOST_PACKETS)
def test_host_hands_each_packet_on_as_before(run, kind, snooping):
    def use():
        snooper = Snooper() if snooping else None
        host = RecordingHost(snooper)
        packet = HOST_PACKETS[kind]()
        host.on_hci_packet(packet)
        return [(handler, type(seen).__name__) for handler, seen in host.handled], snooper and snooper.snooped

    own, corrected = run(use, quiet=kind in QUIET_HOST_PACKETS and not snooping)
    assert corrected[:2] == own[:2]


@pytest.mark.parametrize("name", ASSEMBLIES)
def test_assembler_gives_the_same_pdus_and_state(run, name):
    def use():
        pdus: list[bytes] = []
        assembler = hci.HCI_AclDataPacketAssembler(pdus.append)
        for pb_flag, data in ASSEMBLIES[name]:
            assembler.feed_packet(acl(pb_flag, data))
        return pdus, assembler.current_data, assembler.l2cap_pdu_length

    own, corrected = run(use, quiet=name in QUIET_ASSEMBLIES)
    assert corrected[:2] == own[:2]


class Bearer:
    """What the GATT client needs of an ATT bearer."""

    handle = 0x0040
    EVENT_DISCONNECTION = "disconnection"

    def on(self, event, handler) -> None:
        pass


@pytest.mark.parametrize("name", GATT_PDUS)
def test_gatt_client_hands_each_pdu_on_as_before(run, name):
    def use():
        values: list[tuple[str, bytes]] = []
        client = Client(Bearer())
        client.notification_subscribers[3] = {lambda value: values.append(("notified", value))}
        client.indication_subscribers[3] = {lambda value: values.append(("indicated", value))}
        client.on_gatt_pdu(GATT_PDUS[name]())
        return values, {handle: value for handle, (_, value) in client.cached_values.items()}  # not the time

    own, corrected = run(use, quiet=name in QUIET_GATT_PDUS)
    assert corrected[:2] == own[:2]
