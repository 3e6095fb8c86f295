"""Connect, link loss and disconnect through a spawned worker against the simulated sensors, on both BLE
stacks: the messages and their order, the chip and failure tables, one "Disconnected" per link loss,
late link-loss reports, a connect cut off by the worker's limit, and what a disconnect or a link loss leaves."""

from __future__ import annotations

import time

import pytest
from worker_harness import WAIT, ProbeTarnik, WorkerHarness
from worker_hook import STACKS, SensorRig, connect_command, scanned
from waiting import wait_until

from sensor import tarnik

SERVICE, RFSTAR = tarnik.SERVICE_GUID, tarnik.RFSTAR_SERVICE_GUID
TAV_MAC, RFSTAR_MAC = "0A:1B:2C:3D:4E:61", "0A:1B:2C:3D:4E:62"
SENSORS = [{"preset": "eeg8_universal_tav", "mac": TAV_MAC}, {"preset": "imu_qat6_rfstar", "mac": RFSTAR_MAC}]
# Everything a connected sensor holds in the worker but its state.
HELD = ["_zentors", "_raw_bufs", "_data_ctxs", "_data_tasks", "_reconnect_info", "_dongle_assignments"]
# What each connection makes: its device object, its BLE client, its data context.
CONNECTION_TYPES = ["sensor.zentor.Zentor", "bleak.BleakClient", "sensor.velmora.OmbrelDataCtx"]


def states(worker: WorkerHarness, mac: str) -> list[str]:
    """The states reported for the sensor so far, taken out of the backlog."""
    found = [m["state"] for m in worker.backlog if m.get("type") == "state_changed" and m["device_mac"] == mac]
    worker.backlog[:] = [m for m in worker.backlog if m.get("type") != "state_changed"]
    return found


def held_in(worker: WorkerHarness, mac: str) -> list[str]:
    return [name for name in worker.probe("sensor_state", device_mac=mac)["maps"] if name != "_device_states"]


def alive(worker: WorkerHarness) -> dict[str, int]:
    """The objects of connections that the worker still holds, by type."""
    return {name: count for name, count in worker.probe("live_objects", types=CONNECTION_TYPES).items() if count}


@pytest.mark.parametrize("stack", STACKS)
def test_connect_link_loss_and_disconnect(stack):
    with SensorRig(stack, SENSORS, dongles=3) as rig, WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        records = scanned(worker, [TAV_MAC, RFSTAR_MAC])
        for mac, chip in [(TAV_MAC, 0), (RFSTAR_MAC, 1)]:
            answer = worker.request("connect", **connect_command(records[mac]))
            assert (answer["success"], answer["result"], answer["chip_type"]) == (True, True, chip)
            assert states(worker, mac) == ["Connected", "Ready"]  # both before the answer
            assert held_in(worker, mac) == HELD[:-1] + (HELD[-1:] if stack == "host" else [])
        again = worker.request("connect", **connect_command(records[TAV_MAC]))
        assert (again["result"], "chip_type" in again) == (True, False)
        assert states(worker, TAV_MAC) == []

        # One link loss, one "Disconnected"; the record stays for an automatic reconnect.
        rig.fault(0, "link_loss")
        assert worker.wait_for(lambda m: m.get("state") == "Disconnected")["device_mac"] == TAV_MAC
        state = worker.probe("sensor_state", device_mac=TAV_MAC)
        assert state["maps"] == ["_reconnect_info", "_device_states"] and state["state"] == "Disconnected"
        assert state["record"] == {"attempts": 0, "pending": False, "normal_disconnect": False}

        answer = worker.request("disconnect", device_mac=RFSTAR_MAC)
        assert (answer["success"], answer["result"]) == (True, True)
        assert states(worker, RFSTAR_MAC) == ["Disconnecting", "Disconnected"]
        assert held_in(worker, RFSTAR_MAC) == []
        # Not connected any more: answered at once, with no state message.
        assert worker.request("disconnect", device_mac=RFSTAR_MAC)["result"] is True
        assert worker.request("disconnect", device_mac=TAV_MAC)["result"] is True
        assert states(worker, TAV_MAC) + states(worker, RFSTAR_MAC) == []
        assert held_in(worker, TAV_MAC) == []  # the lost sensor's record went with the user's disconnect
        assert worker.probe("sensor_state", device_mac=TAV_MAC)["busy"] == []
        # Nothing of the ended connections stays (their data loops end on their own threads): a worker whose links
        # come and go keeps no memory of them.
        wait_until(lambda: not alive(worker), what="the worker keeps objects of ended connections")
        assert worker.terminate() == 0
    assert [m for m in worker.backlog if m.get("type") == "state_changed"] == []


@pytest.mark.parametrize("stack", STACKS)
def test_a_lost_links_watch_holds_nothing_of_the_connection(stack):
    # The watch waits far longer than the test does: meanwhile the connection's objects must go.
    settings = {"LINK_DOWN_BEFORE_RECONNECT": 10 * WAIT}
    with SensorRig(stack, SENSORS[:1]) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, settings=settings) as worker:
        assert worker.request("connect", **connect_command(scanned(worker, [TAV_MAC])[TAV_MAC]))["success"]
        rig.fault(0, "link_loss")
        worker.wait_for(lambda m: m.get("state") == "Disconnected")
        wait_until(lambda: not alive(worker), what="a lost link's watch keeps objects of its connection")
        assert worker.terminate() == 0


CHIPS = [
    # (sensor, service data of the command, answer's chip_type or failure)
    (TAV_MAC, {SERVICE: b""}, 0),
    (TAV_MAC, {SERVICE: b"\x01", RFSTAR: b"\x02"}, 0),
    (RFSTAR_MAC, {RFSTAR: b"\x02"}, 1),
    (RFSTAR_MAC, {SERVICE: None, RFSTAR: b""}, 1),
    (TAV_MAC, {SERVICE.upper(): b"\x01"}, "Invalid device service uuid"),
    (TAV_MAC, {}, "Invalid device service uuid"),
]


def test_chip_table():
    with SensorRig("platform", SENSORS) as rig, WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        records = scanned(worker, [TAV_MAC, RFSTAR_MAC])
        for mac, service_data, expected in CHIPS:
            answer = worker.request("connect", **{**connect_command(records[mac]), "service_data": service_data})
            if isinstance(expected, int):
                assert (answer["success"], answer["chip_type"]) == (True, expected), service_data
                assert worker.request("disconnect", device_mac=mac)["success"]
            else:
                assert (answer["success"], answer["result"]) == (False, expected), service_data
                # Without any service data the answer says what is missing.
                assert ("the connect carries no service data" in answer.get("error", "")) == (not service_data), answer
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_failure_table(stack):
    with SensorRig(stack, SENSORS, dongles=1) as rig, WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        records = scanned(worker, [TAV_MAC])
        tav = connect_command(records[TAV_MAC])
        refusals = [
            ({**tav, "device_mac": "0A:1B:2C:3D:4E:99"}, "Device not found in scanned devices"),
            ({k: v for k, v in tav.items() if k != "device_address"}, 'Command without "device_address"'),
            ({**tav, "service_data": {"other": b""}}, "Invalid device service uuid"),
        ]
        for command, result in refusals:
            answer = worker.request("connect", **command)
            assert (answer["success"], answer["result"]) == (False, result)
        assert states(worker, TAV_MAC) + states(worker, "0A:1B:2C:3D:4E:99") == []  # refusals say nothing

        # A failed attempt: the RFSTAR sensor driven as a TAV one has no such characteristics.
        wrong = {**connect_command(records[RFSTAR_MAC]), "service_data": {SERVICE: b""}}
        answer = worker.request("connect", **wrong)
        assert answer["success"] is False and answer["result"]
        assert answer["error"] == answer["result"] + " (ZentorLinkError)"  # what the application is told
        assert states(worker, RFSTAR_MAC) == ["Disconnected"]
        assert held_in(worker, RFSTAR_MAC) == ["_reconnect_info"]
        assert worker.probe("sensor_state", device_mac=RFSTAR_MAC)["busy"] == []  # its dongle went back
        if stack == "host":  # one dongle: held by the TAV sensor, none for the next
            assert worker.request("connect", **tav)["success"]
            answer = worker.request("connect", **connect_command(records[RFSTAR_MAC]))
            assert (answer["success"], answer["result"]) == (False, "No free BLE dongle")
            assert answer["error"] == "No free BLE dongle: 1 of 1 dongle in use, by 1 sensor connection and 0 scans"
            assert states(worker, RFSTAR_MAC) == []
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_a_connect_that_fails_with_its_link_up_is_undone(stack):
    with SensorRig(stack, SENSORS[:1]) as rig, WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        command = connect_command(scanned(worker, [TAV_MAC])[TAV_MAC])
        worker.probe("break_contexts", broken=True)
        answer = worker.request("connect", **command)
        assert (answer["success"], answer["result"]) == (False, "no context today")
        assert states(worker, TAV_MAC) == ["Disconnected"]
        state = worker.probe("sensor_state", device_mac=TAV_MAC)
        assert (state["maps"], state["busy"]) == (["_reconnect_info", "_device_states"], [])
        # The link was closed: the sensor advertises and connects again.
        worker.probe("break_contexts", broken=False)
        assert worker.request("connect", **command)["success"]
        assert states(worker, TAV_MAC) == ["Connected", "Ready"]
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_a_link_lost_during_the_connect_fails_it(stack):
    # The sensor ends the link as it answers the connect's read of its hello, once.
    lost = {"layer": "link", "action": "link_loss", "reason": 0x13, "on": "hello_read"}
    with SensorRig(stack, [{**SENSORS[0], "faults": [lost]}]) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        command = connect_command(scanned(worker, [TAV_MAC])[TAV_MAC])
        answer = worker.request("connect", **command)
        assert (answer["success"], answer["result"]) == (False, "link lost")
        assert states(worker, TAV_MAC) == ["Disconnected"]
        state = worker.probe("sensor_state", device_mac=TAV_MAC)
        assert (state["maps"], state["busy"]) == (["_reconnect_info", "_device_states"], [])
        assert worker.request("connect", **command)["success"]
        assert states(worker, TAV_MAC) == ["Connected", "Ready"]
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_a_late_link_loss_report_leaves_a_newer_connection_alone(stack):
    with SensorRig(stack, SENSORS[:1]) as rig, WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        worker.probe("record_links")
        command = connect_command(scanned(worker, [TAV_MAC])[TAV_MAC])
        assert worker.request("connect", **command)["success"]
        rig.fault(0, "link_loss")
        worker.wait_for(lambda m: m.get("state") == "Disconnected")
        assert worker.request("connect", **command)["success"]
        states(worker, TAV_MAC)
        assert worker.probe("fire_link_callback", device_mac=TAV_MAC, index=0) == 2
        # The first connection's report reached the command loop and did nothing: a command queued behind it
        # finds the second connection in place.
        assert worker.probe("sensor_state", device_mac=TAV_MAC)["state"] == "Connected"
        assert worker.request("disconnect", device_mac=TAV_MAC)["success"]
        assert states(worker, TAV_MAC) == ["Disconnecting", "Disconnected"]
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_a_connect_cut_off_by_the_worker_limit_gives_its_dongle_back(stack):
    settings = {"CONNECT_TIMEOUT": 0.5}
    with SensorRig(stack, SENSORS[:1]) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, settings=settings) as worker:
        command = connect_command(scanned(worker, [TAV_MAC])[TAV_MAC])
        rig.fault(0, "advertising_off", seconds=30.0)  # the connect waits for an advertisement that never comes
        answer = worker.request("connect", **command)
        assert (answer["success"], answer["result"]) == (False, "Connect timeout")
        assert states(worker, TAV_MAC) == ["Disconnected"]
        wait_until(lambda: worker.probe("sensor_state", device_mac=TAV_MAC)["busy"] == [], WAIT)
        assert held_in(worker, TAV_MAC) == ["_reconnect_info"]
        assert worker.terminate() == 0


@pytest.mark.parametrize("stack", STACKS)
def test_sensors_stream_at_once_and_a_streaming_sensor_disconnects_without_waiting_out_a_step(stack, tmp_path):
    macs = [f"0A:1B:2C:3D:4E:7{i}" for i in range(4)]
    sensors = [{"preset": "eeg8_universal_tav", "mac": mac} for mac in macs]
    log = tmp_path / "worker.txt"
    with SensorRig(stack, sensors, dongles=4) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, log_path=str(log)) as worker:
        records = scanned(worker, macs)
        for mac in macs:
            assert worker.request("connect", **connect_command(records[mac]))["success"]
            assert worker.probe("stream_on", device_mac=mac) is True
        streaming: set[str] = set()
        deadline = time.monotonic() + WAIT
        while streaming != set(macs):
            assert time.monotonic() < deadline, streaming
            streaming.add(worker.data_queue.get(timeout=WAIT)["device_mac"])
        for mac in macs:
            answer = worker.request("disconnect", device_mac=mac)
            assert answer["success"] and held_in(worker, mac) == []
        state = worker.probe("sensor_state", device_mac=macs[0])
        assert state["busy"] == [] and "DataWatchdog-" + macs[0] not in state["threads"]
        assert worker.terminate() == 0
    # A stream stop or a link close that hangs is cut off by its time limit, and the step's failure logged.
    assert "Unexpected error" not in log.read_text()
