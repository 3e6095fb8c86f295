"""tools/build-progress, through which the Makefile builds the package: it shows the build backend's stages and one
of ninja's "[n/N]" lines for each tenth of the build, keeps the whole output in its log, and shows the output of a
build that fails, with the build's status."""

import pathlib
import re
import subprocess
import sys

import pytest

TOOL = pathlib.Path(__file__).resolve().parents[2] / "tools" / "build-progress"
STEPS = 70
FAILS_AT = 40


def pip_output(failing: bool) -> str:
    """A package build's output as pip's verbose install prints it: indented, with cmake's and ninja's chatter."""
    lines = ["Processing /repo", "  *** Configuring CMake...", "  -- Configuring done (1.0s)",
             "  *** Building project with Ninja..."]
    for step in range(1, (FAILS_AT if failing else STEPS) + 1):
        lines.append(f"  [{step}/{STEPS}] Building CXX object src/unit_{step}.cpp.o")
        if step == 5:
            lines.append("  src/unit_5.cpp:9:3: warning: unused variable 'x'")
    if failing:
        lines += ["  FAILED: src/unit_41.cpp.o", "  src/unit_41.cpp:3:1: error: expected ';'",
                  "  ninja: build stopped: subcommand failed.", "error: subprocess-exited-with-error"]
    else:
        lines += ["  *** Making wheel...", "Successfully installed sensor-0.1.0"]
    return "".join(line + "\n" for line in lines)


CASES = [
    pytest.param(0, ["built and installed the package"], ["FAILED", "-- Configuring done", "warning:", "Successfully"],
                 id="built"),
    pytest.param(3, ["-- Configuring done", "warning: unused variable", "FAILED: src/unit_41.cpp.o",
                     "error: expected ';'", "the package build failed (status 3)"], ["built and installed"],
                 id="failed"),
]


@pytest.mark.parametrize(("status", "shown", "hidden"), CASES)
def test_a_build_shows_its_stages_and_each_tenth_of_its_steps_and_all_of_a_failure(tmp_path, status, shown, hidden):
    output = pip_output(failing=status != 0)
    build = tmp_path / "build.py"
    build.write_text(f"import sys\nsys.stdout.write({output!r})\nsys.exit({status})\n")
    log = tmp_path / "build.log"
    result = subprocess.run([sys.executable, TOOL, log, sys.executable, build], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == status, result.stdout + result.stderr
    assert log.read_text() == output
    lines = result.stdout.splitlines()
    assert [line.strip() for line in lines[1:3]] == ["*** Configuring CMake...", "*** Building project with Ninja..."]
    steps = [int(found[1]) for found in (re.match(r"  \[(\d+)/70\]", line) for line in lines) if found]
    last = FAILS_AT if status else STEPS
    assert steps == sorted({1, *range(STEPS // 10, last + 1, STEPS // 10)}), result.stdout
    for text in shown:
        assert text in result.stdout
    for text in hidden:
        assert text not in result.stdout
