"""First uses on several threads at once: what a module looks up once (another module, a class) must not
deadlock when two threads want it first, one of them inside an import that gives the GIL up."""

import pytest
from exit_runs import unclean_exits
from fresh_interpreter import run_python

# The hang came in about one run of two; forty runs miss it far less than once in a million.
RUNS = 40
THREADS = 4

# The threads start together at the barrier; a run that deadlocks never exits and is reported as hung.
FIRST_USES = """
import queue, threading
{setup}
together = threading.Barrier({threads})

def first_use(index):
    together.wait()
{call}

threads = [threading.Thread(target=first_use, args=(index,)) for index in range({threads})]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""

CASES = [
    pytest.param(
        "from sensor import velmora",
        'velmora.OmbrelDataCtx(None, "AA:BB:CC:DD:EE:%02d" % index, queue.Queue()).close()',
        id="first OmbrelDataCtx objects",
    ),
]


def first_uses(setup, call):
    return FIRST_USES.format(setup=setup, call="    " + call, threads=THREADS)


@pytest.mark.parametrize("setup, call", CASES)
def test_first_uses_on_several_threads_at_once_never_hang(setup, call):
    report = unclean_exits(first_uses(setup, call), RUNS)
    assert not report, report


def test_a_module_still_being_imported_by_another_thread_serves_its_table():
    """Another thread's import puts a module in sys.modules a moment before its package has it as an attribute;
    a first use in that moment takes the module's table all the same (it failed with AttributeError)."""
    run_python("""
        import sensor, sensor.drovik, sensor.pallox
        del sensor.drovik, sensor.pallox  # that moment, held
        import sensor.velmora  # takes both tables as it loads
    """)
