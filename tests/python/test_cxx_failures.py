"""tools/cxx-failures, through which `make test` shows a failed C++ phase: of ctest's log, the status line and
output of each test that ctest lists as failed and its summary, none of the tests that passed; the whole log
where ctest never ran."""

import pathlib
import subprocess
import sys

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "cxx-failures"
BUILD = [".venv/bin/cmake --build build/cxx -j 2", "[1/2] Building CXX object tests/core/a.cpp.o",
         "[2/2] Linking CXX executable tests/core/core_tests", ".venv/bin/ctest --test-dir build/cxx -j 2",
         "Test project /repo/build/cxx"]
FAILED_OUTPUT = ["Running main() from gtest_main.cc", "[ RUN      ] Link.Drops", "a.cpp:9: Failure", "",
                 "[  FAILED  ] Link.Drops (0 ms)", ""]


def status(number: int, of: int, name: str, outcome: str) -> str:
    return f"{number}/{of} Test #{number}: {name} {'.' * 20}{outcome}    0.02 sec"


def summary(failed: list[str]) -> list[str]:
    if not failed:
        return ["100% tests passed, 0 tests failed out of 4", "", "Total Test time (real) =   1.00 sec"]
    return [f"50% tests passed, {len(failed)} tests failed out of 4", "", "Total Test time (real) =   1.00 sec", "",
            "The following tests FAILED:", *failed, "Errors while running CTest"]


# Two tests at a time, as `-j` runs them: a test's Start line comes before the status of the one running beside it.
FAILED_AMONG_PASSED = [
    *BUILD, "      Start 1: Link.Keeps", "      Start 2: Link.Drops", status(1, 4, "Link.Keeps", "   Passed"),
    "      Start 3: Link.Ends", status(2, 4, "Link.Drops", "***Failed"), *FAILED_OUTPUT,
    "      Start 4: Link.Waits", status(3, 4, "Link.Ends", "   Passed"), status(4, 4, "Link.Waits", "   Passed"), "",
    *summary(["\t  2 - Link.Drops (Failed)"])]
CRASH_AND_TIMEOUT = [
    *BUILD, "      Start 1: Link.Keeps", "      Start 2: Link.Drops", status(1, 4, "Link.Keeps", "***Exception: SegFault"),
    "Running main() from gtest_main.cc", "      Start 3: Link.Ends", status(2, 4, "Link.Drops", "   Passed"),
    "      Start 4: Link.Waits", status(3, 4, "Link.Ends", "   Passed"), status(4, 4, "Link.Waits", "***Timeout"),
    "[ RUN      ] Link.Waits", "",
    *summary(["\t  1 - Link.Keeps (SEGFAULT)", "\t  4 - Link.Waits (Timeout)"])]
BUILD_FAILED = [*BUILD[:2], "FAILED: tests/core/a.cpp.o", "a.cpp:3:1: error: expected ';'",
                "ninja: build stopped: subcommand failed."]

CASES = [
    pytest.param(FAILED_AMONG_PASSED,
                 [status(2, 4, "Link.Drops", "***Failed"), *FAILED_OUTPUT, *summary(["\t  2 - Link.Drops (Failed)"])],
                 id="a failed test among passed ones"),
    pytest.param(CRASH_AND_TIMEOUT,
                 [status(1, 4, "Link.Keeps", "***Exception: SegFault"), "Running main() from gtest_main.cc",
                  status(4, 4, "Link.Waits", "***Timeout"), "[ RUN      ] Link.Waits", "",
                  *summary(["\t  1 - Link.Keeps (SEGFAULT)", "\t  4 - Link.Waits (Timeout)"])],
                 id="a crash and a timeout"),
    pytest.param(BUILD_FAILED, BUILD_FAILED, id="the build failed"),
]


@pytest.mark.parametrize(("log", "shown"), CASES)
def test_a_failed_phase_shows_what_failed_and_nothing_that_passed(tmp_path, log, shown):
    path = tmp_path / "cxx-test.log"
    path.write_text("".join(line + "\n" for line in log))
    result = subprocess.run([sys.executable, TOOL, path], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"the C++ phase failed (its whole log: {path})", *shown]
