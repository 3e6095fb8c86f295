"""Every module of the installed package ships a stub that matches what the module really offers."""

import pathlib
import re
import subprocess
import sys
import textwrap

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


# A small application on the public API; mypy --strict finds nothing to say about it.
GOOD = """
from sensor.drovik import Lumet
from sensor.ombrel import DeviceStateEx, Ombrel
from sensor.pravenor import PravenorInstance as sdk


def on_data(sensor: Ombrel, record: Lumet) -> None:
    print(sensor.BLEDevice.Name, record.dataType, record.channelSamples[0][0].data)


def main() -> None:
    devices = sdk.scan(1000)
    sensor = sdk.requireSensor(devices[0])
    sensor.onDataCallback = on_data
    sensor.onStateChanged = lambda profile, state: print(state == DeviceStateEx.Ready)
    if sensor.connect() and sensor.init(10, 0):
        sensor.startDataNotification()
    found = sdk.getSensor(devices[0].Address)
    if found is not None:
        found.disconnect()
    print([connected.getBatteryLevel() for connected in sdk.getConnectedSensors()])
    sdk.onDeviceFoundCallback = lambda found: print(len(found))
"""

# Misuse that the types catch: (file, what is wrong, mypy's message).
MISUSE = [
    ("method.py", "sdk.requireSensor(sdk.scan(1000)[0]).conect()", '"Ombrel" has no attribute "conect"'),
    ("listed.py", "sdk.getConnectedSensors()[0].conect()", '"Ombrel" has no attribute "conect"'),
    ("record.py", "sdk.requireSensor(sdk.scan(1000)[0]).onDataCallback = lambda s, r: print(r.chanelSamples)",
     '"Lumet" has no attribute "chanelSamples"'),
    ("callback.py", "sdk.requireSensor(sdk.scan(1000)[0]).onDataCallback = 42", "Incompatible types in assignment"),
]


def test_mypy_strict_checks_applications(tmp_path):
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    for name, line, _ in MISUSE:
        (tmp_path / name).write_text(f"from sensor.pravenor import PravenorInstance as sdk\n\n{line}\n")
    # From an empty folder with no configuration, against the installed package, all files in one run.
    result = subprocess.run(
        [sys.executable, "-P", "-m", "mypy", "--strict", "--config-file", "/dev/null", "--no-error-summary",
         "good.py", *(name for name, _, _ in MISUSE)],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=600,
    )
    errors = {}
    for line in result.stdout.splitlines():
        found = re.match(r"^(\w+\.py):\d+: error: (.*)$", line)
        if found:
            errors.setdefault(found.group(1), []).append(found.group(2))
    assert "good.py" not in errors, result.stdout + result.stderr
    for name, _, message in MISUSE:
        assert any(message in error for error in errors.get(name, [])), (name, result.stdout + result.stderr)
