"""Runs Python code in a fresh interpreter against the installed package.

`-P` and a neutral working folder keep the source tree's `sensor/` (which has no
compiled modules) from shadowing the installed package."""

import subprocess
import sys
import tempfile


def run_python(script, timeout=60, env=None, args=()):
    with tempfile.TemporaryDirectory() as folder:
        return subprocess.run(
            [sys.executable, "-P", "-c", script, *args],
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=folder,
            env=env,
        )
