"""Answers of the host stack that come after their waiter gave up, on bumble's real Host and GATT client: between a
cancelled wait and the waiter's next turn, the wait's future is cancelled but still in place. An answer, or the
end of the transport, must not fail in the packet handler (which prints the traceback); the wait ends cancelled
and the next command or request goes through."""

from __future__ import annotations

import asyncio
import logging

import pytest
from bumble import att, hci
from bumble.gatt_client import Client
from bumble.host import Host
from gavrin_support import uncorrected  # noqa: F401

import sensor.gavrin as gavrin


class Sink:
    """Takes what the host sends; answers nothing of its own."""

    def on_packet(self, packet: bytes) -> None:
        pass


class Bearer:
    """The little of an ATT bearer that a GATT client uses."""

    EVENT_DISCONNECTION = "disconnection"
    handle = 0x0040

    def on(self, *_args) -> None:
        pass

    def send_l2cap_pdu(self, _cid: int, _pdu: bytes) -> None:
        pass


def reset_answered(host: Host) -> None:
    host.on_packet(bytes(hci.HCI_Command_Complete_Event(
        num_hci_command_packets=1, command_opcode=hci.HCI_RESET_COMMAND, return_parameters=bytes([hci.HCI_SUCCESS]))))


def write_request() -> att.ATT_PDU:
    return att.ATT_Write_Request(attribute_handle=3, attribute_value=b"\x01")


async def outcome(waiter: asyncio.Future) -> str:
    try:
        await waiter
    except asyncio.CancelledError:
        return "cancelled"
    return "answered"


async def command_then_another(late) -> tuple[str, object]:
    """A reset whose wait is cancelled, `late(host)` before the waiter's next turn, then a reset answered."""
    host = Host(None, Sink())
    host.ready = True
    given_up = asyncio.ensure_future(host.send_command(hci.HCI_Reset_Command()))
    await asyncio.sleep(0)
    given_up.cancel()
    late(host)
    ending = await outcome(given_up)
    answered = asyncio.ensure_future(host.send_command(hci.HCI_Reset_Command()))
    await asyncio.sleep(0)
    reset_answered(host)
    return ending, (await asyncio.wait_for(answered, 5)).command_opcode


async def request_then_another() -> tuple[str, object]:
    """A write request whose wait is cancelled, its response before the waiter's next turn, then one answered."""
    client = Client(Bearer())
    given_up = asyncio.ensure_future(client.send_request(write_request()))
    await asyncio.sleep(0)
    given_up.cancel()
    client.on_gatt_pdu(att.ATT_Write_Response())
    ending = await outcome(given_up)
    answered = asyncio.ensure_future(client.send_request(write_request()))
    await asyncio.sleep(0)
    client.on_gatt_pdu(att.ATT_Write_Response())
    return ending, (await asyncio.wait_for(answered, 5)).op_code


LATE = {
    "the answer of a command": (lambda: command_then_another(reset_answered), hci.HCI_RESET_COMMAND),
    "the end of the transport": (lambda: command_then_another(lambda host: host.on_transport_lost()),
                                 hci.HCI_RESET_COMMAND),
    "the response to an ATT request": (request_then_another, att.Opcode.ATT_WRITE_RESPONSE),
}


@pytest.mark.parametrize("late", LATE)
def test_an_answer_after_its_wait_was_given_up_is_dropped(late, uncorrected, caplog):
    run, answer = LATE[late]
    gavrin._patch_bumble_late_answers()
    caplog.set_level(logging.WARNING, logger="bumble")
    assert asyncio.run(run()) == ("cancelled", answer)
    assert [r.getMessage() for r in caplog.records if r.name.startswith("bumble")] == []


def test_answers_still_reach_their_waiters(uncorrected):
    gavrin._patch_bumble_late_answers()

    async def answered() -> list:
        host, client = Host(None, Sink()), Client(Bearer())
        host.ready = True
        command = asyncio.ensure_future(host.send_command(hci.HCI_Reset_Command()))
        request = asyncio.ensure_future(client.send_request(write_request()))
        await asyncio.sleep(0)
        reset_answered(host)
        client.on_gatt_pdu(att.ATT_Write_Response())
        lost = asyncio.ensure_future(host.send_command(hci.HCI_Reset_Command()))
        await asyncio.sleep(0)
        host.on_transport_lost()
        failure = (await asyncio.gather(lost, return_exceptions=True))[0]
        return [(await command).command_opcode, (await request).op_code, type(failure).__name__]

    assert asyncio.run(answered()) == [hci.HCI_RESET_COMMAND, att.Opcode.ATT_WRITE_RESPONSE, "TransportLostError"]
