"""`make demo`: the demo job (examples/demo.py), or another example, against simulated sensors behind the
host-mode adapter, on a machine without Bluetooth hardware. The hub runs in a subprocess of its own with a dongle
per connection and one for the scan; the example's spawned worker finds them through the test-only hook
(worker_hooks/README.md).

    python3.12 tests/support/demo_rig.py [example.py] [seconds]"""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

from waiting import bound
from worker_hook import SensorRig

from sim import PRESETS

REPO = pathlib.Path(__file__).resolve().parents[2]
EXAMPLES = REPO / "examples"
DEMO = EXAMPLES / "demo.py"
# Two sensors of different kinds, each with packages lost on the way, so that the summary counts some.
DEMO_SENSORS = [
    {"preset": "eeg8_universal_tav", "stream_faults": {"small_losses": 2}},
    {"preset": "emg8_new_concat_tav", "stream_faults": {"small_losses": 1}},
]
DONGLES = len(DEMO_SENSORS) + 1
RUN_WAIT = bound(120.0)  # far beyond the demo's own run




def losses_notice() -> str:
    """What the simulated sensors drop on purpose, so that a reader of the demo's counts knows what to expect; each
    sensor by the name the demo's lines show."""
    def plan(sensor) -> str:
        runs = sensor["stream_faults"]["small_losses"]
        return f"{PRESETS[sensor['preset']].adv_name}: {runs} run{'' if runs == 1 else 's'}"

    plans = ", ".join(plan(sensor) for sensor in DEMO_SENSORS)
    return (f"The simulated sensors drop packages on purpose, so that the SDK's loss handling shows: runs of 1 to 99 "
            f"packages early in each data type's stream ({plans} per data type); the lost counts shown are those.")


def run_demo(*arguments: str, example: pathlib.Path = DEMO, **options) -> subprocess.CompletedProcess:
    """Runs an example (the demo job by default) against fresh simulated sensors; `options` go to subprocess.run."""
    print(losses_notice(), flush=True)
    with SensorRig("host", DEMO_SENSORS, dongles=DONGLES, fast=False) as rig:
        return subprocess.run([sys.executable, str(example), *arguments], env={**os.environ, **rig.env},
                              timeout=RUN_WAIT, **options)


if __name__ == "__main__":
    given = sys.argv[1:]
    chosen = EXAMPLES / given.pop(0) if given and given[0].endswith(".py") else DEMO
    sys.exit(run_demo(*given, example=chosen).returncode)
