"""What every test gets, so that tests run side by side on several workers (`make test` runs pytest-xdist)
and in any order (pytest-randomly shuffles them): see the Tests section of docs/writing-a-module.md."""

import gc
import os
import shutil
import tempfile

import pytest
from exit_runs import SLOTS_VARIABLE
from waiting import bound


@pytest.hookimpl(tryfirst=True)
def pytest_configure(config):
    """Ahead of pytest-timeout's, which reads the time-out a test gets: the ini's, scaled for the build."""
    if config.getoption("timeout", None) is None and config.getini("timeout"):
        config.option.timeout = bound(float(config.getini("timeout")))
    if not hasattr(config, "workerinput"):  # the first process of the run: the workers inherit its environment
        os.environ[SLOTS_VARIABLE] = tempfile.mkdtemp(prefix="sensor-test-slots-")
    config.addinivalue_line(
        "markers",
        "long(seconds=10): a test that takes long by what it checks, about that long; started ahead of the rest, "
        "the longest first, so that the others run beside it instead of after it",
    )
    config.addinivalue_line(
        "markers",
        "quiet: a test whose timing a loaded machine spoils (a paced link keeping time, a stall probe, a command "
        "to simulated sensors whose hub, one process for them all, a loaded machine starves); make test runs these "
        "after the rest, a few at a time",
    )


LONG_TEST_SECONDS = 10


def _expected_seconds(item):
    marker = item.get_closest_marker("long")
    return None if marker is None else marker.kwargs.get("seconds", LONG_TEST_SECONDS)


def _spread_by_module(items):
    """The items with each module's spread evenly over the whole list, in their order within the module. A
    module's tests are alike (the exit tables compute in many interpreters at once, the link tests mostly wait),
    and pytest-randomly keeps them together: the run would pass from stretches that overload the cores to
    stretches that leave them idle, where spread out the two kinds run side by side."""
    by_module = {}
    for item in items:
        by_module.setdefault(item.nodeid.split("::")[0], []).append(item)
    placed = [((index + 0.5) / len(group), rank, item)
              for rank, group in enumerate(by_module.values()) for index, item in enumerate(group)]
    return [item for *_, item in sorted(placed, key=lambda place: place[:2])]


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """After the shuffle, and the same on every worker: the workers take the tests in this order. The long tests
    come first, the longest first, each followed by a short one: xdist's load scheduling hands each worker its
    first two tests at once, so two long tests never wait on one worker while another has only short ones. The
    rest follow spread by module, unless the files' order was asked for."""
    long_tests = sorted((item for item in items if _expected_seconds(item) is not None),
                        key=_expected_seconds, reverse=True)
    short_tests = [item for item in items if _expected_seconds(item) is None]
    if config.pluginmanager.hasplugin("randomly") and config.getoption("randomly_reorganize"):
        short_tests = _spread_by_module(short_tests)
    companions = short_tests[: len(long_tests)]
    interleaved = [item for pair in zip(long_tests, companions) for item in pair]
    items[:] = interleaved + long_tests[len(companions):] + short_tests[len(companions):]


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
