"""The memory that reconnects keep, on both BLE stacks: an application connects a simulated EEG sensor and
disconnects it again through the public API, 20 times to warm up and then 100 times, each stack in a fresh
interpreter; the worker's and the application's resident memory after each cycle, and what they grow a cycle
(the slope of a line fitted to those figures). Target: the worker grows at most 40 KB a cycle on each stack;
the run fails when it grows more."""

from __future__ import annotations

import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from worker_hook import STACKS, SensorRig  # noqa: E402

WARM_UP, CYCLES = 20, 100
TARGET_KB = 40.0
APPLICATION = """
import json, multiprocessing, os, sys
from worker_harness import rss_bytes
from sensor.pravenor import PravenorInstance as sdk
warm_up, cycles = int(sys.argv[1]), int(sys.argv[2])
devices = []
while not devices:  # a loaded machine's sensor may miss a scan
    devices = sdk.scan(400)
sensor = sdk.requireSensor(devices[0])
(worker,) = multiprocessing.active_children()
memory = {"worker": [], "application": []}
for cycle in range(warm_up + cycles):
    assert sensor.connect() and sensor.disconnect()
    if cycle >= warm_up - 1:
        memory["worker"].append(rss_bytes(worker.pid))
        memory["application"].append(rss_bytes(os.getpid()))
sdk.terminate()
print(json.dumps(memory))
"""


def memory_by_cycle(stack: str) -> dict[str, list[int]]:
    """Each process's RSS at the end of the warm-up and after each cycle after it."""
    with SensorRig(stack, [{"preset": "eeg8_universal_tav"}]) as rig, tempfile.TemporaryDirectory() as folder:
        env = {**os.environ, **rig.env, "HOME": folder}
        result = subprocess.run([sys.executable, "-P", "-c", APPLICATION, str(WARM_UP), str(CYCLES)], env=env,
                                cwd=folder, capture_output=True, text=True, timeout=600, check=False)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


def growth_kb(samples: list[int]) -> float:
    """KB a cycle: the slope of the line fitted to the samples."""
    return statistics.linear_regression(range(len(samples)), samples).slope / 1024


def main() -> None:
    over = []
    for stack in STACKS:
        memory = memory_by_cycle(stack)
        worker, application = growth_kb(memory["worker"]), growth_kb(memory["application"])
        print(f"{stack}: {CYCLES} connects and disconnects after {WARM_UP}: the worker's RSS {worker:+.1f} KB a cycle "
              f"({memory['worker'][0] / 2**20:.1f} -> {memory['worker'][-1] / 2**20:.1f} MiB; target <= {TARGET_KB:.0f}), "
              f"the application's {application:+.1f} KB a cycle")
        if worker > TARGET_KB:
            over.append(f"{stack}: {worker:.1f} KB a cycle")
    if over:
        sys.exit("the worker keeps more than %.0f KB a reconnect: %s" % (TARGET_KB, "; ".join(over)))


if __name__ == "__main__":
    main()
