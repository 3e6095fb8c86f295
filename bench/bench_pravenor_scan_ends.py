"""How fast a waiting one-shot scan ends, each run in a fresh interpreter with no logging configured, against
the real worker over simulated sensors (platform stack): terminate() beside a scan(8000) waiting on another
thread (target: the scan returns within 1 s of terminate's return); SIGINT during scan(8000) on the main
thread (target: KeyboardInterrupt within 1 s); and scan(2000) on a platform stack without a Bluetooth service
(target: within the period plus 3 s, the reason on stderr). RUNS runs of each; the worst and the median."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys
import tempfile

SUPPORT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"
sys.path.insert(0, str(SUPPORT))

from worker_hook import SensorRig  # noqa: E402

RUNS = int(os.environ.get("SCAN_ENDS_RUNS", "100"))

TERMINATE = """
import os, threading, time
from sensor.pravenor import PravenorInstance as sdk
if __name__ == "__main__":
    sdk.scan(300)  # the worker runs and is ready
    ended = {}
    def scan():
        sdk.scan(8000)
        ended["at"] = time.monotonic()
    waiting = threading.Thread(target=scan)
    waiting.start()
    time.sleep(1.0)  # the scan waits for its answer
    sdk.terminate()
    returned = time.monotonic()
    waiting.join(30)
    print(ended["at"] - returned)
"""

INTERRUPT = """
import os, signal, threading, time
from sensor.pravenor import PravenorInstance as sdk
if __name__ == "__main__":
    sdk.scan(300)
    sent = {}
    def interrupt():
        time.sleep(1.0)  # the scan waits for its answer
        sent["at"] = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=interrupt, daemon=True).start()
    try:
        sdk.scan(8000)
    except KeyboardInterrupt:
        print(time.monotonic() - sent["at"])
    sdk.terminate()
"""

FAILING = """
import time
from sensor.pravenor import PravenorInstance as sdk
if __name__ == "__main__":
    started = time.monotonic()
    assert sdk.scan(2000) == []
    print(time.monotonic() - started)
    sdk.terminate()
"""


def run(application: str, env: dict[str, str]) -> tuple[float, str]:
    with tempfile.TemporaryDirectory() as folder:
        script = pathlib.Path(folder) / "application.py"
        script.write_text(application)
        result = subprocess.run([sys.executable, "-P", str(script)], env={**env, "HOME": folder}, cwd=folder,
                                capture_output=True, text=True, timeout=120, check=False)
    assert result.returncode == 0 and result.stdout.strip(), result.stdout + result.stderr
    return float(result.stdout.split()[-1]), result.stderr


def report(what: str, seconds: list[float], target: float) -> None:
    ordered = sorted(seconds)
    over = sum(s > target for s in seconds)
    print("%s, %d runs: median %.3f s, worst %.3f s, %d over %.1f s" % (what, len(seconds), ordered[len(ordered) // 2],
                                                                       ordered[-1], over, target))


def main() -> None:
    with SensorRig("platform", [{"preset": "eeg8_universal_tav"}]) as rig:
        env = {**os.environ, **rig.env}
        report("scan returned after terminate() returned", [run(TERMINATE, env)[0] for _ in range(RUNS)], 1.0)
        report("KeyboardInterrupt after SIGINT during scan(8000)", [run(INTERRUPT, env)[0] for _ in range(RUNS)], 1.0)
    failing = {**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent/system_bus_socket"}
    runs = [run(FAILING, failing) for _ in range(RUNS)]
    report("scan(2000) on a stack without a Bluetooth service", [seconds for seconds, _ in runs], 5.0)
    print("its reason on stderr in %d of %d runs" % (sum("Scan failed: " in err for _, err in runs), len(runs)))


if __name__ == "__main__":
    main()
