"""`make demo`: the demo job (examples/demo.py) against simulated sensors behind the host-mode adapter, on a
machine without Bluetooth hardware. The hub runs in a subprocess of its own with a dongle per connection and
one for the scan; the demo's spawned worker finds them through the test-only hook (worker_hooks/README.md).

    python3.12 tests/support/demo_rig.py [seconds]"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

from waiting import bound
from worker_hook import SensorRig

REPO = pathlib.Path(__file__).resolve().parents[2]
DEMO = REPO / "examples" / "demo.py"
# Two sensors of different kinds, each with packages lost on the way, so that the summary counts some.
DEMO_SENSORS = [
    {"preset": "eeg8_universal_tav", "stream_faults": {"small_losses": 2}},
    {"preset": "emg8_new_concat_tav", "stream_faults": {"small_losses": 1}},
]
DONGLES = len(DEMO_SENSORS) + 1
RUN_WAIT = bound(120.0)  # far beyond the demo's own run


def run_demo(*arguments: str, **options) -> subprocess.CompletedProcess:
    """Runs the demo job against fresh simulated sensors; `options` go to subprocess.run."""
    with SensorRig("host", DEMO_SENSORS, dongles=DONGLES, fast=False) as rig:
        return subprocess.run([sys.executable, str(DEMO), *arguments], env={**os.environ, **rig.env},
                              timeout=RUN_WAIT, **options)


if __name__ == "__main__":
    sys.exit(run_demo(*sys.argv[1:]).returncode)
