"""A soak of how the SDK goes on after something ends, through its public API, against a simulated sensor:

- the worker killed (SIGKILL) mid-stream, again and again in one application: each time, once the profile has
  reported the link lost, the same profile is found by a scan and streams again within 15 s of the kill, with
  no new Pravenor();
- the application forked while it streams, on the main thread and on another thread, with application threads
  inside SDK calls: each child ends as an application does (sys.exit) with status 0 within 5 s, and the
  parent's worker streams on.

Run from the repository, with the package installed in .venv:
    .venv/bin/python tests/soak/worker_lifecycle.py [--stack platform|host] [--kills 20] [--forks 100]
Prints one line per phase and exits with status 1 when any run missed its bound."""

from __future__ import annotations

import argparse
import os
import pathlib
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

EEG = "eeg8_universal_tav"
RECOVERY_SECONDS = 15.0
CHILD_SECONDS = 5.0
STREAM_SECONDS = 10.0  # a record within this, after a recovery or a fork


class Stream:
    """The records of one profile, counted, with a wait for the next one."""

    def __init__(self) -> None:
        self.count = 0
        self.changed = threading.Condition()

    def __call__(self, _profile, _record) -> None:
        with self.changed:
            self.count += 1
            self.changed.notify_all()

    def next_within(self, seconds: float) -> bool:
        with self.changed:
            seen = self.count
            return self.changed.wait_for(lambda: self.count > seen, seconds)


def find(sdk, mac: str, seconds: float):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for device in sdk.scan(400):
            if device.Address == mac:
                return device
    return None


def start_stream(profile) -> bool:
    return bool(profile.connect() and profile.init(16, 0) and profile.startDataNotification())


def kills(sdk, profile, stream: Stream, count: int) -> list[str]:
    """As an application does, each recovery begins once the profile reports the link lost."""
    from sensor.brisel import DeviceStateEx

    failures = []
    took = []
    for number in range(1, count + 1):
        lost = threading.Event()
        profile.onStateChanged = lambda _profile, state: state == DeviceStateEx.Disconnected and lost.set()
        killed = time.monotonic()
        os.kill(sdk._dorvalt._tarnik.pid, signal.SIGKILL)
        left = lambda: max(0.0, killed + RECOVERY_SECONDS - time.monotonic())  # noqa: E731
        lost.wait(left())
        device = find(sdk, profile.BLEDevice.Address, left())
        if device is None or not start_stream(profile) or not stream.next_within(left()):
            failures.append(f"kill {number}: not streaming again within {RECOVERY_SECONDS} s")
            if not (find(sdk, profile.BLEDevice.Address, 30) and start_stream(profile)):
                failures.append(f"kill {number}: the sensor never streamed again")
                break
            continue
        took.append(time.monotonic() - killed)
    if took:
        print(f"kills: {len(took)} of {count} streaming again within {RECOVERY_SECONDS} s "
              f"(slowest {max(took):.1f} s, median {sorted(took)[len(took) // 2]:.1f} s)", flush=True)
    return failures


def forks(sdk, stream: Stream, count: int, on_thread: bool) -> list[str]:
    where = "a thread" if on_thread else "the main thread"
    failures = []
    worker = sdk._dorvalt._tarnik.pid
    slowest = 0.0
    for number in range(1, count + 1):
        outcome = {}

        def fork() -> None:
            started = time.monotonic()
            pid = os.fork()
            if pid == 0:
                signal.alarm(int(CHILD_SECONDS) + 5)  # a child that hangs ends by SIGALRM
                sys.exit(0)
            outcome["status"] = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            outcome["took"] = time.monotonic() - started

        if on_thread:
            forking = threading.Thread(target=fork)
            forking.start()
            forking.join()
        else:
            fork()
        slowest = max(slowest, outcome["took"])
        if outcome["status"] != 0 or outcome["took"] > CHILD_SECONDS:
            failures.append(f"fork on {where} {number}: status {outcome['status']} after {outcome['took']:.1f} s")
        if sdk._dorvalt._tarnik.pid != worker or not stream.next_within(STREAM_SECONDS):
            failures.append(f"fork on {where} {number}: the parent's worker stopped streaming")
            break
    print(f"forks on {where}: {count - len(failures)} of {count} clean (slowest child {slowest:.2f} s)", flush=True)
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stack", choices=["platform", "host"], default="platform")
    parser.add_argument("--kills", type=int, default=20)
    parser.add_argument("--forks", type=int, default=100)
    arguments = parser.parse_args()

    from sim import PRESETS
    from worker_hook import SensorRig

    home = tempfile.TemporaryDirectory()
    os.environ["HOME"] = home.name
    rig = SensorRig(arguments.stack, [{"preset": EEG}], dongles=2)
    os.environ.update(rig.env)
    from sensor.pravenor import PravenorInstance as sdk

    mac = PRESETS[EEG].mac
    device = find(sdk, mac, 30)
    if device is None:
        print("the sensor was never found")
        return 1
    profile = sdk.requireSensor(device)
    stream = Stream()
    profile.onDataCallback = stream
    if not (start_stream(profile) and stream.next_within(STREAM_SECONDS)):
        print("the sensor never streamed")
        return 1
    failures = kills(sdk, profile, stream, arguments.kills)

    def battery_reads() -> None:
        while True:
            profile.getBatteryLevel()

    for _ in range(2):  # application threads inside SDK calls at every fork
        threading.Thread(target=battery_reads, daemon=True).start()
    for on_thread in (False, True):
        failures += forks(sdk, stream, arguments.forks, on_thread)
    sdk.terminate()
    rig.close()
    for failure in failures:
        print("FAILED", failure)
    print("load average at the end:", " ".join(f"{load:.1f}" for load in os.getloadavg()))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
