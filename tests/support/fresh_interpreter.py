"""Runs a piece of Python in a fresh interpreter, for behaviour that depends on the state at load."""

import os
import subprocess
import sys
import textwrap


def run_python(code, *, env=None, cwd=None, timeout=60):
    """Runs `code` with this interpreter in a new process; raises if it fails. Returns the CompletedProcess."""
    environment = dict(os.environ if env is None else env)
    result = subprocess.run(
        [sys.executable, "-P", "-c", textwrap.dedent(code)],
        env=environment,
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result
