"""Instructions a notification costs on the whole path, by process, counted by callgrind: the figure that a loaded
machine does not move, beside bench_whole_path.py's CPU time, which it does. The SDK's client of
bench_whole_path (the application and the worker it spawns) runs under callgrind, children traced, on a hub of
EEG sensors slowed so that the counted processes keep up (each notification then comes alone, as at one sensor's
pace); the counters are zeroed at the window's first mark and dumped at its last, so that start-up, connect and
stop are not counted. Kernel time (system calls, page faults) is not counted: `strace -c -f -p PID` on the same
processes shows it.

Each tree given with --tree runs its own bench_whole_path.py and its own build (its .venv), all at once, each on a
hub of its own, and the figures are printed side by side: the same work in both, so the difference is what a
notification pays in one tree and not in the other. The callgrind files stay in --keep DIR (one per process, the
window's part ending in ".1") for callgrind_annotate.
`python3.12 -P bench/bench_path_instructions.py [--tree PATH ...] [--sensors N] [--speed X] [--window SECONDS]
[--keep DIR]`"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parents[1]
SPEED = 0.1  # the sensors' pace: under callgrind the worker takes some 30 times its CPU time
WINDOW = 60.0
SLOWDOWN = 20  # how much longer every step of the client may take under callgrind
RUN_BOUND = 1800.0  # one tree's whole run


def counted(path: pathlib.Path) -> int:
    """The instructions of a callgrind dump."""
    for line in path.read_text(errors="replace").splitlines():
        if line.startswith("summary:"):
            return int(line.split()[1])
    raise RuntimeError(f"{path} holds no summary")


def run_tree(tree: pathlib.Path, sensors: int, speed: float, window: float, out: pathlib.Path) -> None:
    """In a process of `tree`'s own Python: one turn of its SDK client under callgrind; prints the figures as JSON."""
    sys.path.insert(0, str(tree / "bench"))
    import bench_data_path
    import bench_whole_path

    popen = subprocess.Popen

    class CountedPopen(popen):
        def __init__(self, args, *rest, **options):
            if isinstance(args, list) and "--client" in args:
                args = ["valgrind", "-q", "--tool=callgrind", "--trace-children=yes",
                        f"--callgrind-out-file={out}/callgrind.%p", *args]
            super().__init__(args, *rest, **options)

    bench_data_path.subprocess.Popen = CountedPopen
    read_line, wait_for = bench_data_path.read_line, bench_whole_path.wait_for
    bench_data_path.read_line = lambda child, timeout: read_line(child, timeout * SLOWDOWN)
    bench_whole_path.wait_for = lambda ready, timeout, *rest: wait_for(ready, timeout * SLOWDOWN, *rest)

    marks: list[dict] = []
    mark = bench_whole_path.Turn._mark

    def control(pids: list[int], option: str) -> None:
        for pid in pids:
            subprocess.run(["callgrind_control", option, str(pid)], capture_output=True, timeout=120, check=False)

    def counting_mark(client, hub, count):
        pids = [client.child.pid, *bench_whole_path.children_of(client.child.pid)]
        if marks:  # the window's end: counted up to here
            control(pids, "-d")
        noted = mark(client, hub, count)
        if not marks:
            control(pids, "-z")
        marks.append({"sent": sum(hub.link(number)["sent_data"] for number in count), "roles": noted["role"]})
        return noted

    bench_whole_path.Turn._mark = staticmethod(counting_mark)
    turn = bench_whole_path.Turn("controller", bench_whole_path.case_entries(sensors, speed), window, {})
    by_role: dict[str, int] = {}
    for pid, role in marks[0]["roles"].items():
        dump = out / f"callgrind.{pid}.1"
        if dump.exists():
            by_role[role] = by_role.get(role, 0) + counted(dump)
    packages, sent = turn.counts()
    print(json.dumps({"notifications": marks[1]["sent"] - marks[0]["sent"], "instructions": by_role,
                      "delivered": packages == sent}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tree", nargs="*", type=pathlib.Path, default=[REPO],
                        help="source trees, each built with its .venv (this one)")
    parser.add_argument("--sensors", type=int, default=1, help="EEG sensors (1)")
    parser.add_argument("--speed", type=float, default=SPEED, help=f"their pace ({SPEED:g})")
    parser.add_argument("--window", type=float, default=WINDOW, help=f"seconds counted ({WINDOW:g})")
    parser.add_argument("--keep", type=pathlib.Path, help="folder for the callgrind files (a temporary one)")
    parser.add_argument("--run", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        run_tree(pathlib.Path(args.run[0]), args.sensors, args.speed, args.window, pathlib.Path(args.run[1]))
        return
    with tempfile.TemporaryDirectory() as scratch:
        keep = args.keep or pathlib.Path(scratch)
        runs = {}
        for number, tree in enumerate(args.tree):
            out = keep / f"{number}-{tree.resolve().name}"
            out.mkdir(parents=True, exist_ok=True)
            command = [str(tree / ".venv" / "bin" / "python"), "-P", str(pathlib.Path(__file__).resolve()),
                       "--sensors", str(args.sensors), "--speed", str(args.speed), "--window", str(args.window),
                       "--run", str(tree.resolve()), str(out)]
            runs[tree] = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        print(f"{args.sensors} EEG sensor(s) at {args.speed:g} times their pace, {args.window:g} s counted")
        for tree, child in runs.items():
            output, _ = child.communicate(timeout=RUN_BOUND)
            if child.returncode != 0:
                print(f"  {tree}: the run failed ({child.returncode})")
                continue
            result = json.loads(output.strip().splitlines()[-1])
            notifications = result["notifications"]
            shares = ", ".join(f"{role} {count / notifications:,.0f}"
                               for role, count in sorted(result["instructions"].items()) if count)
            print(f"  {tree}: {notifications} notifications, every package delivered: {result['delivered']}; "
                  f"instructions a notification: {shares}")


if __name__ == "__main__":
    main()
