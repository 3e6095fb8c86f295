"""The profile without a worker: its identity from each kind of description, its properties and callback
properties, the intake of each kind of device message with the state, power and record rules, the hand-off of
callbacks to the profile's own threads with their bound, and what a profile without a proxy answers."""

from __future__ import annotations

import asyncio
import gc
import textwrap
import threading

import pytest
from fresh_interpreter import run_python
from profile_rig import FORMS, Recorder, call, lumet, overflow_the_backlog
from proxy_rig import WAIT, log  # noqa: F401 (fixture)
from waiting import wait_until

from sensor import ombrel
from sensor.ombrel import BLEChipType, BLEDevice, DeviceInfo, DeviceStateEx, Ombrel

MAC = "0A:1B:2C:3D:4E:5F"
SERVICE = ombrel.SERVICE_GUID


class Named:
    """A device object of any shape with the given attributes."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


SCAN_RECORD = {"address": "addr-1", "name": "EEG8", "mac": MAC, "rssi": -40, "service_uuids": [SERVICE],
               "service_data": {SERVICE: "0a1b", "other": b"\x01"}}


@pytest.mark.parametrize("kwargs, identity", [
    (dict(serialized=SCAN_RECORD, mac="ignored"), ("addr-1", "EEG8", MAC, -40, {SERVICE: b"\x0a\x1b", "other": b"\x01"})),
    (dict(mac=MAC), (MAC, "", MAC, 0, {})),
    (dict(device=BLEDevice("S", MAC, -7)), (MAC, "S", MAC, -7, {})),
    (dict(device=Named(Name="S"), mac=MAC), (MAC, "S", MAC, 0, {})),
    (dict(device=Named(Name="S", Address=MAC, RSSI=3, address="platform"), adv=Named(service_data={"u": b"\x02"})),
     ("platform", "S", MAC, 3, {"u": b"\x02"})),
    (dict(device=Named(name="lib", address="platform"), adv=Named(rssi=-60, service_data={"u": b"\x03"}), mac=MAC),
     ("platform", "lib", MAC, -60, {"u": b"\x03"})),
    (dict(device=Named(name="lib"), mac=MAC), (MAC, "lib", MAC, 0, {})),
], ids=["scan record", "mac alone", "device record", "device shape", "device shape with address", "library object",
        "library object without address"])
def test_identity_from_each_kind_of_description(kwargs, identity):
    profile = Ombrel(**kwargs)
    assert (profile._device_address, profile._device_name, profile._device_mac, profile._device_rssi,
            profile._service_data) == identity
    device = profile.BLEDevice
    assert (device.Name, device.Address, device.RSSI) == identity[1:4]
    assert profile.BLEDevice is device
    assert profile.deviceState is DeviceStateEx.Disconnected
    assert (profile.hasInited, profile.isDataTransfering, profile._power, profile._data_callback_epoch) == (
        False, False, -1, 0)
    assert profile.getBLEChipType() is BLEChipType.Unknown and profile.getDeviceInfo() is None


@pytest.mark.parametrize("kwargs, error", [
    (dict(), TypeError),  # no MAC at all
    (dict(serialized={k: v for k, v in SCAN_RECORD.items() if k != "rssi"}), KeyError),
    (dict(serialized={**SCAN_RECORD, "service_data": None}), AttributeError),
    (dict(serialized={**SCAN_RECORD, "service_data": {SERVICE: "zz"}}), ValueError),
    (dict(serialized={**SCAN_RECORD, "rssi": None}), TypeError),
    (dict(device=Named(name="lib")), TypeError),  # a library object without its MAC
    (dict(mac=b"0A:1B"), TypeError),
    # A profile is named by its MAC: without one no command or message could name its sensor.
    (dict(mac=""), ValueError),
    (dict(device=BLEDevice("S", "", 0)), ValueError),
    (dict(serialized={**SCAN_RECORD, "mac": ""}), ValueError),
], ids=["nothing", "missing rssi", "service data None", "bad hex", "rssi None", "library object alone", "bytes mac",
        "empty mac", "device without address", "scan record without mac"])
def test_a_bad_identity_is_refused(kwargs, error):
    with pytest.raises(error):
        Ombrel(**kwargs)


def test_module_constants_and_reexports():
    assert ombrel.SERVICE_GUID == "0000ffd0-0000-1000-8000-00805f9b34fb"
    assert ombrel.RFSTAR_SERVICE_GUID == "00001812-0000-1000-8000-00805f9b34fb"
    assert ombrel._STATE_NAME_MAP == {s.name: s for s in DeviceStateEx if s is not DeviceStateEx.Invalid}
    from sensor import brisel
    assert (ombrel.DeviceStateEx, ombrel.BLEDevice, ombrel.BLEChipType, ombrel.DeviceInfo) == (
        brisel.DeviceStateEx, brisel.BLEDevice, brisel.BLEChipType, brisel.DeviceInfo)


def markers(calls) -> list:
    return [int(record.sampleRate) for (record,) in calls]


def states(*names):
    return [{"type": "state_changed", "device_mac": MAC, "state": n} for n in names]


@pytest.fixture
def profile():
    made = Ombrel(device=BLEDevice("S", MAC, 0))
    yield made
    made._destroy()


@pytest.mark.parametrize("messages, state, reported", [
    (states("Connected", "Ready"), DeviceStateEx.Ready, ["Connected", "Ready"]),
    (states("Ready", "Ready"), DeviceStateEx.Ready, ["Ready"]),
    (states("Ready", "Invalid", "Bogus") + [{"type": "state_changed"}], DeviceStateEx.Ready, ["Ready"]),
    (states("Disconnected"), DeviceStateEx.Disconnected, []),
    ([{"type": "chip_type", "chip_type": 1}, {"type": "unknown"}, {}], DeviceStateEx.Disconnected, []),
], ids=["connect", "repeated", "invalid and unknown", "same as held", "not a state"])
def test_state_messages(profile, messages, state, reported):
    recorder = Recorder()
    profile.onStateChanged = recorder
    for message in messages:
        profile._on_subprocess_message(message)
    assert profile.deviceState is state
    assert [s.name for (s,) in recorder.calls] == reported
    assert recorder.threads <= {threading.current_thread().name}  # on the thread that changed it


def test_entering_disconnected_clears_the_switches_but_a_repeat_keeps_them(profile):
    profile._is_data_transfering = True  # as the controller does for a replay
    profile._on_subprocess_message(states("Disconnected")[0])
    assert profile.isDataTransfering  # already Disconnected: a replay goes on
    for message in states("Ready", "Disconnected"):
        profile._on_subprocess_message(message)
    assert not profile.isDataTransfering and not profile.hasInited


def test_a_failing_state_callback_keeps_the_state_and_raises_to_the_caller(profile, log):
    def failing(_, state):
        raise ValueError("boom")

    profile.onStateChanged = failing
    with pytest.raises(RuntimeError, match="^Set device state S fail: boom$"):
        profile._on_subprocess_message(states("Connected")[0])
    assert profile.deviceState is DeviceStateEx.Connected
    log.wait_for("Error occurred while processing state change: boom")
    profile.onStateChanged = None
    profile._on_subprocess_message(states("Ready")[0])  # the next message is still taken
    assert profile.deviceState is DeviceStateEx.Ready


@pytest.mark.parametrize("levels, kept", [
    ([80, 90], [80, 80]),
    ([90], [90]),
    ([80, None], [80, -1]),
    ([80, 70, 75], [80, 70, 70]),
], ids=["higher kept out", "first", "missing level", "lower replaces"])
def test_power_rule(profile, levels, kept):
    recorder = Recorder()
    profile.onPowerChanged = recorder
    for level in levels:
        message = {"type": "power_changed", "device_mac": MAC}
        if level is not None:
            message["power"] = level
        profile._on_subprocess_message(message)
    # Four pool threads report, so only the levels reported are fixed, not their order.
    assert sorted(level for (level,) in recorder.wait_for(len(kept))) == sorted(kept)
    assert profile.getBatteryLevel() == kept[-1]
    assert all(name.startswith(f"Ombrel-{MAC}-cb-") for name in recorder.threads)


def test_a_new_connection_forgets_the_old_battery_level(profile):
    profile._on_subprocess_message({"type": "power_changed", "power": 20})
    profile._set_device_state(DeviceStateEx.Connecting)  # a later connect, after a recharge
    profile._on_subprocess_message({"type": "power_changed", "power": 95})
    assert profile.getBatteryLevel() == 95


@pytest.mark.parametrize("value, chip", [(1, BLEChipType.RFSTAR), (0, BLEChipType.TAV), (None, BLEChipType.Unknown),
                                         ("absent", BLEChipType.Unknown)])
def test_chip_type_messages(profile, value, chip):
    profile._on_subprocess_message({"type": "chip_type", "chip_type": 1})
    message = {"type": "chip_type"} if value == "absent" else {"type": "chip_type", "chip_type": value}
    profile._on_subprocess_message(message)
    assert profile.getBLEChipType() is chip


def test_a_bad_chip_type_or_message_raises_and_keeps_what_was_there(profile):
    profile._on_subprocess_message({"type": "chip_type", "chip_type": 1})
    with pytest.raises(ValueError):
        profile._on_subprocess_message({"type": "chip_type", "chip_type": 7})
    assert profile.getBLEChipType() is BLEChipType.RFSTAR
    with pytest.raises(TypeError, match="msg"):
        profile._on_subprocess_message(["state_changed"])


def test_error_messages_reach_the_error_callback_and_failures_are_logged(profile, log):
    recorder = Recorder()
    profile.onErrorCallback = recorder
    profile._on_subprocess_message({"type": "error", "message": "link lost"})
    profile._on_subprocess_message({"type": "error"})
    # Error callbacks share a pool of four threads: two of them may run in either order.
    assert sorted(recorder.wait_for(2)) == [("",), ("link lost",)]
    log.wait_for(f"onErrorCallback triggered: {MAC} message=link lost")

    def failing(_, __):
        raise ValueError("bad callback")

    profile.onPowerChanged = failing
    profile.onErrorCallback = failing
    profile._on_subprocess_message({"type": "power_changed", "power": 50})
    profile._on_subprocess_message({"type": "error", "message": "x"})
    log.wait_for("[Ombrel] : bad callback")  # the power callback's failure, which has no text of its own
    log.wait_for("Error occurred while processing error message: bad callback")


def test_records_reach_the_data_callback_only_while_streaming_and_in_their_own_generation(profile):
    seen = Recorder()
    release = threading.Event()

    def slow(p, record):
        release.wait(5)
        seen(p, record)

    profile.onDataCallback = slow
    record = {"type": "drovik", "device_mac": MAC}
    profile._on_subprocess_message({**record, "data": lumet(-1)})  # dropped: not streaming
    profile._is_data_transfering = True
    for n in range(3):
        profile._on_subprocess_message({**record, "data": lumet(n)})
    assert profile.onDataCallback is slow
    release.set()
    assert markers(seen.wait_for(3)) == [0, 1, 2]  # in arrival order
    assert seen.threads == {f"Ombrel-{MAC}-data"}


# (message, what the warning says was wrong with it)
MALFORMED = [
    ({"type": "drovik"}, "its data is not a Lumet record (got NoneType)"),
    *[({"type": "drovik", "data": data}, f"its data is not a Lumet record (got {type(data).__name__})")
      for data in (None, "text", b"bytes", 7, {"channelSamples": []})],
    *[({"type": "power_changed", "power": power}, f"its power is {power!r}, not a battery level (0 to 100)")
      for power in (-5, -1, 101, 2**70, True, 50.0, "full", None)],
    ({"type": "error", "message": 5}, "its message is 5, not text"),
    ({"type": "error", "message": b"lost"}, "its message is b'lost', not text"),
    *[({"type": "state_changed", "state": state}, f"its state is {state!r}, not one a sensor reports")
      for state in ("Invalid", "Bogus", 3, None)],
    ({"type": "state_changed"}, "its state is None, not one a sensor reports"),
]


@pytest.mark.parametrize("message, why", MALFORMED, ids=[repr(m) for m, _ in MALFORMED])
def test_a_message_with_a_value_the_profile_cannot_take_is_dropped_with_a_warning(profile, log, message, why):
    profile._on_subprocess_message(states("Ready")[0])
    profile._on_subprocess_message({"type": "power_changed", "power": 60})
    data, power, errors = Recorder(), Recorder(), Recorder()
    profile.onDataCallback, profile.onPowerChanged, profile.onErrorCallback = data, power, errors
    profile._is_data_transfering = True
    profile._on_subprocess_message(message)
    log.wait_for(f'Dropped a "{message["type"]}" message for {MAC}: {why}')
    # Nothing of it was taken: the next good message of each kind is the first its callback sees.
    profile._on_subprocess_message({"type": "drovik", "data": lumet(1)})
    profile._on_subprocess_message({"type": "error", "message": "after"})
    assert markers(data.wait_for(1)) == [1] and errors.wait_for(1) == [("after",)]
    assert power.calls == [] and profile.getBatteryLevel() == 60 and profile.deviceState is DeviceStateEx.Ready
    assert profile._dropped_data_callbacks == (message["type"] == "drovik")


def test_a_record_tagged_with_another_stream_never_reaches_the_data_callback_and_counts_as_dropped(profile):
    # A live stream's records carry the epoch that its start armed; a stopped stream's last records, still on
    # their way when the next start armed, carry the old one. A replay's carry none.
    seen = Recorder()
    profile.onDataCallback = seen
    profile._is_data_transfering = True
    current = profile._data_callback_epoch
    # Marked 1 for this stream, 2 for the replay, 3 for the last; 0 for those of no stream of the profile's.
    for tag, marker in [(current + 1, 0), (current, 1), (None, 2), (-1, 0), (2**70, 0), (str(current), 0)]:
        message = {"type": "drovik", "device_mac": MAC, "data": lumet(marker)}
        if tag is not None:
            message["stream"] = tag
        profile._on_subprocess_message(message)
    profile._on_subprocess_message({"type": "drovik", "device_mac": MAC, "data": lumet(3)})
    assert markers(seen.wait_for(3)) == [1, 2, 3]
    assert profile._dropped_data_callbacks == 4


def test_the_release_drops_queued_records_and_refuses_later_callbacks(profile, log):
    gate = threading.Event()
    seen = Recorder()

    def held(p, record):
        gate.wait(5)
        seen(p, record)

    profile.onDataCallback = held
    profile.onPowerChanged = Recorder()
    profile._is_data_transfering = True
    for n in range(3):
        profile._on_subprocess_message({"type": "drovik", "data": lumet(n)})
    epoch = profile._data_callback_epoch
    profile._destroy()  # not connected: sends nothing
    assert profile._data_callback_epoch == epoch + 1
    gate.set()
    profile._on_subprocess_message({"type": "power_changed", "power": 40})
    log.wait_for(f"onPowerChanged triggered: {MAC} power=40")
    log.wait_for("Error occurred while submitting callback: ")
    # The record in hand when the release came may have run; those queued behind it drop.
    assert len(seen.calls) <= 1
    profile._destroy()  # again: nothing more to do


# What ends a stream while its data callback holds its first record, two more wait behind it and two are still on
# their way: (the end, the records delivered, how many count as dropped).
STREAM_ENDS = {
    "a lost link": (lambda p: p._on_subprocess_message(states("Disconnected")[0]), [0, 1, 2], 2),
    "the release": (lambda p: p._destroy(), [0], 4),
}


@pytest.mark.parametrize("end, delivered, dropped", STREAM_ENDS.values(), ids=STREAM_ENDS.keys())
def test_every_record_of_a_stream_that_ends_is_delivered_or_counted_as_dropped(profile, end, delivered, dropped):
    inside, gate, seen = threading.Event(), threading.Event(), Recorder()

    def held(p, record):
        inside.set()
        gate.wait(WAIT)
        seen(p, record)

    profile._on_subprocess_message(states("Ready")[0])
    profile.onDataCallback = held
    profile._is_data_transfering = True
    stream = {"type": "drovik", "stream": profile._data_callback_epoch}
    profile._on_subprocess_message({**stream, "data": lumet(0)})
    assert inside.wait(WAIT)
    for n in (1, 2):
        profile._on_subprocess_message({**stream, "data": lumet(n)})
    end(profile)
    for n in (3, 4):
        profile._on_subprocess_message({**stream, "data": lumet(n)})
    gate.set()
    wait_until(lambda: len(seen.calls) + profile._dropped_data_callbacks == 5)
    assert markers(seen.calls) == delivered and profile._dropped_data_callbacks == dropped


def test_a_record_without_a_data_callback_to_take_it_counts_as_dropped(profile):
    profile._is_data_transfering = True
    profile._on_subprocess_message({"type": "drovik", "data": lumet(0)})
    assert profile._dropped_data_callbacks == 1


def test_a_slow_data_callback_drops_the_newest_records_and_says_so(profile, log):
    """A live stream's records past the backlog's bound drop at once (a replay's: test_pravenor_recordings)."""
    profile._is_data_transfering = True
    overflow_the_backlog(profile, log, {})


def test_callback_properties_take_a_callable_or_none(profile, log):
    for name in ("onStateChanged", "onErrorCallback", "onDataCallback", "onPowerChanged"):
        setattr(profile, name, print)
        assert getattr(profile, name) is print
        log.wait_for(f"{name} registered")
        before = len(log.lines)
        refused = rf"^Argument '{name}' has incorrect type \(expected callable or None, got int\)$"
        with pytest.raises(TypeError, match=refused):
            setattr(profile, name, 42)  # refused at once, not left to fail on a callback thread
        assert getattr(profile, name) is print and log.lines[before:] == []
        setattr(profile, name, None)
        assert getattr(profile, name) is None


OPERATIONS = [
    ("connect", (), False), ("disconnect", (), True), ("startDataNotification", (), False),
    ("stopDataNotification", (), False), ("init", (16, 0), False), ("setParam", ("K", "V"), "Error: Please connect first"),
    ("getParam", ("K",), "Error: Please connect first"),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("name, args, expected", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_a_profile_without_a_proxy(form, name, args, expected, log):
    profile = Ombrel(mac=MAC)
    recorder = Recorder()
    profile.onStateChanged = recorder
    assert call(profile, form, name, *args) == expected
    if name == "connect":  # Connecting was set; with no reply and no proxy the connect settles, and says why
        assert [s for (s,) in recorder.calls] == [DeviceStateEx.Connecting, DeviceStateEx.Disconnected]
        log.wait_for(f"connect failed for {MAC}: the profile was made without the SDK's worker")
    public = name if form == "blocking" else "async" + name[0].upper() + name[1:]
    log.wait_for(f"{public} called: {MAC}")
    assert profile._send_cmd_sync({"type": "x"}) == {}
    command = {"type": "x"}
    assert asyncio.run(profile._send_cmd_async(command)) == {} and command == {"type": "x"}
    profile._destroy()


@pytest.mark.parametrize("call_it, error", [
    (lambda p: p.init("16", 0), "packageSampleCount"),
    (lambda p: p.asyncInit(16, None), "powerRefreshInterval"),
    (lambda p: p.setParam(1, "ON"), "key"),
    (lambda p: p.setParam(1, 2), "'key'"),  # the first wrong one
    (lambda p: p.init("16", "0"), "'packageSampleCount'"),
    (lambda p: p.asyncSetParam("K", None), "value"),
    (lambda p: p.getParam(type("S", (str,), {})("K")), "key"),
    (lambda p: p._asyncSet_kordil_mode("1"), "mode"),
    (lambda p: p._send_cmd_sync(["type"]), "cmd"),
], ids=["init count", "init interval", "set key", "set both", "init both", "set value", "get key subclass", "mode",
        "cmd"])
def test_bad_arguments_are_refused_before_the_log_line(call_it, error, log):
    profile = Ombrel(mac=MAC)
    before = len(log.lines)
    with pytest.raises(TypeError, match=error):
        call_it(profile)
    assert log.lines[before:] == []


INTERVAL_RANGE = "powerRefreshInterval must be at most 86400000 ms (0 or less: no polling)"


@pytest.mark.parametrize("call_it, text", [
    # A poll once a day at the longest: a longer one would never come, and the worker could not hold 2**70.
    *[(lambda p, ms=ms: p.init(16, ms), f"{INTERVAL_RANGE}, not {ms!r}") for ms in (86_400_001, 1e12, 2**70)],
    (lambda p: p.asyncInit(16, 2**70), f"{INTERVAL_RANGE}, not {2**70}"),
    # A byte to the sensor.
    *[(lambda p, mode=mode: p._asyncSet_kordil_mode(mode), f"mode must be from 0 to 255, not {mode!r}")
      for mode in (-1, 256, 2**70)],
    # One frame of the command lane each: a text past what its pipe holds would hold up every command behind it.
    (lambda p: p.setParam("K", "v" * (32 << 20)), "value must be at most 4096 characters long, not 33554432"),
    (lambda p: p.asyncSetParam("K" * 65, "v" * (32 << 20)), "key must be at most 64 characters long, not 65"),
    (lambda p: p._setParam("K", "\u00e9" * 4097), "value must be at most 4096 characters long, not 4097"),
    (lambda p: p.getParam("K" * (16 << 10)), "key must be at most 64 characters long, not 16384"),
    (lambda p: p.asyncGetParam("K" * 65), "key must be at most 64 characters long, not 65"),
    (lambda p: p._getParam("K" * 65), "key must be at most 64 characters long, not 65"),
], ids=["interval past a day", "interval 1e12", "interval 2**70", "awaitable interval", "mode -1", "mode 256",
        "mode 2**70", "set value 32 MB", "awaitable set key first", "set coroutine value", "get key 16 KB",
        "awaitable get key", "get coroutine key"])
def test_impossible_values_are_refused_before_the_log_line(call_it, text, log):
    profile = Ombrel(mac=MAC)
    before = len(log.lines)
    with pytest.raises(ValueError) as raised:
        call_it(profile)
    assert str(raised.value) == text and log.lines[before:] == []


def test_connect_timeout_follows_the_backend(monkeypatch):
    from sensor import mossun
    for backend, seconds in (("bumble", 25.0), ("ziziv", 10), ("", 10), ("other", 10)):
        monkeypatch.setattr(mossun, "_ble_backend_name", backend)
        assert Ombrel._connect_timeout() == seconds


def test_a_dropped_profile_releases_itself_without_waiting():
    # An earlier test's dropped profile of the same MAC may still be ending its threads.
    earlier = set(threading.enumerate())
    profile = Ombrel(mac=MAC)
    profile.onPowerChanged = Recorder()
    profile._on_subprocess_message({"type": "power_changed", "power": 1})  # its callback threads started
    threads = [t for t in threading.enumerate() if t not in earlier and t.name.startswith(f"Ombrel-{MAC}-cb-")]
    assert len(threads) == 4
    del profile
    gc.collect()
    # The threads end by themselves once the queue they served is closed.
    for thread in threads:
        thread.join(WAIT)
        assert not thread.is_alive()


def test_device_info_shows_only_while_inited():
    profile = Ombrel(mac=MAC)
    profile._device_info = DeviceInfo()  # as an earlier init left it
    assert profile.getDeviceInfo() is None


ON_THE_SDK_LOOP = [
    # The application's loop becomes the SDK loop.
    """
    async def main():
        return profile.connect()
    print(asyncio.run(main()))
    """,
    # The state callback of Connecting runs on the SDK loop.
    """
    seen = []
    profile.onStateChanged = lambda p, state: seen.append(p.getParam("K")) if seen == [] else None
    profile.connect()
    print(seen[0])
    """,
]


@pytest.mark.parametrize("body", ON_THE_SDK_LOOP, ids=["connect inside asyncio.run", "getParam in a state callback"])
def test_a_blocking_call_on_the_sdk_loop_says_why_on_stderr(body):
    # With no logging configured, as a new application has it.
    result = run_python(f"import asyncio\nfrom sensor.ombrel import Ombrel\nprofile = Ombrel(mac={MAC!r})\n"
                        + textwrap.dedent(body))
    assert result.stdout == "None\n"
    assert ("[mossun] sync_call failed: called on the thread that runs the target event loop (await the async form "
            "there)") in result.stderr.splitlines()
