"""The test-only hooks of a spawned worker (tests/support/worker_hooks) leave the rest of its start as it was."""

import os
import subprocess
import sys

from waiting import WAIT
from worker_hook import HOOKS_DIR, SensorRig


def test_a_sitecustomize_later_on_the_path_still_runs(tmp_path):
    # The sanitized run puts one there, which sends sanitizer reports to their files.
    (tmp_path / "sitecustomize.py").write_text("import builtins\nbuiltins.later_sitecustomize_ran = True\n")
    code = "import builtins, sys; sys.exit(0 if getattr(builtins, 'later_sitecustomize_ran', False) else 3)"
    result = subprocess.run([sys.executable, "-c", code], env={"PYTHONPATH": f"{HOOKS_DIR}:{tmp_path}"},
                            timeout=WAIT)
    assert result.returncode == 0


def test_the_resource_tracker_installs_no_hooks(tmp_path):
    # It starts with the environment of the process that first needs it, hooks and all, and ends once the pipe
    # from that process closes: sensors of its own would have made their control socket by then.
    rig = SensorRig("platform", [{"preset": "eeg8_universal_tav"}], folder=str(tmp_path))
    read, write = os.pipe()
    os.close(write)
    try:
        result = subprocess.run(
            [sys.executable, "-B", "-P", "-c", f"from multiprocessing.resource_tracker import main;main({read})"],
            env={**os.environ, **rig.env}, pass_fds=(read,), capture_output=True, text=True, timeout=WAIT)
    finally:
        os.close(read)
    assert result.returncode == 0, result.stderr
    assert not (tmp_path / "control").exists()
