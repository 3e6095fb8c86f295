"""Every module of the installed package ships a stub that matches what the module really offers."""

import pathlib
import subprocess
import sys

import sensor

PACKAGE_DIR = pathlib.Path(sensor.__file__).parent


def stubbed_modules():
    for stub in sorted(PACKAGE_DIR.rglob("*.pyi")):
        parts = stub.relative_to(PACKAGE_DIR.parent).with_suffix("").parts
        yield ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def test_every_extension_module_has_a_stub():
    extensions = {
        ".".join(path.relative_to(PACKAGE_DIR.parent).parts[:-1] + (path.name.split(".")[0],))
        for path in PACKAGE_DIR.rglob("*.so")
        if not path.name.startswith("lib")
    }
    assert extensions <= set(stubbed_modules())


def test_stubs_match_modules(tmp_path):
    modules = list(stubbed_modules())
    # From an empty folder, so that the source tree cannot stand in for the installed package.
    result = subprocess.run(
        [sys.executable, "-P", "-m", "mypy.stubtest", "--mypy-config-file", "/dev/null", *modules],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    assert result.returncode == 0, result.stdout + result.stderr
