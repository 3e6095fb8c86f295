"""The private names of Python's library that the SDK uses are in src/pyglue/stdlib_private.cpp alone, and this
Python still has each of them, meaning what the SDK takes it to mean: a release that changes one fails here."""

from __future__ import annotations

import asyncio
import multiprocessing
import multiprocessing.process
import pathlib
import re
import subprocess
import sys
import threading

import pytest
from waiting import WAIT

SOURCES = pathlib.Path(__file__).resolve().parents[2] / "src"
ONE_PLACE = SOURCES / "pyglue" / "stdlib_private.cpp"


def running_loop_or_none():
    assert asyncio._get_running_loop() is None

    async def inside():
        return asyncio._get_running_loop() is asyncio.get_running_loop()

    assert asyncio.run(inside())


# The hook runs before the exit joins a non-daemon thread: run after it, it would never end that thread.
REGISTER_ATEXIT = """
import threading
stop = threading.Event()
threading.Thread(target=stop.wait).start()
threading._register_atexit(stop.set)
"""


def register_atexit():
    assert subprocess.run([sys.executable, "-c", REGISTER_ATEXIT], timeout=WAIT).returncode == 0


def at_fork_reinit():
    lock = threading.Lock()
    lock.acquire()
    lock._at_fork_reinit()
    assert lock.acquire(blocking=False)


def popen_returncode():
    # The end of a process is what its _popen records: the SDK reaps it itself and records the code there.
    process = multiprocessing.get_context("spawn").Process(target=int, daemon=True)
    assert process._popen is None
    process.start()
    try:
        assert process._popen.pid == process.pid
        process.join(WAIT)
        assert process._popen.returncode == process.exitcode == 0
    finally:
        process.close()


def children():
    process = multiprocessing.get_context("spawn").Process(target=int, daemon=True)
    process.start()
    try:
        assert process in multiprocessing.process._children
        multiprocessing.process._children.discard(process)
        assert process not in multiprocessing.active_children()
    finally:
        process.join(WAIT)


NAMES = {
    "_get_running_loop": running_loop_or_none,
    "_register_atexit": register_atexit,
    "_at_fork_reinit": at_fork_reinit,
    "_popen": popen_returncode,
    "_children": children,
}


@pytest.mark.parametrize("check", NAMES.values(), ids=NAMES.keys())
def test_this_python_has_each_name_as_the_sdk_uses_it(check):
    check()


def private_names(source: str) -> set[str]:
    return set(re.findall(r'"(_[a-z]\w*)"', source))


def test_the_one_place_uses_the_names_checked_here():
    assert private_names(ONE_PLACE.read_text()) == set(NAMES)


# Besides the one place's names, those that the SDK once read from multiprocessing's queues and finalizers.
FORMER = {"_reader", "_writer", "_run_finalizers", "_jointhread"}


def test_no_other_source_names_one():
    found = {
        f"{path.relative_to(SOURCES)}: {name}"
        for path in SOURCES.rglob("*.[ch]pp")
        if path != ONE_PLACE
        for name in private_names(path.read_text()) & (set(NAMES) | FORMER)
    }
    assert found == set()
