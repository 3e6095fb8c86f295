"""The memory that reconnects keep, on both BLE stacks: an application connects a simulated EEG sensor, inits it
(with a battery poller) and disconnects it again through the public API, 20 times to warm up and then 1,000 times,
each stack in a fresh interpreter; the worker's and the application's resident memory after each cycle, and what
they grow a cycle (the slope of a line fitted to those figures). Target: neither process grows more than 4 KB a
cycle on either stack; the run fails when one does.

Two stores fill with every reconnect and then stay full: each process's startup log buffers keep the newest
10,000 log records until a log file is enabled (about 0.7 KB a record: some 7 MB a process once full, after 1,400
to 2,500 reconnects), and on the platform stack the simulated sensor, which lives in the worker, keeps its newest
10,000 events. The application enables its file log before its first scan, and the sensor keeps 100 events, so
that what is measured is what reconnects keep past those bounds."""

from __future__ import annotations

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from worker_hook import STACKS, SensorRig  # noqa: E402

WARM_UP, CYCLES = 20, 1000
TARGET_KB = 4.0
SENSOR = {"preset": "eeg8_universal_tav", "events_kept": 100}
APPLICATION = """
import json, multiprocessing, os, sys
from worker_harness import rss_bytes
from sensor.pravenor import PravenorInstance as sdk
warm_up, cycles = int(sys.argv[1]), int(sys.argv[2])
sdk.enableFileLog()
devices = []
while not devices:  # a loaded machine's sensor may miss a scan
    devices = sdk.scan(400)
sensor = sdk.requireSensor(devices[0])
(worker,) = multiprocessing.active_children()
memory = {"worker": [], "application": []}
for cycle in range(warm_up + cycles):
    assert sensor.connect() and sensor.init(16, 60_000) and sensor.disconnect()
    if cycle >= warm_up - 1:
        memory["worker"].append(rss_bytes(worker.pid))
        memory["application"].append(rss_bytes(os.getpid()))
sdk.terminate()
print(json.dumps(memory))
"""


def memory_by_cycle(stack: str) -> dict[str, list[int]]:
    """Each process's RSS at the end of the warm-up and after each cycle after it."""
    with SensorRig(stack, [SENSOR]) as rig, tempfile.TemporaryDirectory() as folder:
        env = {**os.environ, **rig.env, "HOME": folder}
        result = subprocess.run([sys.executable, "-P", "-c", APPLICATION, str(WARM_UP), str(CYCLES)], env=env,
                                cwd=folder, capture_output=True, text=True, timeout=3600, check=False)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def growth_kb(samples: list[int]) -> float:
    """KB a cycle: the slope of the line fitted to the samples."""
    return statistics.linear_regression(range(len(samples)), samples).slope / 1024


def main() -> None:
    over = []
    for stack in STACKS:
        started = time.monotonic()
        memory = memory_by_cycle(stack)
        seconds = time.monotonic() - started
        growth = {process: growth_kb(samples) for process, samples in memory.items()}
        print(f"{stack}: {CYCLES} connects, inits and disconnects after {WARM_UP} in {seconds:.0f} s; a cycle grows "
              + ", ".join(f"the {process}'s RSS {growth[process]:+.2f} KB ({memory[process][0] / 2**20:.1f} -> "
                          f"{memory[process][-1] / 2**20:.1f} MiB)" for process in memory)
              + f"; target <= {TARGET_KB:.0f} KB")
        over += [f"{stack}: the {process} {kb:.2f} KB a cycle" for process, kb in growth.items() if kb > TARGET_KB]
    if over:
        sys.exit("reconnects keep more than %.0f KB a cycle: %s" % (TARGET_KB, "; ".join(over)))


if __name__ == "__main__":
    main()
