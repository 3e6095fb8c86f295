"""Zentor's loops and link: commands from three loops, cancellation, the link's end,
connect failures and argument checks, over both BLE paths where both apply."""

from __future__ import annotations

import asyncio
import os
import queue
import threading

import pytest
from sim.fake_bleak import DATA_HANDLE, FakeBleakBackend
from waiting import LoopThread, wait_until
from zentor_rig import PATHS, Rig

from sensor import zentor
from sensor.zentor import RawDataConfig


@pytest.fixture(autouse=True)
def quiet_recordings(monkeypatch, tmp_path):
    from sensor.ketril import Ketril
    monkeypatch.setattr(Ketril, "get_log_dir", classmethod(lambda cls: str(tmp_path)))


@pytest.fixture(params=PATHS)
def rig(request):
    made = Rig(request.param, "eeg8_universal_tav")
    yield made
    made.close()


@pytest.fixture
def platform_rig():
    made = Rig("platform", "emg8_new_concat_tav")
    yield made
    made.close()


def test_commands_from_three_loops_never_cross_complete(rig):
    device = rig.connected()
    third = LoopThread("third")
    config = rig.config
    expected = {"get_device_name": config.device_name, "get_firmware_revision": config.fw,
                "get_battery_level": config.battery, "get_feature_map": config.feature_map()}

    async def burst(names):
        return await asyncio.gather(*(getattr(device, name)() for name in names))

    rounds = 8
    plans = [list(expected) * rounds, list(reversed(expected)) * rounds, list(expected)[1:] * rounds]
    futures = [asyncio.run_coroutine_threadsafe(burst(plan), loop.loop)
               for plan, loop in zip(plans, (rig.commands, rig.shared, third))]
    try:
        for plan, future in zip(plans, futures):
            assert future.result(20.0) == [expected[name] for name in plan]
    finally:
        third.close()
    assert device.stats["stale"] == 0 and device.stats["duplicate"] == 0 and not device.stats["pending"]


@pytest.mark.parametrize("caller", ["shared", "other"])
def test_a_cancelled_command_leaves_nothing_pending(rig, caller):
    device = rig.connected()
    held = rig.hub_futures()
    loop = rig.shared if caller == "shared" else rig.commands
    rig.fault("delay", "GET_BATTERY", value=0.3)
    sent = len(rig.core.events_of("command"))
    task = loop.call(lambda: asyncio.ensure_future(device.get_battery_level()))
    wait_until(lambda: len(rig.core.events_of("command")) > sent)
    loop.call(task.cancel)
    wait_until(task.done)
    assert task.cancelled()
    wait_until(lambda: not device.stats["pending"])
    assert rig.hub_futures() == held
    # The late answer must not complete the next command.
    assert rig.run(device.get_feature_map()) == rig.config.feature_map()
    wait_until(lambda: device.stats["stale"] == 1)
    assert rig.run(device.get_device_name()) == rig.config.device_name
    assert device.stats["stale"] == 1
    assert device.last_command_failure_time is None


def test_a_slow_command_from_another_loop_is_waited_for_behind_another(platform_rig):
    device = platform_rig.connected()
    platform_rig.fault("delay", "GET_BATTERY", value=0.6, count=2)

    async def two_in_a_row():
        return await asyncio.gather(device.get_battery_level(), device.get_battery_level())

    assert platform_rig.run(two_in_a_row()) == [platform_rig.config.battery] * 2


def entered_event(monkeypatch, method: str) -> threading.Event:
    """Set when the fake backend's `method` begins: the work is on the shared loop by then."""
    entered = threading.Event()
    original = getattr(FakeBleakBackend, method)

    async def entering(self, *args, **kwargs):
        entered.set()
        return await original(self, *args, **kwargs)

    monkeypatch.setattr(FakeBleakBackend, method, entering)
    return entered


def end_shared_loop(rig, how: str) -> None:
    loop = rig.shared.loop
    loop.call_soon_threadsafe(loop.stop)
    rig.shared.thread.join(5.0)
    assert not rig.shared.thread.is_alive()
    if how == "closed":
        loop.close()


def restart_shared_loop(rig) -> None:
    """So that the rig can close: a stopped loop runs again (and its cancelled work ends), a closed one is replaced."""
    if rig.shared.loop.is_closed():
        zentor.close_all_recordings()  # nothing can disconnect a device whose loop is closed
        rig.shared = LoopThread("zentor_event")
    else:
        rig.shared.thread = threading.Thread(target=rig.shared.loop.run_forever, name="zentor_event", daemon=True)
        rig.shared.thread.start()


def connected_without_battery_answers(rig):
    rig.fault("drop", "GET_BATTERY")
    return rig.connected()


# Each step: the device it needs, the fake backend's method it stays in, and the call.
LOOP_STEPS = {
    "command": (connected_without_battery_answers, "write_gatt_char", lambda device: device.get_battery_level()),
    "connect": (lambda rig: rig.zentor(hang="connect"), "connect",
                lambda device: device.connect(lambda client: None, queue.Queue(10))),
    "disconnect": (lambda rig: rig.connected(hang="disconnect"), "disconnect", lambda device: device.disconnect()),
}


def ending_at_the_hand_over(monkeypatch, rig, how: str) -> None:
    """The shared loop ends right after the caller found it running, before the work is handed over."""
    original = asyncio.run_coroutine_threadsafe

    def hand_over(coroutine, loop):
        if loop is rig.shared.loop:
            end_shared_loop(rig, how)
        return original(coroutine, loop)

    monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", hand_over)


@pytest.mark.parametrize("how", ["stopped", "closed"])
@pytest.mark.parametrize("when, text", [("after the hand-over", "has stopped"), ("at the hand-over", "has stopped"),
                                        ("before the call", "is not running")])
@pytest.mark.parametrize("step", list(LOOP_STEPS))
def test_a_shared_loop_that_ends_fails_the_caller_on_another_loop(platform_rig, monkeypatch, step, when, text, how):
    for bound in ("COMMAND_TIMEOUT", "CONNECT_TIMEOUT", "DISCONNECT_TIMEOUT"):  # far beyond the wait below
        monkeypatch.setattr(zentor, bound, 60.0)
    make_device, method, call = LOOP_STEPS[step]
    device = make_device(platform_rig)
    entered = entered_event(monkeypatch, method)
    hand_over = asyncio.run_coroutine_threadsafe
    try:
        if when == "before the call":
            end_shared_loop(platform_rig, how)
        if when == "at the hand-over":
            ending_at_the_hand_over(monkeypatch, platform_rig, how)
        caller = hand_over(call(device), platform_rig.commands.loop)
        if when == "after the hand-over":
            assert entered.wait(5.0)
            end_shared_loop(platform_rig, how)
        with pytest.raises(zentor.ZentorLinkError, match=f"^the device's event loop {text}$"):
            caller.result(20.0)  # far below the step's own bound
        assert not device.stats["pending"]
    finally:
        monkeypatch.setattr(asyncio, "run_coroutine_threadsafe", hand_over)
        restart_shared_loop(platform_rig)
        if device.client is not None:  # the rig's disconnect at the end has no hang to wait out
            device.client._backend.hang = None


LINK_ENDS = {
    "peer terminates": lambda rig: rig.on_sensor(lambda: rig.core.link_loss(0x13)),
    "supervision timeout": lambda rig: rig.on_sensor(lambda: rig.core.link_loss(0x08)),
    "dongle unplugged": lambda rig: rig.host.hub.call(rig.host.hub.dongle_unplug),
}


@pytest.mark.parametrize("end", list(LINK_ENDS))
def test_an_unsolicited_end_calls_on_disconnect_once(rig, end):
    if end == "dongle unplugged" and rig.host is None:
        pytest.skip("the platform path has no dongle")
    calls = []
    ended = threading.Event()

    def on_disconnect(client):
        calls.append(client)
        ended.set()

    device = rig.connected(on_disconnect=on_disconnect)
    assert device.client.is_connected
    LINK_ENDS[end](rig)
    assert ended.wait(5.0)
    assert calls == [device.client] and not device.client.is_connected
    with pytest.raises(zentor.ZentorLinkError, match="^not connected$"):
        rig.run(device.get_battery_level())
    assert device.last_command_failure_time is not None
    rig.shared.run(device.disconnect())  # a user end afterwards calls nothing more
    rig.shared.run(device.disconnect())
    rig.link_ended_on_both_sides()
    assert len(calls) == 1


def test_disconnect_calls_nothing_and_fails_the_pending_command(rig):
    calls = []
    device = rig.connected(on_disconnect=calls.append)
    rig.fault("drop", "GET_BATTERY")
    pending = rig.commands.call(lambda: asyncio.ensure_future(device.get_battery_level()))
    wait_until(lambda: device.stats["pending"])
    rig.run(device.disconnect())
    with pytest.raises(zentor.ZentorLinkError, match="^disconnected$"):
        rig.commands.run(asyncio.wait_for(pending, 5.0))
    rig.on_sensor(lambda: rig.core.link_loss(0x13))  # nothing is left to end
    rig.link_ended_on_both_sides()
    assert calls == [] and not device.client.is_connected


def writes_cancelled_at_the_end(monkeypatch) -> threading.Event:
    """Command writes get no write response, and the link's end cancels the stack's wait for it, as
    bumble's GATT client does. The event is set once a write waits."""
    original_end = FakeBleakBackend._end_link
    writing = threading.Event()

    async def write_without_response(self, characteristic, data, response):
        self.unanswered = asyncio.get_running_loop().create_future()
        writing.set()
        await self.unanswered

    def end_link(self, port, reason, unsolicited):
        unanswered = getattr(self, "unanswered", None)
        if unanswered is not None:
            unanswered.cancel()
        original_end(self, port, reason, unsolicited)

    monkeypatch.setattr(FakeBleakBackend, "write_gatt_char", write_without_response)
    monkeypatch.setattr(FakeBleakBackend, "_end_link", end_link)
    return writing


ENDS_UNDER_A_WRITE = {
    "disconnect": (lambda rig, device: rig.shared.run(device.disconnect()), "disconnected"),
    "link loss": (lambda rig, device: rig.on_sensor(lambda: rig.core.link_loss(0x13)), "link lost"),
}


@pytest.mark.parametrize("end", list(ENDS_UNDER_A_WRITE))
def test_a_write_that_the_link_end_cancels_fails_with_the_end(platform_rig, monkeypatch, end):
    end_it, reason = ENDS_UNDER_A_WRITE[end]
    device = platform_rig.connected()
    writing = writes_cancelled_at_the_end(monkeypatch)
    pending = platform_rig.commands.call(lambda: asyncio.ensure_future(device.get_battery_level()))
    assert writing.wait(5.0)
    end_it(platform_rig, device)
    with pytest.raises(zentor.ZentorLinkError, match=f"^{reason}$"):
        platform_rig.commands.run(asyncio.wait_for(pending, 5.0))
    assert not device.stats["pending"] and device.last_command_failure_time is not None


def reporting_an_end_after(monkeypatch, method: str) -> None:
    """The fake backend's `method` returns only after the stack reported the link's end from its own
    thread, as a stack does whose end arrives while the step completes."""
    original = getattr(FakeBleakBackend, method)

    async def then_end(self, *args, **kwargs):
        result = await original(self, *args, **kwargs)
        if method != "start_notify" or args[0].handle == DATA_HANDLE:  # the last step of connect
            report = threading.Thread(target=self._disconnected_callback, name="FakeBleakCallback", daemon=True)
            report.start()
            report.join(5.0)
        return result

    monkeypatch.setattr(FakeBleakBackend, method, then_end)


# How the link fails inside connect: the fake's knobs, a patch, the error.
CONNECT_FAILURES = {
    "no data characteristic": ({"no_data_characteristic": True}, None, "^characteristic .* not found$"),
    "end as connect returns": ({}, "connect", "^link lost$"),
    "end at the last step": ({}, "start_notify", "^link lost$"),
}


@pytest.mark.parametrize("failure", list(CONNECT_FAILURES))
def test_a_link_lost_inside_connect_calls_nothing(platform_rig, monkeypatch, failure):
    knobs, ending_step, error = CONNECT_FAILURES[failure]
    if ending_step:
        reporting_an_end_after(monkeypatch, ending_step)
    calls = []
    device = platform_rig.zentor(**knobs)
    with pytest.raises(zentor.ZentorLinkError, match=error):
        platform_rig.shared.run(device.connect(calls.append, queue.Queue(10)))
    assert not device.client.is_connected and platform_rig.core.port is None
    if failure == "no data characteristic":  # found before the recording opens
        assert device.stats["recording_path"] is None
    assert zentor.close_all_recordings() == 0  # nothing is left open
    assert calls == []


def test_a_hanging_connect_is_bounded(platform_rig, monkeypatch):
    monkeypatch.setattr(zentor, "CONNECT_TIMEOUT", 0.3)
    device = platform_rig.zentor(hang="connect")
    # The run's own bound (WAIT) is below the default 15 s: a connect left to the default would outlast it.
    with pytest.raises(zentor.ZentorTimeoutError, match=r"^connect timed out after 0\.3 s$"):
        platform_rig.shared.run(device.connect(lambda c: None, queue.Queue(10)))


def test_a_hanging_disconnect_is_bounded_and_still_closes_the_recording(platform_rig, monkeypatch):
    monkeypatch.setattr(zentor, "DISCONNECT_TIMEOUT", 0.3)
    calls = []
    device = platform_rig.connected(hang="disconnect", on_disconnect=calls.append)
    path = device.stats["recording_path"]
    with pytest.raises(zentor.ZentorLinkError, match=r"^disconnect timed out after 0\.3 s$"):
        platform_rig.shared.run(device.disconnect())
    assert zentor.close_all_recordings() == 0  # already closed
    assert os.path.getsize(path) > 0 and calls == []
    platform_rig.shared.run(device.disconnect())  # once is enough


def test_the_limits_that_tests_lower_keep_their_defaults():
    assert (zentor.COMMAND_TIMEOUT, zentor.CONNECT_TIMEOUT, zentor.DISCONNECT_TIMEOUT) == (3.0, 15.0, 3.0)


def test_a_bad_hello_refuses_the_connection(platform_rig, monkeypatch):
    monkeypatch.setattr(platform_rig.core, "hello", lambda: b"\x5a\x50\x02\x00" + bytes(6))
    device = platform_rig.zentor()
    with pytest.raises(zentor.ZentorProtocolError, match="version 2"):
        platform_rig.shared.run(device.connect(lambda c: None, queue.Queue(10)))
    assert platform_rig.core.port is None


def test_a_failed_write_is_a_link_error(platform_rig):
    device = platform_rig.connected(fail_writes=True)
    held = platform_rig.hub_futures()
    with pytest.raises(zentor.ZentorLinkError, match="^GET_BATTERY write failed: write failed$"):
        platform_rig.run(device.get_battery_level())
    assert device.last_command_failure_time is not None and not device.stats["pending"]
    assert platform_rig.hub_futures() == held


def test_callbacks_from_a_foreign_thread(platform_rig):
    calls = []
    ended = threading.Event()
    device = platform_rig.connected(foreign_thread=True, on_disconnect=lambda c: (calls.append(c), ended.set()))
    assert platform_rig.run(device.get_battery_level()) == platform_rig.config.battery
    platform_rig.on_sensor(lambda: platform_rig.core.link_loss(0x13))
    assert ended.wait(5.0) and len(calls) == 1


def test_commands_before_connect_are_not_connected(platform_rig):
    device = platform_rig.zentor()
    assert device.client is None and device.mac is None and device._is_universal_stream is False
    with pytest.raises(zentor.ZentorLinkError, match="^not connected$"):
        platform_rig.run(device.get_device_name())
    assert device.last_command_failure_time is not None


@pytest.mark.parametrize("call, args, error, text", [
    ("set_subscription", (-1,), ValueError, "flags must be in 0..4294967295, got -1"),
    ("set_subscription", (2 ** 32,), ValueError, "flags must be in 0..4294967295, got 4294967296"),
    ("set_subscription", ("8",), TypeError, "Argument 'flags' has incorrect type (expected int, got str)"),
    ("set_function_switch", (4,), ValueError, "value must be in 0..3, got 4"),
    ("set_firmware_filter_switch", (16,), ValueError, "value must be in 0..15, got 16"),
    ("set_kordil_mode", (256,), ValueError, "mode must be in 0..255, got 256"),
    ("set_kordil_mode", (-0.5 - 1,), ValueError, "mode must be in 0..255, got -1"),
    ("set_kordil_mode", ("1",), TypeError, "Argument 'mode' has incorrect type (expected int, got str)"),
    ("set_emg_raw_data_config", (RawDataConfig(fs=70000),), ValueError, "fs must be in 0..65535, got 70000"),
    ("set_ppg_raw_data_config", (RawDataConfig(channel_mask=-1),), ValueError,
     "channel_mask must be in 0..18446744073709551615, got -1"),
    ("set_imu_raw_data_config", (RawDataConfig(),), AttributeError,
     "'sensor.zentor.RawDataConfig' object has no attribute 'channel_count'"),
])
def test_bad_arguments_raise_before_anything_is_sent(platform_rig, call, args, error, text):
    device = platform_rig.connected()
    sent = len(platform_rig.core.events_of("command"))
    with pytest.raises(error) as raised:
        getattr(device, call)(*args)
    assert str(raised.value) == text
    assert len(platform_rig.core.events_of("command")) == sent


def test_a_record_without_a_field_says_which():
    config = RawDataConfig()
    del config.fs
    with pytest.raises(AttributeError) as raised:
        repr(config)
    assert str(raised.value) == "'sensor.zentor.RawDataConfig' object has no attribute 'fs'"


def test_mode_is_truncated_toward_zero(platform_rig):
    device = platform_rig.connected()
    assert platform_rig.run(device.set_kordil_mode(2.9)) is True
    assert platform_rig.core.mode == 2


def test_construction_checks_the_uuids():
    with pytest.raises(TypeError, match="cmd_uuid"):
        zentor.Zentor(None, b"f000ffe1", "x", False, None, None, "TAV")
    with pytest.raises(TypeError, match="client_kwargs"):
        zentor.Zentor(None, "a", "b", False, None, None, "TAV", [])


@pytest.mark.parametrize("payload", [None, b"", b"\x83\x00", "text"])
def test_a_response_from_the_decoder_never_raises(platform_rig, payload):
    device = platform_rig.connected()
    assert platform_rig.run(device.async_on_cmd_response(payload)) is None


def test_a_response_from_the_decoder_after_the_own_scan_is_a_duplicate(rig):
    device = rig.connected()
    assert rig.run(device.get_battery_level()) == rig.config.battery
    payload = bytes((0x83, 0, 0, rig.config.battery))  # the first request has seq 0
    assert rig.run(device.async_on_cmd_response(payload)) is None
    assert device.stats["duplicate"] == 1
