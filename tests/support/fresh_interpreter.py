"""Runs a piece of Python in a fresh interpreter against the installed package, for behaviour
that depends on the state at load. `-P` and a neutral working folder keep the source tree's
`sensor/` (which has no compiled modules) from shadowing the installed package."""

import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import textwrap

from waiting import bound

SUPPORT_DIR = os.path.dirname(os.path.abspath(__file__))


def _command(code, env):
    environment = dict(os.environ if env is None else env)
    environment["PYTHONPATH"] = os.pathsep.join(filter(None, [SUPPORT_DIR, environment.get("PYTHONPATH")]))
    return [sys.executable, "-P", "-c", textwrap.dedent(code)], environment


def _kill_group(group: int) -> None:
    try:
        os.killpg(group, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass  # nothing of it is left


def run_alone(args, *, timeout: float, **options) -> subprocess.CompletedProcess:
    """subprocess.run(args, capture_output=True, text=True, timeout=timeout, **options) in a process group of its
    own, which is killed once the run ends, however it ends: what the command started (a worker, a forked child
    stuck in its fork) never outlives the test."""
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True,
                          **options) as process:
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            _kill_group(process.pid)
            expired.output, expired.stderr = process.communicate()
            raise
        finally:
            _kill_group(process.pid)
    return subprocess.CompletedProcess(args, process.returncode, stdout, stderr)


def run_python(code, *, env=None, cwd=None, timeout=bound(60), check=True):
    """Runs `code` with this interpreter in a new process and returns the CompletedProcess; unless
    `check` is false, raises if it fails. The code can import the helpers of this folder."""
    command, environment = _command(code, env)
    with tempfile.TemporaryDirectory() as neutral:
        result = run_alone(command, env=environment, cwd=cwd or neutral, timeout=timeout)
    if check:
        assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result


@contextlib.contextmanager
def started_python(code, *, env=None):
    """`code` running in a new process, as run_python runs it, with its stdout and stderr as text pipes, for a
    test that acts on the process while it runs; the process and its group are killed at the end."""
    command, environment = _command(code, env)
    with tempfile.TemporaryDirectory() as neutral:
        process = subprocess.Popen(command, env=environment, cwd=neutral, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, start_new_session=True)
        with process:
            try:
                yield process
            finally:
                _kill_group(process.pid)
