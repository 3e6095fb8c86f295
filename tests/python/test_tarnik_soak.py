"""A minute of flapping links through a spawned worker on either stack: four streaming sensors, a link lost
every couple of seconds, half of the losses right after a failed command (the worker brings those back by
itself, after each sensor's backoff), the others brought back by the test. Threads, dongles, file
descriptors and memory stay bounded, and the automatic attempts keep to the backoff: no reconnect storm."""

from __future__ import annotations

import os
import re
import threading
import time

import pytest
from sensor import tarnik
from worker_harness import WAIT, ProbeTarnik, WorkerHarness
from worker_hook import STACKS, SensorRig

SOAK_SECONDS = 60.0
ROUND_SECONDS = 2.0
MACS = [f"0A:1B:2C:3D:4E:9{i}" for i in range(4)]
AUTOMATIC = MACS[:2]  # lost after a failed command: reconnected by the worker
SENSORS = [{"preset": "eeg8_universal_tav", "mac": mac,
            "faults": [{"action": "disconnect_on", "op": "GET_BATTERY"}] if mac in AUTOMATIC else []}
           for mac in MACS]
LINK_DOWN = 0.5
SCAN_MS, SCANS = 300, 10
CONNECTS = 3  # tries of a connect


def fd_count(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


def drain(queue, stop: threading.Event) -> None:
    while not stop.is_set():
        try:
            queue.get(timeout=0.2)
        except Exception:
            pass


@pytest.mark.long(seconds=SOAK_SECONDS)
@pytest.mark.timeout(SOAK_SECONDS + 90)
# On the host stack the simulated sensors' hub (one process for every sensor and dongle) carries the four streams:
# on a machine at twice its cores it starves and hears commands seconds late (2.8-8.0 s measured), while the
# worker's loop uses a fraction of a core.
@pytest.mark.parametrize("stack", [pytest.param(stack, marks=[pytest.mark.quiet] if stack == "host" else [])
                                   for stack in STACKS])
def test_a_minute_of_flapping_links_stays_bounded(stack, tmp_path):
    log = tmp_path / "worker.txt"
    # The soak is about what stays bounded: a loaded machine may hold a sensor's answer past the device's own 3 s,
    # and a discovery up to its own bound, which the waits here then cover.
    with SensorRig(stack, SENSORS, dongles=4) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env, log_path=str(log),
                          settings={"LINK_DOWN_BEFORE_RECONNECT": LINK_DOWN, "zentor.COMMAND_TIMEOUT": WAIT}) as worker:
        stop = threading.Event()
        threading.Thread(target=drain, args=(worker.data_queue, stop), daemon=True).start()
        discovery = tarnik.SCAN_SLACK_TIMEOUT + tarnik.SCAN_STOP_TIMEOUT
        records: dict = {}
        for _ in range(SCANS):  # a sensor held back by a loaded machine is found by a later scan
            worker.send("scan_once", period=SCAN_MS)
            records.update({r["mac"]: r for r in worker.kind("scan_once_result", WAIT + discovery)["devices"]})
            if records.keys() >= set(MACS):
                break
        commands = {mac: {"device_mac": mac, "device_address": records[mac]["address"],
                          "service_data": {k: bytes.fromhex(v) for k, v in records[mac]["service_data"].items()}}
                    for mac in MACS}

        def state(mac: str) -> dict:
            return worker.probe("sensor_state", device_mac=mac)

        def connect(mac: str) -> None:
            # A connect that a loaded machine held past its own bounds fails, as a later one need not.
            for _ in range(CONNECTS):
                answer = worker.request("connect", **commands[mac])
                if answer["success"]:
                    break
            assert answer["success"], answer

        def bring_up(mac: str) -> None:
            connect(mac)
            worker.probe("stream_on", device_mac=mac)

        # Every link up before any stream: a connect on the host stack is some forty exchanges between the worker
        # and the hub, each of which the streams already running hold back on a loaded machine.
        for mac in MACS:
            connect(mac)
        for mac in MACS:
            worker.probe("stream_on", device_mac=mac)
        pid = worker.worker.pid
        baseline = {"threads": len(state(MACS[0])["threads"]), "fds": fd_count(pid), "memory": worker.probe("memory")}
        losses = 0
        ends = time.monotonic() + SOAK_SECONDS
        while time.monotonic() < ends:
            round_ends = time.monotonic() + ROUND_SECONDS
            for index, mac in enumerate(MACS):
                now = state(mac)
                if now["state"] == "Connected":
                    if mac in AUTOMATIC:
                        worker.probe("battery", device_mac=mac)  # fails as the sensor drops the link
                    else:
                        rig.fault(index, "link_loss")
                    losses += 1
                elif mac not in AUTOMATIC:
                    bring_up(mac)
            worker.backlog.clear()
            # The round's pace. Asking the worker meanwhile kept it busier than its four streams did.
            time.sleep(max(0.0, round_ends - time.monotonic()))
        for mac in MACS:
            assert worker.request("disconnect", device_mac=mac)["success"]
        end = state(MACS[0])
        assert end["busy"] == []
        assert len(end["threads"]) <= baseline["threads"]
        assert fd_count(pid) <= baseline["fds"] + 8
        assert worker.probe("memory") - baseline["memory"] < 64 * 2**20
        stop.set()
        assert worker.terminate(WAIT) == 0
    assert losses >= 4 * SOAK_SECONDS / ROUND_SECONDS / 4
    text = log.read_text()
    for mac in AUTOMATIC:
        # 0.5 s down, then 1, 2, 4, 8, 16, 30 s: at most six attempts fit in the minute.
        attempts = len(re.findall(f"Reconnecting {mac}, attempt", text))
        assert 3 <= attempts <= 6, (mac, attempts)
