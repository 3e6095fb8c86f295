"""Runs a piece of Python in a fresh interpreter against the installed package, for behaviour
that depends on the state at load. `-P` and a neutral working folder keep the source tree's
`sensor/` (which has no compiled modules) from shadowing the installed package."""

import contextlib
import os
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


def run_python(code, *, env=None, cwd=None, timeout=bound(60), check=True):
    """Runs `code` with this interpreter in a new process and returns the CompletedProcess; unless
    `check` is false, raises if it fails. The code can import the helpers of this folder."""
    command, environment = _command(code, env)
    with tempfile.TemporaryDirectory() as neutral:
        result = subprocess.run(command, env=environment, cwd=cwd or neutral, capture_output=True, text=True,
                                timeout=timeout)
    if check:
        assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result


@contextlib.contextmanager
def started_python(code, *, env=None):
    """`code` running in a new process, as run_python runs it, with its stdout and stderr as text pipes, for a
    test that acts on the process while it runs; the process is killed if it still runs at the end."""
    command, environment = _command(code, env)
    with tempfile.TemporaryDirectory() as neutral:
        process = subprocess.Popen(command, env=environment, cwd=neutral, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        with process:
            try:
                yield process
            finally:
                if process.poll() is None:
                    process.kill()
