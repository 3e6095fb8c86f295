"""USB dongle detection and the dongle allocator, through sensor.gavrin."""

from __future__ import annotations

import threading

import pytest
from gavrin_support import gavrin_lines, gavrin_log  # noqa: F401

import sensor.gavrin as gavrin
from sensor.ziziv_bumble import BumbleTransportCfg, TransportScheme
from sensor.ziziv_bumble.client import ZizivClientBumble
from sensor.ziziv_bumble.scanner import ZizivScannerBumble

HCI = (0xE0, 0x01, 0x01)
KNOWN = (0x10D7, 0xB012)

# ---------------------------------------------------------------- detection


def test_real_bus_has_no_dongle_here(gavrin_log):
    assert gavrin.detect_usb_dongle_specs() == []
    assert gavrin_lines(gavrin_log) == []


SPECS = {
    "known_dongle_without_hci_class": ([(*KNOWN, False)], ["usb:10d7:b012!"]),
    "known_dongle_with_hci_class": ([(0x33FA, 0x0012, True)], ["usb:33fa:0012"]),
    "two_identical_and_a_third": (
        [(*KNOWN, False), (0x0A12, 0x0001, True), (*KNOWN, False)],
        ["usb:10d7:b012#0!", "usb:0a12:0001", "usb:10d7:b012#1!"],
    ),
    "leading_zeros_kept": ([(0x0ABC, 0x0001, True)], ["usb:0abc:0001"]),
    "same_ids_one_hci_one_not": ([(0x0ABC, 0x0001, True), (0x0ABC, 0x0001, False)], ["usb:0abc:0001#0", "usb:0abc:0001#1!"]),
    "none": ([], []),
}


@pytest.mark.parametrize("name", SPECS)
def test_spec_texts(name):
    matches, specs = SPECS[name]
    assert gavrin._dongle_specs(matches) == specs


@pytest.mark.parametrize("bad", [[(0x10000, 1, True)], [(-1, 1, True)], [(1, 2)], ["usb:0"]])
def test_spec_texts_refuse_what_is_no_match(bad):
    with pytest.raises((TypeError, ValueError)):
        gavrin._dongle_specs(bad)


class Setting:
    def __init__(self, codes):
        self.codes = codes

    def getClass(self):
        return self.codes[0]

    def getSubClass(self):
        return self.codes[1]

    def getProtocol(self):
        return self.codes[2]


class Device:
    """The shape of a USB binding's device: class getters, then configurations >
    interfaces > alternate settings by iteration."""

    def __init__(self, codes, configurations=(), fail_at=None):
        self.codes = codes
        self.configurations = configurations
        self.fail_at = fail_at

    def _get(self, index, name):
        if self.fail_at == name:
            raise OSError("descriptor read failed")
        return self.codes[index]

    def getDeviceClass(self):
        return self._get(0, "class")

    def getDeviceSubClass(self):
        return self._get(1, "subclass")

    def getDeviceProtocol(self):
        return self._get(2, "protocol")

    def __iter__(self):
        if self.fail_at == "configurations":
            raise OSError("config descriptor read failed")
        return iter([[[Setting(c) for c in interface] for interface in config] for config in self.configurations])


CLASS_TESTS = {
    "device_triple": (Device(HCI), True),
    "per_interface_on_a_later_altsetting": (
        Device((0, 0, 0), [[[(0xFF, 0, 0)], [(3, 1, 2), HCI]]]),
        True,
    ),
    "per_interface_in_a_second_configuration": (Device((0, 0, 0), [[[(3, 1, 2)]], [[HCI]]]), True),
    "per_interface_without_hci": (Device((0, 0, 0), [[[(0xE0, 0x01, 0x02)]]]), False),
    "miscellaneous_class_with_an_hci_interface": (Device((0xEF, 0x02, 0x01), [[[HCI]]]), False),
    "wireless_class_other_protocol": (Device((0xE0, 0x01, 0x02), [[[HCI]]]), False),
    "device_class_unreadable": (Device(HCI, fail_at="class"), False),
    "configurations_unreadable": (Device((0, 0, 0), fail_at="configurations"), False),
    "not_a_device": (object(), False),
}


@pytest.mark.parametrize("name", CLASS_TESTS)
def test_bluetooth_hci_class_test(name):
    device, expected = CLASS_TESTS[name]
    assert gavrin._device_is_bluetooth_hci(device) is expected


def test_constants():
    assert gavrin._USB_BT_HCI_CLASS_TUPLE == HCI
    assert gavrin._KNOWN_DONGLE_IDS == {(0x10D7, 0xB012), (0x33FA, 0x0012)}
    assert (gavrin._USB_CLASS_DEVICE, gavrin._TAG) == (0, "Gavrin")
    assert (gavrin._BACKEND_ENV, gavrin._TRANSPORT_ENV) == ("SENSOR_SDK_BLE_BACKEND", "SENSOR_SDK_BUMBLE_TRANSPORT")


# ---------------------------------------------------------------- allocator

# Steps: "+" allocates (expecting the given spec or None), "-" releases it.
ALLOCATIONS = {
    "in_list_order_then_none": (["A", "B", "C"], [("+", "A"), ("+", "B"), ("+", "C"), ("+", None)]),
    "lowest_free_position_wins": (
        ["A", "B", "C"],
        [("+", "A"), ("+", "B"), ("+", "C"), ("-", "B"), ("-", "A"), ("+", "A"), ("+", "B"), ("+", None)],
    ),
    "release_of_unclaimed_or_twice_changes_nothing": (
        ["A", "B"],
        [("-", "A"), ("-", "X"), ("+", "A"), ("-", "A"), ("-", "A"), ("+", "A"), ("+", "B"), ("+", None)],
    ),
    "equal_texts_are_one_dongle": (["A", "A", "B"], [("+", "A"), ("+", "B"), ("+", None), ("-", "A"), ("+", "A")]),
    "empty": ([], [("+", None)]),
}


@pytest.mark.parametrize("name", ALLOCATIONS)
def test_allocation(name):
    specs, steps = ALLOCATIONS[name]
    backend = gavrin.BumbleBackend(specs)
    held = set()
    for op, spec in steps:
        if op == "+":
            assert backend.allocate() == spec
            if spec is not None:
                held.add(spec)
        else:
            backend.release(spec)
            held.discard(spec)
        assert backend._busy == held
    assert backend.transport_specs == specs


def test_specs_are_a_copy():
    given = ["A", "B"]
    backend = gavrin.BumbleBackend(given)
    given.append("C")
    backend.transport_specs.append("D")
    assert backend.transport_specs == ["A", "B"]
    assert gavrin.BumbleBackend(iter(("X",))).transport_specs == ["X"]


@pytest.mark.parametrize(
    "call",
    [
        lambda: gavrin.BumbleBackend(["A", 1]),
        lambda: gavrin.BumbleBackend(["A"]).release(b"A"),
        lambda: gavrin.BumbleBackend(["A"]).scanner_kwargs(None),
        lambda: gavrin.BumbleBackend._make_cfg(0),
    ],
)
def test_specs_must_be_text(call):
    with pytest.raises(TypeError):
        call()


def test_claims_from_many_threads_never_share_a_dongle():
    specs = [f"usb:{i}" for i in range(4)]
    backend = gavrin.BumbleBackend(specs)
    holders: dict[str, int] = {}
    lock = threading.Lock()
    clash = []

    def worker(me: int) -> None:
        for _ in range(2000):
            spec = backend.allocate()
            if spec is None:
                continue
            with lock:
                if spec in holders:
                    clash.append(spec)
                holders[spec] = me
            with lock:
                del holders[spec]
            backend.release(spec)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert clash == []
    assert backend._busy == set()


CFGS = {
    "usb:0": (TransportScheme.USB, "0"),
    "usb": (TransportScheme.USB, None),
    "usb:": (TransportScheme.USB, None),
    "usb:10d7:b012#1!": (TransportScheme.USB, "10d7:b012#1!"),
    "tcp-client:127.0.0.1:9000": (TransportScheme.TCP_CLIENT, "127.0.0.1:9000"),
}


@pytest.mark.parametrize("spec", CFGS)
def test_keyword_arguments(spec):
    backend = gavrin.BumbleBackend([])  # works for any text, claimed or not
    expected = BumbleTransportCfg(*CFGS[spec])
    for method, cls in ((backend.scanner_kwargs, ZizivScannerBumble), (backend.client_kwargs, ZizivClientBumble)):
        kwargs = method(spec)
        assert list(kwargs) == ["backend", "cfg", "host_mode"]
        assert kwargs["backend"] is cls and kwargs["host_mode"] is True
        assert (kwargs["cfg"].scheme, kwargs["cfg"].args) == (expected.scheme, expected.args)
        assert method(spec)["cfg"] is not kwargs["cfg"]
    cfg = gavrin.BumbleBackend._make_cfg(spec)
    assert (cfg.scheme, cfg.args) == (expected.scheme, expected.args)


def test_adapter_refusal_passes_through():
    with pytest.raises(ValueError, match="unknown transport scheme 'USB'"):
        gavrin.BumbleBackend(["USB:0"]).client_kwargs("USB:0")
