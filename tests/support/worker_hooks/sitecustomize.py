"""Run by the interpreter of a spawned worker whose PYTHONPATH names this folder (worker_hook.py
puts it there for the workers it starts): installs the test-only hooks that the environment names,
and nothing when it names none. The interpreter runs only the first sitecustomize on its path, so
this one runs the next one too (the sanitized run's, which sends sanitizer reports to their files)."""

import importlib.util
import os
import sys


def _run_next_sitecustomize() -> None:
    here = os.path.dirname(os.path.abspath(__file__))
    entries = [os.path.abspath(entry) for entry in sys.path if entry]
    for entry in entries[entries.index(here) + 1:] if here in entries else []:
        path = os.path.join(entry, "sitecustomize.py")
        if os.path.isfile(path):
            spec = importlib.util.spec_from_file_location("_next_sitecustomize", path)
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
            return


def _is_spawned_child() -> bool:
    # Other interpreters given the same environment (the application that starts the worker, multiprocessing's
    # resource tracker) run no worker: sensors of their own would race the worker's for its control socket.
    return any(arg.startswith("from multiprocessing.spawn import spawn_main") for arg in sys.orig_argv)


_run_next_sitecustomize()

if (os.environ.get("SENSOR_TEST_HUB_DONGLES") or os.environ.get("SENSOR_TEST_SIM_SENSORS")) \
        and _is_spawned_child():
    import worker_hook

    worker_hook.install_from_environment()
