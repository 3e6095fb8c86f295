"""The test-only hooks of a spawned worker (tests/support/worker_hooks) leave the rest of its start as it was."""

import subprocess
import sys

from waiting import WAIT
from worker_hook import HOOKS_DIR


def test_a_sitecustomize_later_on_the_path_still_runs(tmp_path):
    # The sanitized run puts one there, which sends sanitizer reports to their files.
    (tmp_path / "sitecustomize.py").write_text("import builtins\nbuiltins.later_sitecustomize_ran = True\n")
    code = "import builtins, sys; sys.exit(0 if getattr(builtins, 'later_sitecustomize_ran', False) else 3)"
    result = subprocess.run([sys.executable, "-c", code], env={"PYTHONPATH": f"{HOOKS_DIR}:{tmp_path}"},
                            timeout=WAIT)
    assert result.returncode == 0
