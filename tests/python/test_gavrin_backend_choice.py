"""resolve_bumble_backend: environment x platform x installed components x transport,
with the exact log lines."""

from __future__ import annotations

import platform
import sys
from dataclasses import dataclass, field

import pytest
from gavrin_support import gavrin_lines, gavrin_log, uncorrected  # noqa: F401

import sensor.gavrin as gavrin

INSTALLERS = [
    "_patch_bumble_host_reset",
    "_patch_bumble_client_connect",
    "_patch_bumble_usb_close",
    "_patch_bumble_transport_reuse",
    "_patch_bumble_connection_params",
    "_patch_bumble_quiet_packets",
]
NOT_INSTALLED = "ziziv_bumble/bumble not installed, use native bleak: "
NO_DONGLE = ("WARNING", "No USB Bluetooth dongle detected, use native bleak")


class BrokenInstall:
    """An import of `name` that fails with an error other than a missing module."""

    def __init__(self, name: str) -> None:
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise RuntimeError("bumble build is broken")
        return None


@dataclass
class Setting:
    mode: str | None  # SENSOR_SDK_BLE_BACKEND; None: unset
    system: str
    transport: str | None = None  # SENSOR_SDK_BUMBLE_TRANSPORT
    components: str = "present"  # or "no adapter", "no bumble", "broken bumble"
    detected: list[str] = field(default_factory=list)


@pytest.fixture
def world(monkeypatch):
    """Sets up one Setting; returns what the choice then asked of it."""
    asked = {"system": 0, "detect": 0, "installers": []}

    def arrange(setting: Setting) -> dict:
        for name, value in ((gavrin._BACKEND_ENV, setting.mode), (gavrin._TRANSPORT_ENV, setting.transport)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, value)

        def system() -> str:
            asked["system"] += 1
            return setting.system

        def detect() -> list[str]:
            asked["detect"] += 1
            return list(setting.detected)

        monkeypatch.setattr(platform, "system", system)
        monkeypatch.setattr(gavrin, "detect_usb_dongle_specs", detect)
        for name in INSTALLERS:
            monkeypatch.setattr(gavrin, name, lambda name=name: asked["installers"].append(name))
        if setting.components == "no adapter":
            monkeypatch.setitem(sys.modules, "sensor.ziziv_bumble", None)
        elif setting.components == "no bumble":
            monkeypatch.setitem(sys.modules, "bumble", None)
        elif setting.components == "broken bumble":
            monkeypatch.delitem(sys.modules, "bumble", raising=False)
            monkeypatch.setattr(sys, "meta_path", [BrokenInstall("bumble"), *sys.meta_path])
        return asked

    return arrange


def use(specs: list[str]) -> tuple[str, str]:
    return ("INFO", "Use ziziv_bumble backend, transports=" + repr(specs))


CHOICES = {
    # name: (setting, specs or None, lines, platform asked, detection asked)
    "ziziv_with_blanks_examines_nothing": (
        Setting(" ZIZIV ", "Darwin", transport="usb:0", detected=["usb:1"]),
        None,
        [],
        False,
        False,
    ),
    "auto_on_linux_is_silent_even_with_a_transport": (Setting(None, "Linux", transport="usb:0"), None, [], True, False),
    "empty_on_windows_is_silent": (Setting("", "Windows", detected=["usb:1"]), None, [], True, False),
    "unknown_value_warns_lower_cased_then_auto": (
        Setting("AUTO", "Linux"),
        None,
        [("WARNING", "Unknown SENSOR_SDK_BLE_BACKEND=auto, fallback to auto")],
        True,
        False,
    ),
    "unknown_value_on_macos_goes_on_as_auto": (
        Setting("auto", "Darwin", transport=" usb:0 "),
        ["usb:0"],
        [("WARNING", "Unknown SENSOR_SDK_BLE_BACKEND=auto, fallback to auto"), use(["usb:0"])],
        True,
        False,
    ),
    "forced_on_linux_without_adapter": (
        Setting("Bumble", "Linux", components="no adapter"),
        None,
        [("WARNING", NOT_INSTALLED + "import of sensor.ziziv_bumble halted; None in sys.modules")],
        False,
        False,
    ),
    "forced_on_windows_without_bumble": (
        Setting("bumble", "Windows", components="no bumble"),
        None,
        [("WARNING", NOT_INSTALLED + "import of bumble halted; None in sys.modules")],
        False,
        False,
    ),
    "broken_bumble_falls_back_too": (
        Setting("bumble", "Linux", components="broken bumble"),
        None,
        [("WARNING", NOT_INSTALLED + "bumble build is broken")],
        False,
        False,
    ),
    "forced_without_dongle": (Setting("bumble", "Linux"), None, [NO_DONGLE], False, True),
    "auto_on_macos_without_dongle": (Setting(None, "Darwin"), None, [NO_DONGLE], True, True),
    "auto_on_macos_with_a_detected_dongle": (
        Setting(None, "Darwin", detected=["usb:10d7:b012!"]),
        ["usb:10d7:b012!"],
        [("INFO", "Use ziziv_bumble backend, transports=['usb:10d7:b012!']")],
        True,
        True,
    ),
    "detected_dongles_in_their_order": (
        Setting("bumble", "Linux", detected=["usb:10d7:b012#0!", "usb:10d7:b012#1!", "usb:0a12:0001"]),
        ["usb:10d7:b012#0!", "usb:10d7:b012#1!", "usb:0a12:0001"],
        [use(["usb:10d7:b012#0!", "usb:10d7:b012#1!", "usb:0a12:0001"])],
        False,
        True,
    ),
    "transport_keeps_its_capitals": (
        Setting("bumble", "Linux", transport="usb:10D7:B012"),
        ["usb:10D7:B012"],
        [use(["usb:10D7:B012"])],
        False,
        False,
    ),
    "transport_with_a_comma_is_one_spec": (
        Setting("bumble", "Linux", transport="usb:0,usb:1"),
        ["usb:0,usb:1"],
        [use(["usb:0,usb:1"])],
        False,
        False,
    ),
    "network_transport": (
        Setting("bumble", "Linux", transport="tcp-client:127.0.0.1:9000"),
        ["tcp-client:127.0.0.1:9000"],
        [use(["tcp-client:127.0.0.1:9000"])],
        False,
        False,
    ),
    # A transport the adapter refuses would fail every scan: the native backend instead.
    "unknown_transport_scheme_falls_back": (
        Setting("bumble", "Linux", transport="foo"),
        None,
        [("WARNING", "Unusable bumble transport foo, use native bleak: unknown transport scheme 'foo'")],
        False,
        False,
    ),
    "scheme_in_capitals_falls_back": (
        Setting("bumble", "Darwin", transport="USB:0"),
        None,
        [("WARNING", "Unusable bumble transport USB:0, use native bleak: unknown transport scheme 'USB'")],
        False,
        False,
    ),
}


@pytest.mark.parametrize("name", CHOICES)
def test_choice(name, world, gavrin_log):
    setting, specs, lines, platform_asked, detection_asked = CHOICES[name]
    asked = world(setting)
    backend = gavrin.resolve_bumble_backend()
    if specs is None:
        assert backend is None
        assert asked["installers"] == []
    else:
        assert isinstance(backend, gavrin.BumbleBackend)
        assert backend.transport_specs == specs
        assert asked["installers"] == INSTALLERS
    assert gavrin_lines(gavrin_log) == lines
    assert bool(asked["system"]) == platform_asked
    assert bool(asked["detect"]) == detection_asked


def test_bytes_that_are_not_utf8_pass_as_the_host_decoded_them(world, gavrin_log):
    world(Setting("bumble\udcff", "Darwin", transport="usb:0\udcff"))
    backend = gavrin.resolve_bumble_backend()
    assert backend.transport_specs == ["usb:0\udcff"]
    assert [level for level, _ in gavrin_lines(gavrin_log)] == ["WARNING", "INFO"]
    world(Setting("bumble", "Linux", transport="\udcff:0"))
    assert gavrin.resolve_bumble_backend() is None
    assert gavrin_lines(gavrin_log)[-1][1].startswith("Unusable bumble transport ")


def test_a_failing_installer_stops_the_rest_and_host_mode_stays(world, gavrin_log, monkeypatch):
    asked = world(Setting("bumble", "Linux", transport="usb:0"))

    def fail() -> None:
        raise AttributeError("type object 'Host' has no attribute 'send_sync_command'")

    monkeypatch.setattr(gavrin, INSTALLERS[0], fail)
    backend = gavrin.resolve_bumble_backend()
    assert backend.transport_specs == ["usb:0"]
    assert asked["installers"] == []
    assert gavrin_lines(gavrin_log) == [
        ("WARNING", "bumble patches failed: type object 'Host' has no attribute 'send_sync_command'"),
        use(["usb:0"]),
    ]


def test_host_mode_puts_the_corrections_in_force_once(monkeypatch, uncorrected, gavrin_log):
    from bumble.host import Host
    from bumble.l2cap import ChannelManager
    from bumble.transport.usb import UsbTransport

    from sensor.ziziv_bumble.client import ZizivClientBumble
    from sensor.ziziv_bumble.scanner import ZizivScannerBumble

    monkeypatch.setenv(gavrin._BACKEND_ENV, "bumble")
    monkeypatch.setenv(gavrin._TRANSPORT_ENV, "usb:0")
    first = gavrin.resolve_bumble_backend()
    corrected = {
        (Host, "reset"),
        (Host, "send_sync_command"),
        (ZizivClientBumble, "connect"),
        (ZizivClientBumble, "get_services"),
        (ZizivClientBumble, "_close_transport"),
        (UsbTransport, "close"),
        (ZizivScannerBumble, "stop"),
        (ChannelManager, "on_l2cap_connection_parameter_update_request"),
    }
    installed = {key: vars(key[0])[key[1]] for key in corrected}
    assert first.allocate() == "usb:0"

    second = gavrin.resolve_bumble_backend()
    assert {key: vars(key[0])[key[1]] for key in corrected} == installed
    assert second is not first and second._busy == set()
    for cls, marker in [
        (Host, "_sensor_sdk_reset_patched"),
        (ZizivClientBumble, "_sensor_sdk_mtu_patched"),
        (UsbTransport, "_sensor_sdk_close_patched"),
        (ZizivScannerBumble, "_sensor_sdk_reuse_patched"),
        (ChannelManager, "_sensor_sdk_param_update_patched"),
    ]:
        assert vars(cls)[marker] is True
    assert not any(level == "WARNING" for level, _ in gavrin_lines(gavrin_log))
