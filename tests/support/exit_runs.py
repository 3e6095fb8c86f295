"""Runs one script many times over, a few fresh interpreters at once, and reports every run that did not
end cleanly: a crash at exit that comes once in twenty runs still shows."""

import collections
import concurrent.futures
import contextlib
import fcntl
import os
import random
import re
import signal
import subprocess

from fresh_interpreter import run_python
from waiting import bound

# What a clean run never prints.
FAULT_MARKERS = ("Fatal Python error", "terminate called", "Traceback", "Exception ignored")
# The SDK's own error records, which show on stderr while an application configures no logging, carry the
# traceback of what they report (a call that the shutdown refused, say): answers, not faults of the exit. Each
# run sends them to a handler of its own instead.
SDK_RECORDS_ASIDE = "import logging\nlogging.getLogger('sensor_sdk').addHandler(logging.NullHandler())\n"
# Three times the cores: most runs spend most of their time waiting (the interpreter's start, the threads'
# blocking calls, the slow finalisation) rather than computing, and a slot held by a waiting run is a core idle.
# Fewer where memory, not the cores, sets the limit: the sanitized build's interpreters hold several times the
# memory (`make sanitize` sets the variable).
PARALLEL_VARIABLE = "SENSOR_TEST_PARALLEL_RUNS"
PARALLEL = int(os.environ.get(PARALLEL_VARIABLE) or min(24, 3 * (os.cpu_count() or 1)))
# A folder of PARALLEL slots that every process of a test run shares (tests/python/conftest.py names it), so
# that tables running side by side on several workers together start no more interpreters than one alone.
SLOTS_VARIABLE = "SENSOR_TEST_RUN_SLOTS"


@contextlib.contextmanager
def _slot():
    """Holds one of the run's slots, a lock on one of its files, while the body runs."""
    folder = os.environ.get(SLOTS_VARIABLE)
    if not folder:
        yield
        return
    names = [os.path.join(folder, f"slot-{index}") for index in range(PARALLEL)]
    random.SystemRandom().shuffle(names)
    for blocking in (fcntl.LOCK_NB, 0):  # any free slot, else the wait for one; a run holds it for its bounded time
        for name in names:
            with open(name, "a") as handle:
                try:
                    fcntl.flock(handle, fcntl.LOCK_EX | blocking)
                except BlockingIOError:
                    continue
                yield
                return


def _kind(returncode, stderr):
    """A short name of what went wrong, the same for runs that failed alike: the crash's own line first,
    else the exception of the first traceback, else a message of sys.exit on the last line."""
    lines = stderr.splitlines()
    crash = [line.strip() for line in lines if "Fatal Python error" in line or "terminate called" in line]
    traceback = next((n for n, line in enumerate(lines) if line.startswith("Traceback")), None)
    if crash:
        detail = crash[0]
    elif traceback is not None:
        # Another thread's lines may come in between, and the host may cut the traceback short at exit.
        exception = (line for line in lines[traceback + 1 :] if re.match(r"[A-Za-z_][\w.]*(:|$)", line))
        detail = next(exception, "a traceback cut short")
    elif returncode > 0 and lines:
        detail = lines[-1].strip()
    else:
        detail = ""
    status = f"killed by {signal.Signals(-returncode).name}" if returncode < 0 else f"exit {returncode}"
    return f"{status}: {re.sub(r'0x[0-9a-f]+', '0x?', detail)[:120]}" if detail else status


def _failure(code, timeout):
    """None for a clean run, else (kind of failure, stderr)."""
    try:
        with _slot():
            result = run_python(SDK_RECORDS_ASIDE + code, timeout=timeout, check=False)
    except subprocess.TimeoutExpired as expired:
        stderr = expired.stderr.decode(errors="replace") if isinstance(expired.stderr, bytes) else expired.stderr
        return f"hung for more than {timeout} s", stderr or ""
    if result.returncode == 0 and not any(marker in result.stderr for marker in FAULT_MARKERS):
        return None
    return _kind(result.returncode, result.stderr), result.stderr


def unclean_exits(code, runs, *, timeout=bound(20)):
    """Runs `code` `runs` times, PARALLEL at once. Returns "" when every run exited with status 0 and
    printed no fault, else a report of the failed runs by kind, with the stderr of one of each kind.
    After a run hangs no new run starts: the case has failed and waiting for more only costs time."""
    failures = []
    made = 0
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        pending = [pool.submit(_failure, code, timeout) for _ in range(runs)]
        for future in concurrent.futures.as_completed(pending):
            if future.cancelled():
                continue
            made += 1
            failure = future.result()
            if failure is None:
                continue
            failures.append(failure)
            if failure[0].startswith("hung"):
                for waiting in pending:
                    waiting.cancel()
    if not failures:
        return ""
    kinds = collections.Counter(kind for kind, _ in failures)
    lines = [f"{len(failures)} of {made} runs failed" + (f" ({runs - made} not made)" if made < runs else "")]
    lines += [f"  {count} x {kind}" for kind, count in kinds.most_common()]
    for kind in kinds:
        stderr = next(text for k, text in failures if k == kind)
        lines += [f"--- stderr of a run that failed with {kind!r} ---", stderr.strip()[-2000:]]
    return "\n".join(lines)
