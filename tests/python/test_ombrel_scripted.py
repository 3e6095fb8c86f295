"""The profile against a scripted worker, for what the real one cannot be made to do: replies that come late or
never, records that travel ahead of a start's reply, a caller that gives up, a stop that gives up on records or
takes its whole limit before a disconnect, the finaliser's disconnect, and the exact commands that the log keys send."""

from __future__ import annotations

import asyncio
import gc
import os
import threading
import time

import pytest
from profile_rig import FORMS, InThread, Recorder, call, lumet, profile_of, reply, scripted  # noqa: F401 (fixture)
from proxy_rig import kill, log, make_proxy  # noqa: F401 (fixtures)
from waiting import WAIT, wait_until

from sensor.ketril import Ketril
from sensor.ombrel import BLEChipType, DeviceStateEx

MAC = "0A:1B:2C:3D:4E:5F"
OK = dict(success=True, result=True)


def ready(proxy, router, profile, *, inited=True):
    pending = InThread(profile.connect)
    reply(proxy, router.command("connect"), states=("Connected", "Ready"), chip_type=1, **OK)
    assert pending.result() is True
    if inited:
        pending = InThread(lambda: profile.init(16, 0))
        reply(proxy, router.command("init"), device_info=None, **OK)
        assert pending.result() is True


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("states, fields, result, state", [
    (("Connected", "Ready"), dict(chip_type=1, **OK), True, DeviceStateEx.Ready),
    ((), dict(OK), True, DeviceStateEx.Ready),  # the worker held the connection already
    ((), dict(success=False, result="Device not found in scanned devices"), False, DeviceStateEx.Disconnected),
    (("Disconnected",), dict(success=False, result="Connection failed"), False, DeviceStateEx.Disconnected),
    ((), dict(success=False, result="Connect timeout"), False, DeviceStateEx.Disconnected),
    ((), dict(result=True), False, DeviceStateEx.Disconnected),  # no "success": a failure
], ids=["success", "already held", "refused", "attempt failed", "worker time-out", "no success key"])
def test_a_connect_never_stays_connecting(scripted, form, states, fields, result, state):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    seen = Recorder()
    profile.onStateChanged = seen
    pending = InThread(lambda: call(profile, form, "connect"))
    command = router.command("connect")
    assert {k: command[k] for k in ("device_address", "name", "service_data", "device_mac")} == {
        "device_address": MAC, "name": "SIM", "service_data": {}, "device_mac": MAC}
    reply(proxy, command, states=states, **fields)
    assert pending.result() is result
    assert profile.deviceState is state
    assert seen.calls[0] == (DeviceStateEx.Connecting,) and seen.calls[-1] == (state,)
    assert len(seen.calls) == len(set(seen.calls))  # each change reported once
    if "chip_type" in fields:  # forwarded by the proxy before its caller has the reply
        assert profile.getBLEChipType() is BLEChipType.RFSTAR


def test_a_connect_while_connected_sends_nothing_and_after_terminate_refuses(scripted, monkeypatch):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile, inited=False)
    assert profile.connect() is True and len(router.sent("connect")) == 1
    from sensor import mossun
    monkeypatch.setattr(mossun, "_terminated", True)
    other = profile_of(router, "0A:1B:2C:3D:4E:60")
    assert other.connect() is False and other.deviceState is DeviceStateEx.Disconnected
    assert len(router.sent("connect")) == 1


def test_reply_values_the_profile_cannot_take_never_reach_the_application(scripted, log):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile, inited=False)
    pending = InThread(lambda: profile.init(16, 0))
    reply(proxy, router.command("init"), device_info="EEG8-SIM", **OK)
    assert pending.result() is True and profile.hasInited and profile.getDeviceInfo() is None
    dropped = f'Dropped a "command_result" message for {MAC}: '
    log.wait_for(dropped + "its device_info is not a DeviceInfo (got str)")
    for index, level in enumerate([-5, 101, "87", 87.0, True, None]):
        pending = InThread(lambda: asyncio.run(profile.asyncGetBatteryLevel()))
        reply(proxy, router.command("get_battery", index), success=True, result=level)
        assert pending.result() == -1, level
        log.wait_for(dropped + f"its result is {level!r}, not a battery level (0 to 100)")


@pytest.mark.parametrize("form", FORMS)
def test_the_first_records_of_a_stream_arrive(scripted, form):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    seen = Recorder()
    profile.onDataCallback = seen
    for round_ in range(3):
        pending = InThread(lambda: call(profile, form, "startDataNotification"))
        # The worker starts streaming before it replies; its records travel on the other queue.
        reply(proxy, router.command("start_notification", round_), records=50, **OK)
        assert pending.result() is True and profile.isDataTransfering
        seen.wait_for(50 * (round_ + 1))
        pending = InThread(lambda: call(profile, form, "stopDataNotification"))
        reply(proxy, router.command("stop_notification", round_), **OK)
        assert pending.result() is True and not profile.isDataTransfering
    assert len(seen.calls) == 150


def test_a_stop_waits_for_its_records_as_long_as_they_keep_reaching_the_callback(scripted):
    # The application's callback takes a second a record: the records that the stop's reply overtook reach it
    # over longer than a stop waits for none to come, and all of them before the stop answers.
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    seen = []

    def slow(_profile, record):
        time.sleep(1.0)
        seen.append(record)

    profile.onDataCallback = slow
    pending = InThread(profile.startDataNotification)
    start = router.command("start_notification")
    reply(proxy, start, **OK)
    assert pending.result() is True
    records = [{"type": "drovik", "device_mac": MAC, "data": lumet(n), "stream": start["stream"]} for n in range(4)]
    pending = InThread(profile.stopDataNotification)
    # As the worker answers a stop: the stream's records first, then the reply that counts them.
    proxy.send_command({"type": "script", "cmd_id": router.command("stop_notification")["cmd_id"], "publish": records,
                        "reply": {"device_mac": MAC, "stream": start["stream"], "records": len(records), **OK}})
    assert pending.result() is True
    assert [int(record.sampleRate) for record in seen] == [0, 1, 2, 3]


@pytest.mark.parametrize("operation", ["stopDataNotification", "disconnect"])
def test_a_stop_that_gives_up_on_records_says_so_in_a_line_of_the_call_that_stopped(scripted, log, operation):
    # The stop's reply counts two records that never come: the stop gives up on them once none came for a while.
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    pending = InThread(profile.startDataNotification)
    start = router.command("start_notification")
    reply(proxy, start, **OK)
    assert pending.result() is True
    pending = InThread(getattr(profile, operation))
    proxy.send_command({"type": "script", "cmd_id": router.command("stop_notification")["cmd_id"],
                        "reply": {"device_mac": MAC, "stream": start["stream"], "records": 2, **OK}})
    if operation == "disconnect":
        reply(proxy, router.command("disconnect"), states=("Disconnecting", "Disconnected"), **OK)
    assert pending.result() is True
    told = (f"[Ombrel] {operation}: 2 records of {MAC} were handed on: 0 reached the data callback, 0 were dropped while "
            "streaming and 2 at the stop")
    log.wait_for(told)
    assert [line for line in log.lines if "were handed on" in line] == [told]


def test_a_state_callback_that_waits_for_a_record_routed_just_before_it_gets_it(scripted):
    # A state change, a batch of records and another state change, taken in one go: the state callback runs on the
    # intake's own thread, and the records' callback must not wait for the intake to finish what it took.
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    delivered = threading.Event()
    waited = []

    def on_state(_profile, state):
        if state == DeviceStateEx.Connected:
            time.sleep(0.5)  # the intake is held here while the rest reaches its pipe
        else:
            waited.append((state, delivered.wait(WAIT)))

    profile.onDataCallback = lambda _profile, _record: delivered.set()
    pending = InThread(profile.startDataNotification)
    start = router.command("start_notification")
    reply(proxy, start, **OK)
    assert pending.result() is True
    record = {"type": "drovik", "device_mac": MAC, "data": lumet(0), "stream": start["stream"]}
    proxy.send_command({"type": "script", "publish": [record]})
    assert delivered.wait(WAIT)  # the callback thread now waits for the next record
    delivered.clear()
    profile.onStateChanged = on_state
    proxy.send_command({"type": "script", "publish": [{"type": "state_changed", "device_mac": MAC, "state": "Connected"},
                                                      {"type": "drovik_batch", "records": [record]},
                                                      {"type": "state_changed", "device_mac": MAC, "state": "Ready"}]})
    wait_until(lambda: waited, 2 * WAIT)
    assert waited == [(DeviceStateEx.Ready, True)]


@pytest.mark.parametrize("form", FORMS)
def test_a_start_that_fails_delivers_nothing(scripted, form):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    seen = Recorder()
    profile.onDataCallback = seen
    epoch = profile._data_callback_epoch
    pending = InThread(lambda: call(profile, form, "startDataNotification"))
    reply(proxy, router.command("start_notification"), success=False, result="Not initialized")
    assert pending.result() is False
    assert not profile.isDataTransfering and profile._data_callback_epoch != epoch
    profile._on_subprocess_message({"type": "drovik", "data": lumet(1)})
    assert seen.calls == []


@pytest.mark.parametrize("form", FORMS)
def test_a_lost_reply_gives_none_and_a_clear_log_line(scripted, form, log):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    name = "startDataNotification" if form == "blocking" else "asyncStartDataNotification"
    assert call(profile, form, "startDataNotification") is None
    log.wait_for(f"{name} gave no result within 10 s (timed out, failed or cancelled): {MAC}")
    # The guard is free again, and the stream's switch goes back once the SDK loop has cut the start off.
    assert not profile._is_starting
    wait_until(lambda: not profile.isDataTransfering)
    pending = InThread(lambda: call(profile, form, "startDataNotification"))
    reply(proxy, router.command("start_notification", 1), **OK)
    assert pending.result() is True


def test_a_cancelled_awaitable_call_frees_its_guard(scripted, log):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)

    async def give_up():
        task = asyncio.ensure_future(profile.asyncSetParam("NTF_EEG", "ON"))
        await asyncio.get_running_loop().run_in_executor(None, router.command, "set_param")
        assert profile._is_setting_param
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(give_up())
    log.wait_for(f"asyncSetParam cancelled by its caller: {MAC}")
    assert not profile._is_setting_param
    pending = InThread(lambda: profile.setParam("NTF_EEG", "ON"))
    reply(proxy, router.command("set_param", 1), success=True, result="OK")
    assert pending.result() == "OK"


def test_a_busy_guard_refuses_at_once(scripted, log):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    start = InThread(profile.startDataNotification)
    router.command("start_notification")
    assert profile.stopDataNotification() is False  # shares the guard
    assert asyncio.run(profile.asyncStartDataNotification()) is False
    setting = InThread(lambda: profile.setParam("NTF_EEG", "ON"))
    router.command("set_param")
    assert asyncio.run(profile.asyncSetParam("NTF_EEG", "OFF")) == (
        "Error: Please wait for the previous operation to complete")
    pending = InThread(lambda: profile.getParam("NTF_EEG"))  # not guarded
    reply(proxy, router.command("get_param"), success=True, result="ON")
    assert pending.result() == "ON"
    assert log.count(f"stopDataNotification called: {MAC}") == 1
    reply(proxy, router.command("start_notification"), **OK)
    reply(proxy, router.command("set_param"), success=True, result="OK")
    assert start.result() is True and setting.result() == "OK"


def test_a_disconnect_while_streaming_is_sent_even_when_the_stop_takes_its_whole_limit(scripted):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    pending = InThread(profile.startDataNotification)
    reply(proxy, router.command("start_notification"), **OK)
    assert pending.result() is True
    pending = InThread(profile.disconnect)
    router.command("stop_notification")  # never answered: its 10 s run out
    reply(proxy, router.command("disconnect", timeout=30), states=("Disconnecting", "Disconnected"), **OK)
    assert pending.result(timeout=30) is True
    assert profile.deviceState is DeviceStateEx.Disconnected
    assert not profile.hasInited and not profile.isDataTransfering


def test_the_finaliser_sends_its_disconnect_without_waiting(scripted):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    del router.profiles[MAC]
    del profile
    gc.collect()
    command = router.command("disconnect")
    assert command["device_mac"] == MAC and "cmd_id" not in command  # sent without a waiter


@pytest.mark.parametrize("name", ["../x", "a/../../b", "..", "S"])
def test_log_keys_stay_in_the_log_folder_and_reach_the_worker(scripted, name, monkeypatch):
    proxy, router = scripted
    monkeypatch.setattr(Ketril, "_ombrel_test_restore", Ketril.get_log_path(), raising=False)
    profile = profile_of(router, MAC, name)
    ready(proxy, router, profile)
    folder = Ketril.get_log_dir()
    try:
        pending = InThread(lambda: profile.setParam("DEBUG_LOG_PATH", "True"))
        command = router.command("set_param")
        reply(proxy, command, success=False, result="Error: Not initialized")
        assert pending.result() == "Error: Not initialized"
        log_path = Ketril.get_log_path()
        assert os.path.dirname(log_path) == folder and command["value"] == log_path
        # The worker is told first, outside its parameter table, so both processes log in one folder.
        assert router.command("set_log_path")["path"] == log_path
        assert router.commands.index(router.command("set_log_path")) < router.commands.index(command)

        pending = InThread(lambda: profile.setParam("DEBUG_BLE_DATA_PATH", "True"))
        command = router.command("set_param", 1)
        reply(proxy, command, success=True, result="OK")
        assert pending.result() == "OK"
        data_path = command["value"]
        assert os.path.dirname(data_path) == folder
        assert os.path.basename(data_path).endswith(".csv") and "0A1B2C3D4E5F" in os.path.basename(data_path)
        assert profile.getParam("DEBUG_LOG_PATH") == log_path
    finally:
        Ketril.set_log_path("")


def test_log_path_off_and_false_as_a_path(scripted, tmp_path):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    try:
        for index, (value, expected) in enumerate([("", None), ("False", None), (str(tmp_path / "false"), "path")]):
            pending = InThread(lambda: profile.setParam("DEBUG_LOG_PATH", value))
            command = router.command("set_param", index)
            reply(proxy, command, success=True, result="OK")
            assert pending.result() == "OK" and command["value"] == value
            assert Ketril.get_log_path() == (value if expected else None)
            assert profile.getParam("DEBUG_LOG_PATH") == (value if expected else "")
    finally:
        Ketril.set_log_path("")


@pytest.mark.parametrize("fields, result", [
    (dict(success=True, result="OK"), "OK"),
    (dict(success=True), "OK"),
    (dict(success=True, result="Error: Unknown error"), "Error: Unknown error"),
    (dict(success=False, result="Not connected"), "Not connected"),
    (dict(success=False), "Error: Unknown error"),
], ids=["ok", "no result", "sensor refused", "worker refused", "failure without text"])
def test_app_control_and_mode_replies(scripted, fields, result):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)

    async def both():
        control = asyncio.ensure_future(profile._asyncSet_kordil_app_control(1, 0, ""))
        command = await asyncio.get_running_loop().run_in_executor(None, router.command, "set_kordil_app_control")
        assert (command["open"], command["close"], command["stop"]) == (True, False, False)
        reply(proxy, command, **fields)
        mode = asyncio.ensure_future(profile._asyncSet_kordil_mode(1.7))
        command = await asyncio.get_running_loop().run_in_executor(None, router.command, "set_kordil_mode")
        assert command["mode"] == 1
        reply(proxy, command, **fields)
        return await control, await mode

    assert asyncio.run(both()) == (result, result)


def test_app_control_before_init_sends_nothing(scripted):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile, inited=False)
    assert asyncio.run(profile._asyncSet_kordil_mode(1)) == "Error: Not initialized"
    assert asyncio.run(profile._asyncSet_kordil_app_control(True, False, False)) == "Error: Not initialized"
    assert router.sent("set_kordil_mode") == [] and router.sent("set_kordil_app_control") == []


WORKER_ENDED = "Error: BLE worker process ended"


@pytest.mark.parametrize("operation, kind, answer, warned", [
    (lambda p: p.setParam("NTF_EEG", "ON"), "set_param", WORKER_ENDED, None),
    (lambda p: asyncio.run(p.asyncGetParam("NTF_EEG")), "get_param", WORKER_ENDED, None),
    (lambda p: asyncio.run(p._asyncSet_kordil_mode(1)), "set_kordil_mode", WORKER_ENDED, None),
    (lambda p: asyncio.run(p.asyncGetBatteryLevel()), "get_battery", -1, "asyncGetBatteryLevel"),
    (lambda p: p.startDataNotification(), "start_notification", False, "startDataNotification"),
], ids=["setParam", "asyncGetParam", "mode", "battery", "start"])
def test_a_command_in_flight_when_the_worker_dies_says_that_it_ended(scripted, log, operation, kind, answer, warned):
    """Not "Error: Timeout", nor a silent failure value: a text answer says the worker ended, and the warning of
    any other names the worker's exit."""
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    pending = InThread(lambda: operation(profile))
    router.command(kind)  # the worker holds it and never answers
    kill(proxy)
    death = log.wait_for("BLE worker process ended unexpectedly").removeprefix("[Dorvalt] ")
    assert death == "BLE worker process ended unexpectedly (exit code -9)"
    assert pending.result() == answer
    if warned:
        log.wait_for(f"{warned} failed for {MAC}: {death}")
    assert log.count("Timeout") == 0


def test_the_longest_key_and_value_reach_the_worker_whole(scripted):
    proxy, router = scripted
    profile = profile_of(router, MAC)
    ready(proxy, router, profile)
    key, value = "K" * 64, "\u00e9" * 4096  # counted in characters, whatever their bytes
    pending = InThread(lambda: profile.setParam(key, value))
    command = router.command("set_param")
    assert (command["key"], command["value"]) == (key, value)
    reply(proxy, command, success=True, result="Error: Not supported")
    assert pending.result() == "Error: Not supported"
