"""Stand-ins for the Windows-only pieces that the WinRT patch touches, shaped as on Windows.

- The Python WinRT bindings: the module tree down to `winrt.windows.devices.bluetooth`, with
  `BluetoothLEPreferredConnectionParameters` (the bindings that bleak requires give the parameter sets as
  read-only properties of the class, others as factories to call), `BluetoothLEDevice` and the request
  status enum.
- bleak's WinRT client module `bleak.backends.winrt.client`, which imports the bindings at its top and so
  cannot be imported off Windows: only `BleakClientWinRT` with `_requester` and `connect(pair, **kwargs)`.

Each `install_*` puts fresh objects into `sys.modules` through pytest's monkeypatch, so a patched class
never outlives its test.
"""

import enum
import sys
import types

BLUETOOTH_MODULE = "winrt.windows.devices.bluetooth"
CLIENT_MODULE = "bleak.backends.winrt.client"


class PreferredParameters:
    """A `BluetoothLEPreferredConnectionParameters` value."""

    def __init__(self, kind):
        self.kind = kind

    def __repr__(self):
        return f"PreferredParameters({self.kind!r})"


THROUGHPUT_OPTIMIZED = PreferredParameters("throughput")


class RequestStatus(enum.IntEnum):
    """`BluetoothLEPreferredConnectionParametersRequestStatus`."""

    UNSPECIFIED = 0
    SUCCESS = 1
    DEVICE_NOT_AVAILABLE = 2
    ACCESS_DENIED = 3


class ParametersRequest:
    """`BluetoothLEPreferredConnectionParametersRequest`: what the device's request method returns."""

    def __init__(self, parameters, status):
        self.parameters = parameters
        self.status = status


class Answer:
    """What a member of the parameters class gives: `value`, or `error` raised. Counts the reads."""

    def __init__(self, value=THROUGHPUT_OPTIMIZED, error=None):
        self.value = value
        self.error = error
        self.reads = 0

    def give(self, *_):
        self.reads += 1
        if self.error is not None:
            raise self.error
        return self.value


class ClassProperty(Answer):
    """A parameter set read as a property of the class, as the bindings that bleak requires expose it."""


class Factory(Answer):
    """A parameter set made by calling a static factory."""


def parameters_class(**members):
    """A `BluetoothLEPreferredConnectionParameters` with the given ClassProperty and Factory members."""
    static_members = {name: property(m.give) for name, m in members.items() if isinstance(m, ClassProperty)}
    class_members = {name: staticmethod(m.give) for name, m in members.items() if isinstance(m, Factory)}
    static_type = type("BluetoothLEPreferredConnectionParameters_Static", (type,), static_members)
    return static_type("BluetoothLEPreferredConnectionParameters", (), class_members)


class Device:
    """`BluetoothLEDevice`: offers its request method under `method_name` (none for None) and records each
    parameter set it is asked for; the request raises `error`, or answers with `status`."""

    def __init__(self, method_name="request_preferred_connection_parameters", status=RequestStatus.SUCCESS,
                 error=None):
        self.requests = []
        self._status = status
        self._error = error
        if method_name is not None:
            setattr(self, method_name, self._request)

    def _request(self, parameters):
        self.requests.append(parameters)
        if self._error is not None:
            raise self._error
        return ParametersRequest(parameters, self._status)


def install_bindings(monkeypatch, parameters):
    """Puts the module tree down to `winrt.windows.devices.bluetooth` into sys.modules, with `parameters` as
    its `BluetoothLEPreferredConnectionParameters` (None: the class is missing). Returns the leaf module."""
    parent = None
    names = BLUETOOTH_MODULE.split(".")
    for depth in range(1, len(names) + 1):
        module = types.ModuleType(".".join(names[:depth]))
        module.__path__ = []
        monkeypatch.setitem(sys.modules, module.__name__, module)
        if parent is not None:
            setattr(parent, names[depth - 1], module)
        parent = module
    parent.BluetoothLEDevice = Device
    parent.BluetoothLEPreferredConnectionParametersRequestStatus = RequestStatus
    if parameters is not None:
        parent.BluetoothLEPreferredConnectionParameters = parameters
    return parent


def install_client(monkeypatch):
    """Puts a fresh `bleak.backends.winrt.client` into sys.modules; returns its `BleakClientWinRT`."""

    class BleakClientWinRT:
        """Connects to `device` (a Device), or fails with `connect_error`; `connect` returns `connect_result`."""

        def __init__(self, device=None, connect_result=None, connect_error=None):
            self._device = device
            self._requester = None
            self.connect_result = connect_result
            self.connect_error = connect_error
            self.connect_calls = []

        async def connect(self, pair: bool, **kwargs) -> None:
            """Connect to the specified GATT server."""
            self.connect_calls.append((pair, kwargs))
            if self.connect_error is not None:
                raise self.connect_error
            self._requester = self._device
            return self.connect_result

    module = types.ModuleType(CLIENT_MODULE)
    module.BleakClientWinRT = BleakClientWinRT
    BleakClientWinRT.__module__ = CLIENT_MODULE
    monkeypatch.setitem(sys.modules, CLIENT_MODULE, module)
    return BleakClientWinRT
