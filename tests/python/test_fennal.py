"""sensor.fennal: the opt-in WinRT patch, against fakes of bleak's WinRT client and of the WinRT bindings."""

import asyncio
import functools
import inspect
import logging
import platform
import sys

import pytest

import fake_winrt
from fake_winrt import THROUGHPUT_OPTIMIZED, ClassProperty, Device, Factory, RequestStatus
from log_capture import capture
from sensor import fennal

APPLIED = "Applied bleak WinRT high-throughput patch"
BACKEND_MISSING = "ziziv WinRT backend not available: %s"
APPLY_FAILED = "Failed to apply WinRT high-throughput patch: %s"
BINDINGS_MISSING = "winrt BluetoothLEPreferredConnectionParameters not available: %s"
PARAMETERS_MISSING = "BluetoothLEPreferredConnectionParameters.throughput_optimized not found"
REQUEST_MISSING = "BluetoothLEDevice.request_preferred_connection_parameters not found"
REQUESTED = "Requested WinRT high-throughput connection parameters"
REQUEST_FAILED = "Failed to request high-throughput connection parameters: %s"


class Logs:
    """The records of the module's logger; every one must be a debug record formatted by logging itself."""

    def __init__(self, handler):
        self.handler = handler

    def formats(self):
        assert all(record.levelno == logging.DEBUG for record in self.handler.records)
        return [record.msg for record in self.handler.records]

    def arguments(self):
        return [record.args for record in self.handler.records]


@pytest.fixture
def logs():
    logger = logging.getLogger("sensor.fennal")
    level = logger.level
    logger.setLevel(logging.DEBUG)
    handler = capture("sensor.fennal")
    yield Logs(handler)
    logger.removeHandler(handler)
    logger.setLevel(level)


@pytest.fixture
def windows(monkeypatch):
    monkeypatch.setattr(platform, "system", lambda: "Windows")


@pytest.fixture
def client_class(monkeypatch):
    return fake_winrt.install_client(monkeypatch)


@pytest.fixture
def bindings(monkeypatch):
    """The bindings as bleak requires them: the parameter set is a property of the class."""
    return fake_winrt.install_bindings(monkeypatch, fake_winrt.parameters_class(throughput_optimized=ClassProperty()))


def connect(client, *args, **kwargs):
    return asyncio.run(client.connect(*args, **kwargs))


def connected_client(client_class, device):
    client = client_class(device)
    client._requester = device
    return client


# --- the platform test -----------------------------------------------------------------------------------


@pytest.mark.parametrize("system", ["Linux", "Darwin", "windows", "WINDOWS", "Windows ", "", "Java"])
def test_off_windows_nothing_is_patched_requested_or_logged(monkeypatch, logs, client_class, bindings, system):
    monkeypatch.setattr(platform, "system", lambda: system)
    original = client_class.connect

    assert fennal.apply() is None
    fennal._try_patch_connect()

    assert client_class.connect is original
    assert not hasattr(client_class, "_high_throughput_patched")
    device = Device()
    assert fennal._set_high_throughput(connected_client(client_class, device)) is False
    assert device.requests == []
    assert logs.formats() == []


def test_off_windows_neither_bleak_winrt_client_nor_the_bindings_are_imported(monkeypatch, logs, client_class):
    # Here an attempt to import either would fail, and the failure would be logged.
    monkeypatch.setitem(sys.modules, fake_winrt.CLIENT_MODULE, None)
    monkeypatch.setitem(sys.modules, fake_winrt.BLUETOOTH_MODULE, None)
    fennal.apply()
    assert fennal._set_high_throughput(connected_client(client_class, Device())) is False
    assert logs.formats() == []


# --- apply ---------------------------------------------------------------------------------------------


@pytest.mark.usefixtures("windows")
def test_apply_installs_the_replacement_once_and_marks_the_class(logs, client_class, bindings):
    original = client_class.connect

    fennal.apply()
    patched = client_class.connect
    fennal.apply()
    fennal._try_patch_connect()

    assert patched is not original
    assert client_class.connect is patched
    assert client_class._high_throughput_patched is True
    assert logs.formats() == [APPLIED]
    # Applied three times, still one request per connect.
    device = Device()
    connect(client_class(device), False)
    assert device.requests == [THROUGHPUT_OPTIMIZED]


@pytest.mark.usefixtures("windows")
@pytest.mark.parametrize(
    "how",
    [
        pytest.param("absent", id="bleak's own WinRT client off Windows"),
        pytest.param("blocked", id="None in sys.modules"),
    ],
)
def test_apply_without_a_winrt_client_logs_each_time_and_leaves_no_marker(monkeypatch, logs, how):
    if how == "blocked":
        monkeypatch.setitem(sys.modules, fake_winrt.CLIENT_MODULE, None)
    else:
        monkeypatch.delitem(sys.modules, fake_winrt.CLIENT_MODULE, raising=False)

    fennal.apply()
    fennal.apply()

    assert logs.formats() == [BACKEND_MISSING, BACKEND_MISSING]
    assert all(isinstance(args[0], ImportError) for args in logs.arguments())


@pytest.mark.usefixtures("windows")
def test_a_later_apply_patches_once_the_client_can_be_imported(monkeypatch, logs):
    monkeypatch.setitem(sys.modules, fake_winrt.CLIENT_MODULE, None)
    fennal.apply()
    client_class = fake_winrt.install_client(monkeypatch)
    fennal.apply()
    assert client_class._high_throughput_patched is True
    assert logs.formats() == [BACKEND_MISSING, APPLIED]


@pytest.mark.usefixtures("windows")
@pytest.mark.parametrize(
    "marker, patched",
    [(True, False), (1, False), ("yes", False), (False, True), (0, True), (None, True), ("", True)],
)
def test_the_marker_is_read_by_truth(logs, client_class, marker, patched):
    client_class._high_throughput_patched = marker
    original = client_class.connect
    fennal.apply()
    assert (client_class.connect is not original) is patched
    assert logs.formats() == ([APPLIED] if patched else [])


@pytest.mark.usefixtures("windows")
def test_apply_logs_a_failed_patching_instead_of_raising(logs, client_class):
    del client_class.connect
    assert fennal.apply() is None
    assert logs.formats() == [APPLY_FAILED]
    assert isinstance(logs.arguments()[0][0], AttributeError)
    assert not hasattr(client_class, "_high_throughput_patched")


@pytest.mark.usefixtures("windows")
def test_an_interruption_of_the_patching_passes_through_apply(monkeypatch, logs, client_class):
    def interrupted(*_):
        raise KeyboardInterrupt

    monkeypatch.setattr(functools, "wraps", interrupted)
    with pytest.raises(KeyboardInterrupt):
        fennal.apply()
    assert logs.formats() == []


# --- the replacement -----------------------------------------------------------------------------------


@pytest.mark.usefixtures("windows")
def test_the_replacement_is_a_coroutine_function_that_stands_for_the_original(client_class):
    original = client_class.connect
    created_before = client_class(Device())

    class Subclass(client_class):
        pass

    fennal.apply()
    patched = client_class.connect

    assert patched.__wrapped__ is original
    for attribute in ("__name__", "__qualname__", "__doc__", "__module__", "__annotations__"):
        assert getattr(patched, attribute) == getattr(original, attribute), attribute
    assert inspect.signature(patched) == inspect.signature(original)
    for function in (patched, created_before.connect, Subclass(Device()).connect):
        assert inspect.iscoroutinefunction(function)
        assert asyncio.iscoroutinefunction(function)
    assert Subclass.connect is patched
    assert asyncio.iscoroutine(coroutine := created_before.connect(False))
    coroutine.close()


@pytest.mark.usefixtures("windows", "bindings")
@pytest.mark.parametrize(
    "result",
    [
        pytest.param(None, id="None, as bleak's connect returns"),
        pytest.param(False, id="False"),
        pytest.param(True, id="True"),
        pytest.param(object(), id="any object"),
    ],
)
def test_a_completed_connect_is_followed_by_the_request_and_keeps_its_result(logs, client_class, result):
    fennal.apply()
    device = Device()
    client = client_class(device, connect_result=result)

    assert connect(client, True, timeout=5.0) is result

    assert client.connect_calls == [(True, {"timeout": 5.0})]
    assert device.requests == [THROUGHPUT_OPTIMIZED]
    assert client._high_throughput_request.status == RequestStatus.SUCCESS
    assert logs.formats() == [APPLIED, REQUESTED]


@pytest.mark.usefixtures("windows", "bindings")
@pytest.mark.parametrize(
    "error",
    [
        pytest.param(OSError("device unreachable"), id="ordinary error"),
        pytest.param(asyncio.CancelledError(), id="cancellation"),
    ],
)
def test_a_failed_connect_passes_its_error_and_makes_no_request(logs, client_class, error):
    fennal.apply()
    device = Device()
    client = client_class(device, connect_error=error)

    with pytest.raises(type(error)) as raised:
        connect(client, False)

    assert raised.value is error
    assert device.requests == []
    assert logs.formats() == [APPLIED]


@pytest.mark.usefixtures("windows", "bindings")
def test_each_connect_of_a_client_makes_a_request_and_keeps_the_latest(client_class):
    fennal.apply()
    device = Device()
    client = client_class(device)
    connect(client, False)
    first = client._high_throughput_request
    connect(client, False)
    assert len(device.requests) == 2
    assert client._high_throughput_request is not first


@pytest.mark.usefixtures("windows", "bindings")
def test_a_refused_request_leaves_connect_alone(logs, client_class):
    fennal.apply()
    device = Device(error=OSError("not supported on this Windows"))
    client = client_class(device, connect_result=True)
    assert connect(client, False) is True
    assert logs.formats() == [APPLIED, REQUEST_FAILED]


# --- the request ---------------------------------------------------------------------------------------


@pytest.mark.usefixtures("windows")
@pytest.mark.parametrize(
    "members, result, formats",
    [
        pytest.param(
            {"throughput_optimized": ClassProperty()}, True, [REQUESTED], id="class property, as the bindings give it"
        ),
        pytest.param({"throughput_optimized": Factory()}, True, [REQUESTED], id="factory"),
        pytest.param({"ThroughputOptimized": Factory()}, True, [REQUESTED], id="second name only"),
        pytest.param(
            {
                "throughput_optimized": ClassProperty(error=OSError("API contract missing")),
                "ThroughputOptimized": Factory(),
            },
            True,
            [REQUESTED],
            id="first name failing, second giving",
        ),
        pytest.param(
            {"throughput_optimized": ClassProperty(error=OSError("API contract missing"))},
            False,
            [PARAMETERS_MISSING],
            id="older Windows: reading the set fails",
        ),
        pytest.param({}, False, [PARAMETERS_MISSING], id="no name at all"),
    ],
)
def test_the_parameter_set_is_found_under_either_name(monkeypatch, logs, client_class, members, result, formats):
    fake_winrt.install_bindings(monkeypatch, fake_winrt.parameters_class(**members))
    device = Device()

    assert fennal._set_high_throughput(connected_client(client_class, device)) is result

    assert logs.formats() == formats
    assert device.requests == ([THROUGHPUT_OPTIMIZED] if result else [])


@pytest.mark.usefixtures("windows")
@pytest.mark.parametrize("member", [ClassProperty, Factory])
def test_a_first_name_that_gives_none_ends_the_search(monkeypatch, logs, client_class, member):
    first, second = member(value=None), Factory()
    parameters = fake_winrt.parameters_class(throughput_optimized=first, ThroughputOptimized=second)
    fake_winrt.install_bindings(monkeypatch, parameters)
    device = Device()

    assert fennal._set_high_throughput(connected_client(client_class, device)) is False

    assert logs.formats() == [PARAMETERS_MISSING]
    assert (first.reads, second.reads) == (1, 0)
    assert device.requests == []


@pytest.mark.usefixtures("windows")
@pytest.mark.parametrize(
    "install",
    [
        pytest.param(lambda mp: fake_winrt.install_bindings(mp, None), id="class missing"),
        pytest.param(lambda mp: mp.setitem(sys.modules, fake_winrt.BLUETOOTH_MODULE, None), id="bindings missing"),
    ],
)
def test_missing_bindings_are_logged(monkeypatch, logs, client_class, install):
    install(monkeypatch)
    assert fennal._set_high_throughput(connected_client(client_class, Device())) is False
    assert logs.formats() == [BINDINGS_MISSING]
    assert isinstance(logs.arguments()[0][0], Exception)


@pytest.mark.usefixtures("windows", "bindings")
@pytest.mark.parametrize(
    "device, result, formats",
    [
        pytest.param(Device(), True, [REQUESTED], id="snake_case method"),
        pytest.param(Device(method_name="RequestPreferredConnectionParameters"), True, [REQUESTED], id="PascalCase"),
        pytest.param(Device(method_name=None), False, [REQUEST_MISSING], id="no request method"),
        pytest.param(Device(error=OSError("E_NOTIMPL")), False, [REQUEST_FAILED], id="request raising"),
        # Windows' answer is the request object; it is kept, not judged.
        pytest.param(Device(status=RequestStatus.ACCESS_DENIED), True, [REQUESTED], id="request answering refused"),
    ],
)
def test_the_request_method_and_its_outcome(logs, client_class, device, result, formats):
    client = connected_client(client_class, device)
    client._high_throughput_request = "former"

    assert fennal._set_high_throughput(backend=client) is result

    assert logs.formats() == formats
    if result:
        assert client._high_throughput_request.parameters is THROUGHPUT_OPTIMIZED
        assert client._high_throughput_request.status == device._status
    else:
        assert client._high_throughput_request == "former"


@pytest.mark.usefixtures("windows", "bindings")
def test_the_request_method_names_are_read_from_the_module_at_call_time(monkeypatch, client_class):
    monkeypatch.setattr(fennal, "_REQUEST_ATTR_CANDIDATES", ("ask_for_parameters",))
    device = Device(method_name="ask_for_parameters")
    assert fennal._set_high_throughput(connected_client(client_class, device)) is True
    assert device.requests == [THROUGHPUT_OPTIMIZED]


@pytest.mark.usefixtures("windows", "bindings")
@pytest.mark.parametrize("requester", ["absent", None])
def test_a_client_without_a_device_gives_false_silently(logs, client_class, requester):
    client = client_class(Device())
    if requester == "absent":
        del client._requester
    assert fennal._set_high_throughput(client) is False
    assert logs.formats() == []


@pytest.mark.usefixtures("windows")
@pytest.mark.parametrize(
    "members, device",
    [
        pytest.param({"throughput_optimized": Factory(error=KeyboardInterrupt())}, Device(), id="reading the set"),
        pytest.param({"throughput_optimized": Factory()}, Device(error=asyncio.CancelledError()), id="requesting"),
    ],
)
def test_interruptions_and_cancellation_pass_through_the_request(monkeypatch, logs, client_class, members, device):
    fake_winrt.install_bindings(monkeypatch, fake_winrt.parameters_class(**members))
    with pytest.raises(BaseException) as raised:
        fennal._set_high_throughput(connected_client(client_class, device))
    assert not isinstance(raised.value, Exception)
    assert logs.formats() == []

