"""The automatic reconnect through a spawned worker against the simulated sensors: a command that fails as
the link drops, and a link that stays down, bring the sensor back after the sensor's backoff with the
stored command's answer; the count and its limit; a disconnect during the wait cancels the attempt."""

from __future__ import annotations

import time

import pytest
from worker_harness import ProbeTarnik, WorkerHarness
from worker_hook import STACKS, SensorRig
from waiting import wait_until

MAC = "0A:1B:2C:3D:4E:81"
# The sensor drops the link on the first battery read: a failed command, then the link gone.
DROPS_ON_BATTERY = [{"preset": "eeg8_universal_tav", "mac": MAC,
                     "faults": [{"action": "disconnect_on", "op": "GET_BATTERY", "count": 1}]}]
LINK_DOWN = 3.0  # the link's time down before a reconnect is asked for


def connect(worker: WorkerHarness, cmd_id: str) -> dict:
    worker.send("scan_once", period=300)
    record = worker.kind("scan_once_result")["devices"][0]
    worker.send("connect", cmd_id=cmd_id, device_mac=MAC, device_address=record["address"],
                service_data={uuid: bytes.fromhex(text) for uuid, text in record["service_data"].items()})
    return worker.answer(cmd_id)


@pytest.mark.quiet
@pytest.mark.parametrize("stack", STACKS)
def test_a_failed_command_and_a_link_down_3_s_bring_the_sensor_back_1_s_later(stack, tmp_path):
    log = tmp_path / "worker.txt"
    with SensorRig(stack, DROPS_ON_BATTERY) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, log_path=str(log)) as worker:
        assert connect(worker, "first")["success"]
        worker.backlog.clear()
        # The link goes down after this moment and the worker sees it before the test does: the lower bound
        # counts from here, the upper one from the test's sight of the loss.
        asked_at = time.monotonic()
        assert worker.probe("battery", device_mac=MAC).startswith("Zentor")
        lost = worker.wait_for(lambda m: m.get("state") == "Disconnected")
        down_at = time.monotonic()
        # The reconnect repeats the stored command's answer, with its cmd_id.
        again = worker.answer("first")
        back_at = time.monotonic()
        assert (again["success"], again["chip_type"]) == (True, 0)
        # Never before the link has been down LINK_DOWN and the first wait of 1 s is out; the upper bound only
        # catches a wait taken from the 30 s ceiling, with a loaded machine's connect as slack. The doubling
        # itself is the core's ReconnectPolicy test.
        assert back_at - asked_at >= LINK_DOWN + 1.0, back_at - asked_at
        assert back_at - down_at < LINK_DOWN + 1.0 + 10.0, back_at - down_at
        assert [m["state"] for m in worker.backlog if m.get("type") == "state_changed"] == ["Connected", "Ready"]
        assert lost["device_mac"] == MAC
        state = worker.probe("sensor_state", device_mac=MAC)
        assert state["state"] == "Connected" and state["record"]["attempts"] == 0  # a connect starts the count again
        assert worker.terminate() == 0
    text = log.read_text()
    assert text.count("Device disconnected after command failure, scheduling reconnect for " + MAC) == 1
    assert text.count(f"Scheduling reconnect attempt 1 for {MAC}") == 1
    assert text.count(f"Reconnecting {MAC}, attempt 1") == 1


def test_requests_are_counted_up_to_the_limit_while_the_sensor_is_connected(tmp_path):
    log = tmp_path / "worker.txt"
    settings = {"_RECONNECT_DELAY_SECONDS": 0.01, "RECONNECT_BACKOFF_LIMIT": 0.04}
    with SensorRig("platform", DROPS_ON_BATTERY) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, log_path=str(log), settings=settings) as worker:
        assert connect(worker, "first")["success"]
        # Each attempt finds the sensor connected: no connect, and the count stays.
        assert worker.probe("reconnect_requests", device_mac=MAC, count=7) == 5
        assert worker.terminate() == 0
    text = log.read_text()
    assert [text.count(f"Scheduling reconnect attempt {n} for {MAC}") for n in range(1, 7)] == [1] * 5 + [0]
    assert text.count("Max reconnect attempts reached for " + MAC) == 2
    assert "Reconnecting" not in text


@pytest.mark.parametrize("stack", STACKS)
def test_a_disconnect_during_the_wait_cancels_the_attempt(stack, tmp_path):
    log = tmp_path / "worker.txt"
    settings = {"LINK_DOWN_BEFORE_RECONNECT": 0.1, "_RECONNECT_DELAY_SECONDS": 30.0}
    with SensorRig(stack, DROPS_ON_BATTERY) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, log_path=str(log), settings=settings) as worker:
        assert connect(worker, "first")["success"]
        worker.probe("battery", device_mac=MAC)
        worker.wait_for(lambda m: m.get("state") == "Disconnected")
        wait_until(lambda: worker.probe("sensor_state", device_mac=MAC)["record"]["pending"])
        assert worker.probe("keep_attempt", device_mac=MAC)
        answer = worker.request("disconnect", device_mac=MAC)
        assert (answer["success"], answer["result"]) == (True, True)
        assert worker.probe("kept_attempt", device_mac=MAC) is True  # cancelled
        assert worker.probe("sensor_state", device_mac=MAC)["record"] is None
        assert worker.terminate() == 0
    assert "Reconnecting" not in log.read_text()
