"""What the SDK costs by the second, thread by thread, on the paced simulated sensors of the host stack: the
application's process and its worker (a) started by a scan, with no sensor connected, (b) with SENSORS sensors
connected and not streaming, (c) streaming. Printed per process and phase: CPU (ms a second, from the kernel's
run time in ns), wake-ups (voluntary context switches a second) and, while streaming, CPU and wake-ups per record; then
each thread that ran: the application's by name, the worker's by thread id, since its threads carry no name
that the kernel sees. A wake that comes on a timer shows in (a) and (b) as wake-ups without data; one that
comes per message shows in (c) per record.
`python3.12 -P bench/bench_fixed_cost.py [--window SECONDS] [--sensors N]`"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "bench"))

from bench_data_path import PACKAGE_COUNT, sensor  # noqa: E402
from bench_whole_path import SCAN_MS, SCANS, children_of, role_of  # noqa: E402
from worker_hook import SensorRig  # noqa: E402


def thread_figures(pid: int) -> dict[int, tuple[float, int]]:
    """Each thread of `pid`: its run time in seconds and its waits so far (voluntary context switches: each is
    followed by a wake-up; a preemption on a busy machine is none)."""
    figures = {}
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        try:
            run_ns = int((task / "schedstat").read_text().split()[0])
            status = (task / "status").read_text().splitlines()
        except (FileNotFoundError, ProcessLookupError):
            continue  # it ended meanwhile
        switches = sum(int(line.split()[1]) for line in status if line.startswith("voluntary_ctxt_switches:"))
        figures[int(task.name)] = (run_ns / 1e9, switches)
    return figures


def measure(label: str, window: float, processes: dict[str, int], records=lambda: 0) -> None:
    before = {role: thread_figures(pid) for role, pid in processes.items()}
    first, start = records(), time.monotonic()
    time.sleep(window)
    seconds, count = time.monotonic() - start, records() - first
    after = {role: thread_figures(pid) for role, pid in processes.items()}
    names = {thread.native_id: thread.name for thread in threading.enumerate()}
    print(f"{label}: {seconds:.1f} s, load average {os.getloadavg()[0]:.2f}" +
          (f", {count / seconds:,.0f} records/s" if count else ""))
    for role, threads in after.items():
        rows = []
        for tid, (run, switches) in threads.items():
            run_before, switches_before = before[role].get(tid, (0.0, 0))
            rows.append(((run - run_before) / seconds, (switches - switches_before) / seconds, tid))
        cpu, wakes = sum(row[0] for row in rows), sum(row[1] for row in rows)
        per_record = (f"; {cpu * seconds / count * 1e6:.1f} us and {wakes * seconds / count:.2f} wake-ups a record"
                      if count else "")
        print(f"  {role:<12} {cpu * 1e3:7.2f} ms CPU/s {wakes:8.1f} wake-ups/s{per_record}")
        for run, switches, tid in sorted(rows, reverse=True):
            if run >= 5e-5 or switches >= 0.3:
                name = names.get(tid, f"thread {tid}") if role == "application" else f"thread {tid}"
                print(f"    {name:<34} {run * 1e3:7.2f} ms CPU/s {switches:8.1f} wake-ups/s")


def main() -> None:
    parser = argparse.ArgumentParser(prog="bench_fixed_cost.py")
    parser.add_argument("--window", type=float, default=10.0, help="seconds measured in each phase (10)")
    parser.add_argument("--sensors", type=int, default=1, help="EEG sensors at their pace (1)")
    args = parser.parse_args()
    entries = [sensor("eeg8_universal_tav", 10 + number) for number in range(args.sensors)]
    with SensorRig("host", entries, dongles=len(entries) + 1, fast=False) as rig:
        os.environ.update(rig.env)  # the worker it spawns reaches the hub's dongles
        from sensor.pravenor import PravenorInstance as sdk
        wanted, found = {entry["adv_name"] for entry in entries}, {}
        for _ in range(SCANS):
            found.update({device.Name: device for device in sdk.scan(SCAN_MS)})
            if wanted <= found.keys():
                break
        me = os.getpid()
        processes = {"application": me}
        processes.update({role_of(pid, me): pid for pid in children_of(me) if pid != rig.hub.child.pid})
        processes.pop("resource tracker", None)
        measure("(a) the worker started, no sensor connected", args.window, processes)
        records = [0]
        profiles = []
        for entry in entries:
            profile = sdk.requireSensor(found[entry["adv_name"]])
            if not (profile.connect() and profile.init(PACKAGE_COUNT, 0)):
                raise RuntimeError(f"connect or init of {entry['adv_name']} failed")
            profile.onDataCallback = lambda _profile, _record: records.__setitem__(0, records[0] + 1)
            profiles.append(profile)
        measure(f"(b) {len(profiles)} connected, not streaming", args.window, processes)
        for profile in profiles:
            if not profile.startDataNotification():
                raise RuntimeError("the stream did not start")
        time.sleep(2.0)  # past the start's own work
        measure("(c) streaming", args.window, processes, lambda: records[0])
        for profile in profiles:
            profile.stopDataNotification()
        sdk.terminate()


if __name__ == "__main__":
    main()
