"""A sensor's connect and link loss through a spawned worker against the simulated sensor, on both BLE
stacks:
- the worker's own share of a connect: from "connect" on the command queue to its "Ready" on the result
  queue, less the device object's connect as timed inside the worker (target: at most 50 ms), beside the
  round trip of a command the dispatcher answers at once (its floor);
- a link loss to the harness's "Disconnected": from the fault's request to the message, p50 and p99, beside
  the round trip of a control line to where the sensor runs (the part of it that is not the worker's)."""

from __future__ import annotations

import pathlib
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from worker_harness import ProbeTarnik, WorkerHarness  # noqa: E402
from worker_hook import STACKS, SensorRig  # noqa: E402

MAC = "0A:1B:2C:3D:4E:A1"
TRIPS = {"platform": 100, "host": 40}


def percentiles(times: list[float]) -> tuple[float, float]:
    cuts = statistics.quantiles(times, n=100)
    return cuts[49] * 1e3, cuts[98] * 1e3


def run(stack: str) -> None:
    trips = TRIPS[stack]
    with SensorRig(stack, [{"preset": "eeg8_universal_tav", "mac": MAC}]) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        worker.probe("record_links")
        worker.send("scan_once", period=300)
        record = worker.kind("scan_once_result")["devices"][0]
        command = {"device_mac": MAC, "device_address": record["address"],
                   "service_data": {k: bytes.fromhex(v) for k, v in record["service_data"].items()}}
        floor, shares, losses, controls = [], [], [], []
        for trip in range(trips):
            started = time.perf_counter()
            worker.request("stop_replay_bin", device_mac=MAC)
            floor.append(time.perf_counter() - started)

            started = time.perf_counter()
            worker.send("connect", cmd_id=f"c{trip}", **command)
            worker.wait_for(lambda m: m.get("state") == "Ready")
            ready = time.perf_counter() - started
            assert worker.answer(f"c{trip}")["success"]
            (connect_time,) = worker.probe("connect_times")
            shares.append(ready - connect_time)

            started = time.perf_counter()
            rig.events(0)
            controls.append(time.perf_counter() - started)

            started = time.perf_counter()
            rig.fault(0, "link_loss")
            worker.wait_for(lambda m: m.get("state") == "Disconnected")
            losses.append(time.perf_counter() - started)
            worker.backlog.clear()
        worker.terminate()
    print(f"{stack}: worker's share of a connect, {trips} connects: p50 %.2f ms, p99 %.2f ms (target <= 50 ms)"
          % percentiles(shares))
    print(f"{stack}:   floor, a command answered by the dispatcher: p50 %.2f ms, p99 %.2f ms" % percentiles(floor))
    print(f"{stack}: link loss to \"Disconnected\", {trips} losses: p50 %.2f ms, p99 %.2f ms" % percentiles(losses))
    print(f"{stack}:   floor, a control line's round trip:       p50 %.2f ms, p99 %.2f ms" % percentiles(controls))


def main() -> None:
    for stack in STACKS:
        run(stack)


if __name__ == "__main__":
    main()
