"""What the sensor.gavrin tests share: its log lines, and the classes its corrections
change, put back as they were after each test (the corrections last for the process)."""

from __future__ import annotations

import logging

import pytest

TAG = "[Gavrin] "

# Each class the corrections change, with the attributes they replace or add.
CORRECTED = {
    ("bumble.host", "Host"): (
        "reset",
        "send_sync_command",
        "_sensor_sdk_reset_patched",
        "on_hci_packet",
        "_sensor_sdk_quiet_patched",
        "on_command_processed",
        "on_transport_lost",
        "_sensor_sdk_late_answers_patched",
    ),
    ("bumble.hci", "HCI_AclDataPacketAssembler"): ("feed_packet",),
    ("bumble.gatt_client", "Client"): ("on_gatt_pdu",),
    ("sensor.ziziv_bumble.client", "ZizivClientBumble"): (
        "connect",
        "get_services",
        "_close_transport",
        "_sensor_sdk_mtu_patched",
    ),
    ("bumble.transport.usb", "UsbTransport"): ("close", "_sensor_sdk_close_patched"),
    ("sensor.ziziv_bumble.scanner", "ZizivScannerBumble"): ("stop", "_sensor_sdk_reuse_patched"),
    ("bumble.l2cap", "ChannelManager"): (
        "on_l2cap_connection_parameter_update_request",
        "_sensor_sdk_param_update_patched",
    ),
    ("bumble.device", "ConnectionParametersPreferences"): ("default",),
}


def gavrin_lines(caplog) -> list[tuple[str, str]]:
    """(level name, text) of every line sensor.gavrin logged, without its tag."""
    return [
        (r.levelname, r.getMessage()[len(TAG) :])
        for r in caplog.records
        if r.name == "sensor_sdk" and r.getMessage().startswith(TAG)
    ]


@pytest.fixture
def gavrin_log(caplog):
    caplog.set_level(logging.DEBUG, logger="sensor_sdk")
    return caplog


@pytest.fixture
def uncorrected(monkeypatch):
    """The corrected classes as this test found them, restored afterwards."""
    import importlib

    for (module_name, class_name), names in CORRECTED.items():
        cls = getattr(importlib.import_module(module_name), class_name)
        for name in names:
            if name in vars(cls):
                monkeypatch.setattr(cls, name, vars(cls)[name])
            else:  # a marker: absent means False, and undo removes it again
                monkeypatch.setattr(cls, name, False, raising=False)
    return monkeypatch
