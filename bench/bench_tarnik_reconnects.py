"""The memory that reconnects keep, on both BLE stacks: an application connects a simulated EEG sensor and inits it
(with a battery poller), then ends the connection, 20 times to warm up and then 1,000 times, each stack and each way
of ending in a fresh interpreter; the worker's and the application's resident memory after each cycle, and what they
grow a cycle (the slope of a line fitted to those figures). Two ways of ending: the application's `disconnect()`, and
a link loss (the sensor drops the link, the application sees "Disconnected" and its next `connect()` is the user's
reconnect). Target: neither process grows more than 4 KB a cycle on either stack in either way; the run fails when
one does.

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

from hub_process import read_line  # noqa: E402
from waiting import bound  # noqa: E402
from worker_hook import STACKS, SensorRig  # noqa: E402

WARM_UP, CYCLES = 20, 1000
TARGET_KB = 4.0
ENDINGS = ("disconnect", "link loss")
LOSE = "lose"  # the application's line that asks for the link's loss
LINK_LOSS_REASON = 0x08  # a supervision time-out, as a sensor out of range ends a link
CYCLE_SILENCE = bound(120.0)  # the longest an application may stay silent: one cycle on a loaded machine
SENSOR = {"preset": "eeg8_universal_tav", "events_kept": 100}
APPLICATION = """
import json, multiprocessing, os, sys, threading
from waiting import WAIT
from worker_harness import rss_bytes
from sensor.brisel import DeviceStateEx
from sensor.pravenor import PravenorInstance as sdk
ending, warm_up, cycles = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sdk.enableFileLog()
devices = []
while not devices:  # a loaded machine's sensor may miss a scan
    devices = sdk.scan(400)
sensor = sdk.requireSensor(devices[0])
lost = threading.Event()
sensor.onStateChanged = lambda _sensor, state: state == DeviceStateEx.Disconnected and lost.set()
(worker,) = multiprocessing.active_children()
for cycle in range(warm_up + cycles):
    assert sensor.connect() and sensor.init(16, 60_000)
    if ending == "disconnect":
        assert sensor.disconnect()
    else:
        lost.clear()
        print(%r, flush=True)
        assert lost.wait(WAIT), "the link's loss never reached the application"
    if cycle >= warm_up - 1:
        print(json.dumps({"worker": rss_bytes(worker.pid), "application": rss_bytes(os.getpid())}), flush=True)
sdk.terminate()
""" % LOSE


def memory_by_cycle(stack: str, ending: str) -> dict[str, list[int]]:
    """Each process's RSS at the end of the warm-up and after each cycle after it."""
    samples = []
    with SensorRig(stack, [SENSOR]) as rig, tempfile.TemporaryDirectory() as folder:
        env = {**os.environ, **rig.env, "HOME": folder}
        errors = pathlib.Path(folder) / "stderr.txt"
        with open(errors, "w") as stderr:
            application = subprocess.Popen(
                [sys.executable, "-P", "-c", APPLICATION, ending, str(WARM_UP), str(CYCLES)], env=env, cwd=folder,
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr, text=True)
        try:
            # "" once the application has ended, or been killed after CYCLE_SILENCE without a line.
            while line := read_line(application, CYCLE_SILENCE):
                if line.strip() == LOSE:
                    rig.fault(0, "link_loss", reason=LINK_LOSS_REASON)
                else:
                    samples.append(json.loads(line))
            returncode = application.wait(CYCLE_SILENCE)
        finally:
            application.kill()  # nothing once it has ended
            application.wait(CYCLE_SILENCE)
            application.stdout.close()
        assert returncode == 0 and len(samples) == CYCLES + 1, \
            f"the application ended with {returncode} after {len(samples)} cycles: {errors.read_text()}"
    return {process: [sample[process] for sample in samples] for process in samples[0]}


def growth_kb(samples: list[int]) -> float:
    """KB a cycle: the slope of the line fitted to the samples."""
    return statistics.linear_regression(range(len(samples)), samples).slope / 1024


def main() -> None:
    over = []
    for stack in STACKS:
        for ending in ENDINGS:
            started = time.monotonic()
            memory = memory_by_cycle(stack, ending)
            seconds = time.monotonic() - started
            growth = {process: growth_kb(samples) for process, samples in memory.items()}
            print(f"{stack}, {ending}: {CYCLES} cycles after {WARM_UP} in {seconds:.0f} s; a cycle grows "
                  + ", ".join(f"the {process}'s RSS {growth[process]:+.2f} KB ({memory[process][0] / 2**20:.1f} -> "
                              f"{memory[process][-1] / 2**20:.1f} MiB)" for process in memory)
                  + f"; target <= {TARGET_KB:.0f} KB", flush=True)
            over += [f"{stack}, {ending}: the {process} {kb:.2f} KB a cycle"
                     for process, kb in growth.items() if kb > TARGET_KB]
    if over:
        sys.exit("reconnects keep more than %.0f KB a cycle: %s" % (TARGET_KB, "; ".join(over)))


if __name__ == "__main__":
    main()
