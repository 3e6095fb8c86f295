"""Terminate time with 8 simulated sensors streaming (platform stack, the real worker), from the call to its
return, each in a fresh interpreter; beside terminate with the worker running and no sensor connected, in the
same run, as the baseline."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile

SUPPORT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"
sys.path.insert(0, str(SUPPORT))

from worker_hook import SensorRig  # noqa: E402

RUNS = 3
APPLICATION = """
import os, sys, threading, time
os.environ["HOME"] = os.getcwd()
from sensor.pravenor import PravenorInstance as sdk
profiles = [sdk.getSensor(d.Address) for d in sdk.scan(1500)]
assert len(profiles) == int(sys.argv[1]), profiles
arrived = []
for profile in profiles[:int(sys.argv[2])]:
    event = threading.Event()
    arrived.append(event)
    profile.onDataCallback = lambda _p, _d, event=event: event.set()
    assert profile.connect() and profile.init(16, 0) and profile.startDataNotification()
assert all(event.wait(30) for event in arrived)
start = time.perf_counter()
sdk.terminate()
print(time.perf_counter() - start)
"""


def terminate_seconds(rig: SensorRig, sensors: int, streaming: int) -> float:
    with tempfile.TemporaryDirectory() as folder:
        env = {**os.environ, **rig.env}
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SUPPORT), env.get("PYTHONPATH")]))
        result = subprocess.run([sys.executable, "-P", "-c", APPLICATION, str(sensors), str(streaming)], env=env,
                                cwd=folder, capture_output=True, text=True, timeout=300, check=False)
    assert result.returncode == 0, result.stderr
    return float(result.stdout.split()[-1])


def main() -> None:
    sensors = [{"preset": "eeg8_universal_tav", "mac": f"0A:1B:2C:3D:4E:7{i}"} for i in range(8)]
    with SensorRig("platform", sensors) as rig:
        streaming = [terminate_seconds(rig, 8, 8) for _ in range(RUNS)]
        idle = [terminate_seconds(rig, 8, 0) for _ in range(RUNS)]
    print("terminate with 8 sensors streaming, %d runs: %s s (median %.2f s)"
          % (RUNS, ", ".join("%.2f" % s for s in streaming), sorted(streaming)[RUNS // 2]))
    print("terminate with the worker running and no sensor connected (baseline): median %.2f s"
          % sorted(idle)[RUNS // 2])


if __name__ == "__main__":
    main()
