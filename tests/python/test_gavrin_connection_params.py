"""The connection-parameter policy on bumble's real ChannelManager and preferences."""

from __future__ import annotations

import asyncio
import time
from types import SimpleNamespace

import pytest
from bumble import hci, l2cap
from bumble.device import ConnectionParametersPreferences
from gavrin_support import gavrin_lines, gavrin_log, uncorrected  # noqa: F401

import sensor.gavrin as gavrin

HANDLE = 0x0040
UPDATE_DELAY = 0.3


class Host:
    def __init__(self, failure: Exception | None = None) -> None:
        self.commands: list[tuple[float, hci.HCI_Command]] = []
        self.failure = failure

    def on(self, event, handler) -> None:  # the channel manager listens for disconnections
        pass

    def remove_listener(self, event, handler) -> None:
        pass

    def send_command_sync(self, command) -> None:
        self.commands.append((time.monotonic(), command))
        if self.failure is not None:
            raise self.failure


def connection(role=hci.Role.CENTRAL, handle=HANDLE):
    device = SimpleNamespace(connections={})
    link = SimpleNamespace(role=role, handle=handle, device=device)
    device.connections[handle] = link
    return link


def request(identifier: int, interval_min=10, interval_max=20, latency=0, timeout=300):
    return l2cap.L2CAP_Connection_Parameter_Update_Request(
        identifier=identifier, interval_min=interval_min, interval_max=interval_max, latency=latency, timeout=timeout
    )


@pytest.fixture
def manager(uncorrected):
    gavrin._patch_bumble_connection_params()
    manager = l2cap.ChannelManager()
    manager.host = Host()
    manager.frames = []
    manager.send_control_frame = lambda link, cid, frame: manager.frames.append((time.monotonic(), link, cid, frame))
    return manager


@pytest.fixture
def timers(monkeypatch):
    """The running loop as the handler finds it, keeping its timers for the test to fire."""
    loop = SimpleNamespace(timers=[])
    loop.call_later = lambda delay, callback: loop.timers.append((delay, callback))
    monkeypatch.setattr(asyncio, "get_running_loop", lambda: loop)
    return loop.timers


def answers(manager):
    return [(type(frame).__name__, frame.identifier, frame.result) for _, _, _, frame in manager.frames]


def update_values(command) -> tuple:
    return (
        command.connection_handle,
        command.connection_interval_min,
        command.connection_interval_max,
        command.max_latency,
        command.supervision_timeout,
        command.min_ce_length,
        command.max_ce_length,
    )


def test_new_connections_start_from_the_sensors_parameters(uncorrected):
    gavrin._patch_bumble_connection_params()
    default = ConnectionParametersPreferences.default
    assert (
        default.connection_interval_min,
        default.connection_interval_max,
        default.max_latency,
        default.supervision_timeout,
    ) == (12.5, 25.0, 0, 3000)
    assert (default.min_ce_length, default.max_ce_length) == (
        ConnectionParametersPreferences().min_ce_length,
        ConnectionParametersPreferences().max_ce_length,
    )


def test_central_accepts_at_once_and_updates_later_on_the_loop(manager, gavrin_log):
    link = connection()

    async def body():
        arrived = asyncio.Event()
        host = manager.host
        send = host.send_command_sync
        host.send_command_sync = lambda command: (send(command), arrived.set())
        manager.on_l2cap_connection_parameter_update_request(link, l2cap.L2CAP_LE_SIGNALING_CID, request(7))
        assert host.commands == []  # not before the delay
        await asyncio.wait_for(arrived.wait(), 5.0)

    asyncio.run(body())
    assert answers(manager) == [
        ("L2CAP_Connection_Parameter_Update_Response", 7, l2cap.L2CAP_CONNECTION_PARAMETERS_ACCEPTED_RESULT)
    ]
    assert manager.frames[0][1:3] == (link, l2cap.L2CAP_LE_SIGNALING_CID)
    ((sent_at, command),) = manager.host.commands
    assert isinstance(command, hci.HCI_LE_Connection_Update_Command)
    assert update_values(command) == (HANDLE, 10, 20, 0, 300, 0, 0)
    assert sent_at - manager.frames[0][0] >= UPDATE_DELAY - 0.01
    assert gavrin_lines(gavrin_log) == []


def test_each_request_gets_its_own_update(manager, timers):
    link = connection()
    manager.on_l2cap_connection_parameter_update_request(link, 5, request(1, 6, 12))
    manager.on_l2cap_connection_parameter_update_request(link, 5, request(2, 24, 40, 4, 500))
    assert [identifier for _, identifier, _ in answers(manager)] == [1, 2]
    assert [delay for delay, _ in timers] == [UPDATE_DELAY, UPDATE_DELAY]
    for _, fire in timers:
        fire()
    assert [update_values(c) for _, c in manager.host.commands] == [
        (HANDLE, 6, 12, 0, 300, 0, 0),
        (HANDLE, 24, 40, 4, 500, 0, 0),
    ]


def test_peripheral_rejects_and_sends_nothing(manager, timers):
    manager.on_l2cap_connection_parameter_update_request(connection(hci.Role.PERIPHERAL), 5, request(3))
    assert answers(manager) == [
        ("L2CAP_Connection_Parameter_Update_Response", 3, l2cap.L2CAP_CONNECTION_PARAMETERS_REJECTED_RESULT)
    ]
    assert timers == [] and manager.host.commands == []


def test_a_failing_update_is_dropped_quietly(manager, timers, gavrin_log):
    manager.host = Host(hci.HCI_Error(hci.HCI_COMMAND_DISALLOWED_ERROR))
    manager.on_l2cap_connection_parameter_update_request(connection(), 5, request(4))
    ((_, fire),) = timers
    assert fire() is None
    assert len(manager.host.commands) == 1
    assert gavrin_lines(gavrin_log) == []


def stamp_when_sent(target, method: str, kind: type, stamps: list[float]) -> None:
    """Notes the moment each `kind` passes through `target.method` (its last argument)."""
    send = getattr(target, method)

    def sending(*args):
        if isinstance(args[-1], kind):
            stamps.append(time.monotonic())
        return send(*args)

    setattr(target, method, sending)


def end(link) -> None:
    del link.device.connections[link.handle]


def reuse_handle(link) -> None:
    link.device.connections[link.handle] = SimpleNamespace(role=link.role, handle=link.handle, device=link.device)


@pytest.mark.parametrize("change", [end, reuse_handle], ids=["ended", "handle_reused"])
def test_no_update_for_a_connection_that_ended_meanwhile(manager, timers, change):
    link = connection()
    manager.on_l2cap_connection_parameter_update_request(link, 5, request(5))
    change(link)
    ((_, fire),) = timers
    fire()
    assert len(manager.frames) == 1 and manager.host.commands == []


def test_installing_twice_changes_nothing(uncorrected):
    gavrin._patch_bumble_connection_params()
    installed = (
        vars(l2cap.ChannelManager)["on_l2cap_connection_parameter_update_request"],
        ConnectionParametersPreferences.default,
    )
    gavrin._patch_bumble_connection_params()
    assert (
        vars(l2cap.ChannelManager)["on_l2cap_connection_parameter_update_request"],
        ConnectionParametersPreferences.default,
    ) == installed
    assert l2cap.ChannelManager._sensor_sdk_param_update_patched is True


def test_the_sensors_request_is_answered_by_the_correction_end_to_end(uncorrected):
    """A plain bumble central with the correction, against a simulated sensor in a hub subprocess."""
    from bumble_central import central, scan
    from hub_process import HubProcess
    from waiting import wait_until

    gavrin._patch_bumble_connection_params()
    sent = {"answer": [], "update": []}
    with HubProcess([{"preset": "ppg_rfstar"}]) as hub:
        async def body():
            async with central(hub.transport) as device:
                found = await scan(device, {"SimPPG"})
                # Stamped as the central sends them: the sensor notes each only when its loop gets to it.
                manager = device.l2cap_channel_manager
                stamp_when_sent(manager, "send_control_frame", l2cap.L2CAP_Connection_Parameter_Update_Response,
                                sent["answer"])
                stamp_when_sent(manager.host, "send_command_sync", hci.HCI_LE_Connection_Update_Command,
                                sent["update"])
                connection = await device.connect(found["SimPPG"].address, timeout=5.0)
                updated = asyncio.Event()
                connection.on(connection.EVENT_CONNECTION_PARAMETERS_UPDATE, updated.set)
                await asyncio.wait_for(updated.wait(), 5.0)
                return connection.parameters

        parameters = asyncio.run(asyncio.wait_for(body(), 20.0))
        wait_until(lambda: len(hub.events(0, "connection_parameters")) == 2)  # the sensor hears of it a little later
        events = hub.events()
    of = lambda name: [e for e in events if e["event"] == name]  # noqa: E731
    assert [(e["interval"], e["latency"], e["timeout"]) for e in of("parameters_requested")] == [([0.0125, 0.025], 0, 3.0)]
    assert [e["accepted"] for e in of("parameters_answered")] == [True]
    # The connection starts from the sensors' parameters, and the update follows the answer 0.3 s later.
    first, updated = of("connection_parameters")
    assert (first["interval"], first["supervision_timeout"]) == (0.0125, 3.0)
    assert (updated["interval"], updated["supervision_timeout"]) == (0.025, 3.0)
    ((answered_at,), (updated_at,)) = sent["answer"], sent["update"]
    assert updated_at - answered_at >= UPDATE_DELAY - 0.01
    assert (parameters.connection_interval, parameters.supervision_timeout) == (25.0, 3000.0)
