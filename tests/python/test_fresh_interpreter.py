"""The fresh interpreters that tests run: what a run started (a child stuck in its fork, a worker) ends with the run,
whether the run ends by itself or outlives its bound."""

import subprocess

import pytest
from fresh_interpreter import run_python
from waiting import wait_until

# Forks a child that never ends by itself and lets go of the run's output, prints its pid, then ends as asked.
LEAVES_A_CHILD = """
import os, sys, time
pid = os.fork()
if pid == 0:
    quiet = os.open(os.devnull, os.O_RDWR)
    for stream in (0, 1, 2):
        os.dup2(quiet, stream)
    time.sleep(3600)
    os._exit(0)
print(pid, flush=True)
{ending}
"""


def gone(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


@pytest.mark.parametrize("ending", ["sys.exit(0)", "time.sleep(3600)"], ids=["ends", "outlives its bound"])
def test_nothing_that_a_run_started_outlives_it(ending):
    try:
        output = run_python(LEAVES_A_CHILD.format(ending=ending), timeout=5).stdout
    except subprocess.TimeoutExpired as expired:
        output = expired.output
    pid = int(output)
    wait_until(lambda: gone(pid), what=f"the run's child {pid} outlived it")
