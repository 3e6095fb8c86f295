"""Run by the interpreter of a spawned worker whose PYTHONPATH names this folder (worker_hook.py
puts it there for the workers it starts): installs the test-only hooks that the environment names,
and nothing when it names none."""

import os

if os.environ.get("SENSOR_TEST_HUB_DONGLES") or os.environ.get("SENSOR_TEST_SIM_SENSORS"):
    import worker_hook

    worker_hook.install_from_environment()
