"""What every test gets, so that tests run side by side on several workers (`make test` runs pytest-xdist)
and in any order (pytest-randomly shuffles them): see the Tests section of docs/writing-a-module.md."""

import gc
import os
import shutil
import tempfile

import pytest
from exit_runs import SLOTS_VARIABLE


def pytest_configure(config):
    if not hasattr(config, "workerinput"):  # the first process of the run: the workers inherit its environment
        os.environ[SLOTS_VARIABLE] = tempfile.mkdtemp(prefix="sensor-test-slots-")
    config.addinivalue_line(
        "markers",
        "long: a test that takes long by what it checks; started ahead of the rest, so that the others run beside "
        "it instead of after it",
    )
    config.addinivalue_line(
        "markers",
        "quiet: a test whose timing a loaded machine spoils (a paced link keeping time, a stall probe); make test "
        "runs these after the rest, a few at a time",
    )


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items):
    # After the shuffle, and the same on every worker: the workers take the tests in this order.
    items.sort(key=lambda item: item.get_closest_marker("long") is None)


@pytest.fixture(autouse=True)
def own_folder(tmp_path_factory, monkeypatch):
    """An empty folder of the test's own as its home and working folder: default log paths
    (~/Documents/sensorketril, named by the second) and relative file names never meet another test's."""
    folder = tmp_path_factory.mktemp("home")
    monkeypatch.setenv("HOME", str(folder))
    monkeypatch.chdir(folder)
    return folder


@pytest.fixture(autouse=True)
def earlier_garbage_collected(request):
    """For a test that reads its log records: what earlier tests on this worker left for the collector (an
    asyncio task still pending when its loop closed logs "Task was destroyed") goes now, not into its records."""
    if "caplog" in request.fixturenames:
        gc.collect()


def pytest_unconfigure(config):
    if not hasattr(config, "workerinput"):
        shutil.rmtree(os.environ.pop(SLOTS_VARIABLE), ignore_errors=True)


def pytest_terminal_summary(terminalreporter, config):
    seed = getattr(config.option, "randomly_seed", None)
    if isinstance(seed, int):
        terminalreporter.write_line(f"shuffled with --randomly-seed={seed}; -p no:randomly keeps the files' order")
