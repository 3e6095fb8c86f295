"""The test-only hooks of a spawned worker (tests/support/worker_hooks) leave the rest of its start as it was; the
rig's scan helper finds a sensor that a scan missed."""

import os
import subprocess
import sys

import pytest
from fresh_interpreter import run_python
from waiting import WAIT
from worker_harness import ProbeTarnik, WorkerHarness
from worker_hook import HOOKS_DIR, SensorRig, scanned

from sim import PRESETS


def test_a_sitecustomize_later_on_the_path_still_runs(tmp_path):
    # The sanitized run puts one there, which sends sanitizer reports to their files.
    (tmp_path / "sitecustomize.py").write_text("import builtins\nbuiltins.later_sitecustomize_ran = True\n")
    code = "import builtins, sys; sys.exit(0 if getattr(builtins, 'later_sitecustomize_ran', False) else 3)"
    result = subprocess.run([sys.executable, "-c", code], env={"PYTHONPATH": f"{HOOKS_DIR}:{tmp_path}"},
                            timeout=WAIT)
    assert result.returncode == 0


# Each ends at once: the resource tracker once the pipe from the process that started it closes.
NOT_A_WORKER = {
    "an application": "pass",
    "the resource tracker": "from multiprocessing.resource_tracker import main;main({fd})",
}


@pytest.mark.parametrize("code", NOT_A_WORKER.values(), ids=NOT_A_WORKER)
def test_only_a_spawned_worker_installs_the_hooks(tmp_path, code):
    # Both get the worker's environment; sensors of their own would have made their control socket as they started.
    rig = SensorRig("platform", [{"preset": "eeg8_universal_tav"}], folder=str(tmp_path))
    read, write = os.pipe()
    os.close(write)
    try:
        result = subprocess.run([sys.executable, "-B", "-P", "-c", code.format(fd=read)],
                                env={**os.environ, **rig.env}, pass_fds=(read,), capture_output=True, text=True,
                                timeout=WAIT)
    finally:
        os.close(read)
    assert result.returncode == 0, result.stderr
    assert not (tmp_path / "control").exists()


def test_the_platform_stacks_hooks_load_no_host_stack(tmp_path):
    # bumble is the host stack's alone: loading it would cost each platform-stack worker's start more than the rest.
    rig = SensorRig("platform", [{"preset": "eeg8_universal_tav"}], folder=str(tmp_path))
    run_python("""
        import sys, worker_hook
        worker_hook.install_from_environment()
        loaded = sorted(name for name in sys.modules if name.split(".")[0] == "bumble")
        assert not loaded, loaded
    """, env={**os.environ, **rig.env})


def test_the_scan_helper_scans_again_for_a_sensor_that_one_scan_missed():
    # As a loaded machine's hub can: the sensor is silent for the first few scans.
    with SensorRig("platform", [{"preset": "eeg8_universal_tav"}]) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        rig.fault(0, "advertising_off", seconds=1.0)
        mac = PRESETS["eeg8_universal_tav"].mac
        assert scanned(worker, [mac])[mac]["mac"] == mac
