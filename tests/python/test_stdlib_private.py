"""The private names of Python's library and C API that the SDK uses are in src/pyglue/stdlib_private* alone, and
this Python still has each of them, meaning what the SDK takes it to mean: a release that changes one fails here."""

from __future__ import annotations

import asyncio
import ctypes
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
# The library's names, and beside them the C API's, which the exit-safe primitives below the library's need.
ONE_PLACE_FILES = set((SOURCES / "pyglue").glob("stdlib_private*"))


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


# Read while the interpreter tears the main module down: the SDK's threads ask it there, where no Python runs.
IS_FINALIZING = """
import ctypes, os, sys
is_finalizing = ctypes.PyDLL(None)._Py_IsFinalizing
assert is_finalizing() == 0


class Probe:
    def __init__(self):
        self.calls = is_finalizing, sys.is_finalizing, os.write

    def __del__(self):
        native, python, write = self.calls
        write(1, f"{native()} {python()}".encode())


probe = Probe()
"""


def is_finalizing():
    ended = subprocess.run([sys.executable, "-c", IS_FINALIZING], capture_output=True, timeout=WAIT)
    assert (ended.returncode, ended.stdout) == (0, b"1 True")


def thread_state_unchecked_get():
    # The thread's state while it holds the GIL; none once it has let go, as a call through CDLL does.
    holding = ctypes.PyDLL(None)._PyThreadState_UncheckedGet
    released = ctypes.CDLL(None)._PyThreadState_UncheckedGet
    current = ctypes.PyDLL(None).PyThreadState_Get
    for function in (holding, released, current):
        function.restype = ctypes.c_void_p
    assert holding() == current() is not None
    assert released() is None


NAMES = {
    "_Py_IsFinalizing": is_finalizing,
    "_PyThreadState_UncheckedGet": thread_state_unchecked_get,
    "_get_running_loop": running_loop_or_none,
    "_register_atexit": register_atexit,
    "_at_fork_reinit": at_fork_reinit,
    "_popen": popen_returncode,
    "_children": children,
}


@pytest.mark.parametrize("check", NAMES.values(), ids=NAMES.keys())
def test_this_python_has_each_name_as_the_sdk_uses_it(check):
    check()


# Any name of the C API that begins with an underscore is private; the library's are the attribute names in quotes.
C_API_PRIVATE = re.compile(r"\b(_P[yY]\w*)")
LIBRARY_PRIVATE = re.compile(r'"(_[a-z]\w*)"')


def private_names(source: str) -> set[str]:
    return set(C_API_PRIVATE.findall(source)) | set(LIBRARY_PRIVATE.findall(source))


def test_the_one_place_uses_the_names_checked_here():
    assert set().union(*(private_names(path.read_text()) for path in ONE_PLACE_FILES)) == set(NAMES)


# Besides the one place's names, those that the SDK once read from multiprocessing's queues and finalizers.
FORMER = {"_reader", "_writer", "_run_finalizers", "_jointhread"}


# A private name of a module of Python's library, imported as the sources import one.
LIBRARY_IMPORT = re.compile(r'Imported \w+\{"([\w.]+)", "(_\w+)"\}')


def other_sources():
    return [path for path in SOURCES.rglob("*") if path.suffix in {".c", ".h", ".cpp", ".hpp"}
            and path not in ONE_PLACE_FILES]


def test_no_other_source_names_one():
    found = set()
    for path in other_sources():
        source = path.read_text()
        names = set(C_API_PRIVATE.findall(source)) | (set(LIBRARY_PRIVATE.findall(source)) & (set(NAMES) | FORMER))
        names |= {f"{module}.{name}" for module, name in LIBRARY_IMPORT.findall(source)
                  if module.split(".")[0] in sys.stdlib_module_names}
        found |= {f"{path.relative_to(SOURCES)}: {name}" for name in names}
    assert found == set()
