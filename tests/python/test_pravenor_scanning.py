"""Scanning through the controller: the first scan starts the worker; answers merge into the registry in their
order, one profile per MAC, a bad record skipped; periodic scanning is one chain that an error, a lost answer or
a stop and start never ends or doubles, and whose failures are told once per cause. A one-shot scan ends with its
own answer only, never a late one of an earlier scan; its wait counts from when the worker is ready; it ends with []
at once when its discovery fails (the reason logged) or the worker dies, and when no answer comes in time. A scan
given up on (interrupted, cancelled, timed out, stopped) ends in the worker, and its dongle serves at once, also
after the worker was held stopped; a stopped periodic scan reports what it found, and a stop on another thread
stops an ask on its way."""

from __future__ import annotations

import asyncio
import json
import logging
import os
import queue
import signal
import socket
import threading
import time

import pytest
from controller_rig import WAIT, Sent, answer_to, controller, controller_log, found, log_folder, one_shot, publish, record, scripted  # noqa: F401 (fixtures)
from fresh_interpreter import run_python
from profile_rig import InThread
from proxy_rig import log, script, wait_stopped  # noqa: F401 (fixture)
from worker_harness import LATE_START_GATE
from waiting import LoopThread, wait_until
from worker_hook import STACKS, SensorRig

from sensor.brisel import BLEDevice
from sim import PRESETS

A, B, C = "0A:1B:2C:3D:4E:01", "0A:1B:2C:3D:4E:02", "0A:1B:2C:3D:4E:03"
# With the `expiring` fixture, a one-shot scan of this period waits 0.5 s for its answer.
EXPIRING = 0
EXPIRING_WAIT = 0.5


@pytest.fixture
def expiring(monkeypatch):
    """A scan waits EXPIRING_WAIT beyond its discovery, in place of the SDK's command limit."""
    from sensor import mossun
    monkeypatch.setattr(mossun, "_TIMEOUT", EXPIRING_WAIT)


MERGES = [
    pytest.param([record(A), record(B, rssi=-20), record(None)], [A, B], id="new, known and without a MAC"),
    pytest.param([record(A), record(A)], [A, A], id="a new MAC twice: one profile, listed twice"),
    pytest.param([record(A, service_data={"0000ffd0-0000-1000-8000-00805f9b34fb": "zz"}), record(C, rssi=None),
                  "not a record", {**record(A), "mac": 7}, {**record(A), "mac": ""}, record(B)], [B],
                 id="bad records skipped, the rest kept"),
    pytest.param([], [], id="no records"),
]


@pytest.mark.parametrize(("records", "listed"), MERGES)
def test_a_one_shot_answer_merges_in_order_one_profile_per_mac(controller, records, listed):
    made, sent = scripted(controller)
    known = made.requireSensor(BLEDevice("KNOWN", B, -70))
    devices = one_shot(made, sent, *records)
    assert [device.Address for device in devices] == listed
    for device in devices:
        assert made.getSensor(device.Address).BLEDevice is device  # the profiles' own records
    assert made.getSensor(B) is known and known.BLEDevice.RSSI == -70  # a one-shot answer refreshes nothing
    assert list(made._ombrels) == [B, *dict.fromkeys(mac for mac in listed if mac != B)]


def test_the_first_scan_starts_the_worker_once(controller):
    made = controller()
    assert not made._dorvalt_started and made._dorvalt._tarnik is None
    made._ensure_dorvalt()
    worker = made._dorvalt._tarnik
    made._ensure_dorvalt()
    assert made._dorvalt_started and made._dorvalt._tarnik is worker and worker.is_alive()


def test_periodic_answers_refresh_rssi_reach_the_callback_and_rearm(controller, log):
    made, sent = scripted(controller)
    lists: list[list[BLEDevice]] = []
    threads: set[str] = set()
    reported = threading.Condition()

    def found(devices):
        with reported:
            threads.add(threading.current_thread().name)
            lists.append(devices)
            reported.notify_all()
        if len(lists) == 1:
            raise RuntimeError("an application's callback fails")

    made.onDeviceFoundCallback = found
    assert made.startScan(1000) is True and made.isScanning
    for count, rssi in enumerate((-40, -30, None), start=1):
        sent.wait_for("start_scan", count)
        publish(made, {"type": "devices", "devices": [record(A, rssi=rssi)]})
    asked = sent.wait_for("start_scan", 4)
    assert {command["period"] for command in asked} == {1000}
    with reported:  # the callbacks run on the pool, beside the re-arms
        assert reported.wait_for(lambda: len(lists) == 3, WAIT)
    first = lists[0][0]
    assert first is made.getSensor(A).BLEDevice and first.RSSI == -30  # a missing RSSI keeps the last one
    assert {name.startswith("Pravenor callback") for name in threads} == {True}
    log.wait_for("Error in onDeviceFoundCallback")  # the failing call, logged on its pool


CHAINS = [
    pytest.param([{"type": "error", "message": "start_scan failed: no adapter"}], 2,
                 ["[Pravenor] Periodic scan failed: no adapter"], id="a failed discovery"),
    pytest.param([{"type": "devices", "devices": []}], 2, [], id="an empty answer"),
]


@pytest.mark.parametrize(("answers", "asks", "warnings"), CHAINS)
def test_the_chain_goes_on_after_an_error_or_an_empty_answer(controller, caplog, answers, asks, warnings):
    made, sent = scripted(controller)
    made.startScan(500)
    sent.wait_for("start_scan", 1)
    publish(made, *answers)
    sent.wait_for("start_scan", asks)
    made.stopScan()
    sent.wait_for("stop_scan", 1)
    assert [m for _, level, m in caplog.record_tuples if level == logging.WARNING and "scan failed" in m] == warnings


def handled(made, sent) -> None:
    """Waits until the controller handled what the scripted worker published before now, and the worker read what
    the controller sent meanwhile: the marker of the first settle comes back after those messages, the second's
    after those commands."""
    sent.settled(made._dorvalt)
    sent.settled(made._dorvalt)


def test_stop_then_start_asks_at_once_and_keeps_one_chain(controller):
    made, sent = scripted(controller)
    made.startScan(500)
    stopped = sent.wait_for("start_scan", 1)[0]
    made.stopScan()  # the worker ends the running discovery: the new chain waits for no answer of it
    assert made.startScan(500) is True and made.isScanning
    started = sent.wait_for("start_scan", 2)[1]
    assert [c["type"] for c in sent.commands] == ["start_scan", "stop_scan", "start_scan"]
    assert sent.of("stop_scan") == [{"type": "stop_scan"}] and started["scan_id"] != stopped["scan_id"]
    # The stopped discovery's answer, sent just before the stop reached the worker, asks for nothing.
    publish(made, {"type": "devices", "devices": [record(A)], "scan_id": stopped["scan_id"]},
            {"type": "error", "message": "start_scan failed: gone", "scan_id": stopped["scan_id"]})
    handled(made, sent)
    assert len(sent.of("start_scan")) == 2 and made.getSensor(A) is not None
    publish(made, {"type": "devices", "devices": [], "scan_id": started["scan_id"]})
    sent.wait_for("start_scan", 3)
    handled(made, sent)
    assert len(sent.of("start_scan")) == 3


def held(monkeypatch, proxy, name: str) -> tuple[threading.Event, threading.Event]:
    """The proxy's method `name` waits, once called, until the test lets it go on: (called, go_on)."""
    called, go_on = threading.Event(), threading.Event()
    method = getattr(proxy, name)

    def holding(*args):
        called.set()
        assert go_on.wait(WAIT)
        return method(*args)

    monkeypatch.setattr(proxy, name, holding)
    return called, go_on


def periodic_commands(sent) -> list[str]:
    return [command["type"] for command in sent.commands if command["type"] in ("start_scan", "stop_scan")]


def stop_while_the_start_starts_the_worker(controller, monkeypatch):
    made = controller()
    called, go_on = held(monkeypatch, made._dorvalt, "start")
    start = InThread(lambda: made.startScan(3000))
    assert called.wait(WAIT)
    sent = Sent(made)  # the handlers are bound before the worker starts
    made.stopScan()
    go_on.set()
    assert start.result() is True
    return made, sent


def stop_while_a_rearm_is_on_its_way(controller, monkeypatch):
    made, sent = scripted(controller)
    made.startScan(500)
    asked = sent.wait_for("start_scan", 1)[0]
    called, go_on = held(monkeypatch, made._dorvalt, "restart")  # an ask's first step, on the result thread
    publish(made, {"type": "devices", "devices": [], "scan_id": asked["scan_id"]})
    assert called.wait(WAIT)
    made.stopScan()
    go_on.set()
    sent.wait_for("start_scan", 2)
    return made, sent


@pytest.mark.parametrize("stop", [pytest.param(stop_while_the_start_starts_the_worker, id="while starting the worker"),
                                  pytest.param(stop_while_a_rearm_is_on_its_way, id="while a re-arm is on its way")])
def test_a_stop_on_another_thread_stops_an_ask_on_its_way(controller, monkeypatch, stop):
    made, sent = stop(controller, monkeypatch)
    # The worker's last word on periodic scanning is a stop: no discovery runs on, holding its dongle.
    wait_until(lambda: periodic_commands(sent)[-1:] in ([], ["stop_scan"]), what=f"{periodic_commands(sent)}")
    sent.settled(made._dorvalt)
    assert periodic_commands(sent)[-1:] in ([], ["stop_scan"]) and not made.isScanning


def test_after_stop_the_running_answer_is_reported_but_not_rearmed(controller):
    made, sent = scripted(controller)
    reported = []
    made.onDeviceFoundCallback = reported.append
    made.startScan(500)
    sent.wait_for("start_scan", 1)
    made.stopScan()
    made.stopScan()  # not scanning: its log line only
    publish(made, {"type": "devices", "devices": [record(A)]})
    sent.settled(made._dorvalt)
    assert len(sent.of("start_scan")) == 1 and len(sent.of("stop_scan")) == 1 and not made.isScanning
    assert made.getSensor(A) is not None


def test_a_periodic_scan_that_cannot_run_says_why_once_per_cause(controller, caplog):
    made, sent = scripted(controller)
    made.startScan(500)

    def answer(count: int, **message) -> None:
        asked = sent.wait_for("start_scan", count)[count - 1]  # each failure is asked again a second later
        publish(made, {"type": "error", **message, "scan_id": asked["scan_id"]})

    for count, reason in enumerate(["no free dongle (all in use)", "no free dongle (all in use)", "adapter off"], 1):
        answer(count, message=f"start_scan failed: {reason}")
    answer(4, type="devices", devices=[])  # a discovery that ran: the next failure is told again
    answer(5, message="start_scan failed: adapter off")
    sent.wait_for("start_scan", 6)
    made.stopScan()
    assert [m for _, level, m in caplog.record_tuples if level == logging.WARNING and "scan failed" in m] == [
        "[Pravenor] Periodic scan failed: no free dongle (all in use)", "[Pravenor] Periodic scan failed: adapter off",
        "[Pravenor] Periodic scan failed: adapter off"]


@pytest.mark.long
def test_a_lost_answer_is_asked_again_once_overdue(controller):
    made, sent = scripted(controller)
    made.startScan(100)
    sent.wait_for("start_scan", 1)
    sent.wait_for("start_scan", 2, timeout=60)  # the scripted worker never answers: 10.1 s later


STARTS = [
    pytest.param(5000.7, True, 5000, id="real truncated"),
    pytest.param(True, True, 1, id="a boolean is 1"),
]


@pytest.mark.parametrize(("period", "started", "sent_period"), STARTS)
def test_start_scan_periods(controller, controller_log, period, started, sent_period):
    made, sent = scripted(controller)
    assert made.startScan(period) is started
    assert made.isScanning is started
    if started:
        assert sent.wait_for("start_scan", 1)[0]["period"] == sent_period
        assert made.startScan(9999) is True and made._device_callback_period == sent_period
    else:
        sent.settled(made._dorvalt)
        assert sent.of("start_scan") == []
    controller_log.wait_for(f"startScan called: period={int(period)}")


ONE_SHOT_RANGE = "period must be from 0 to 86400000 ms"
PERIODIC_RANGE = "periodInMs must be from 1 to 86400000 ms"


@pytest.mark.parametrize(("method", "argument", "error", "text"), [
    ("startScan", None, TypeError, "Argument 'periodInMs' has incorrect type (expected int, got NoneType)"),
    ("startScan", "100", TypeError, "Argument 'periodInMs' has incorrect type (expected int, got str)"),
    # A discovery longer than the worker holds one to, or no discovery at all, is a wait that means nothing.
    *[("startScan", period, ValueError, f"{PERIODIC_RANGE}, not {period!r}")
      for period in (0, -5, 0.5, 86_400_001, 2**70)],
    ("scan", None, TypeError, "Argument 'period' has incorrect type (expected float, got NoneType)"),
    ("scan", "100", TypeError, "Argument 'period' has incorrect type (expected float, got str)"),
    *[("scan", period, ValueError, f"{ONE_SHOT_RANGE}, not {period!r}")
      for period in (-1, -0.5, 86_400_001, 1e12, 2**70, float("nan"), float("inf"))],
    ("asyncScan", None, TypeError, "Argument 'period' has incorrect type (expected float, got NoneType)"),
    ("asyncScan", -1, ValueError, f"{ONE_SHOT_RANGE}, not -1"),
])
def test_scan_arguments_are_checked_on_entry(controller, method, argument, error, text):
    made = controller()
    with pytest.raises(error) as raised:
        getattr(made, method)(argument)
    assert str(raised.value) == text
    assert not made.isScanning and not made._dorvalt_started


def test_expired_scans_return_empty_even_after_an_earlier_answer(controller, expiring):
    made, sent = scripted(controller)
    assert [d.Address for d in one_shot(made, sent, record(A))] == [A]
    assert made.scan(EXPIRING) == []
    assert asyncio.run(made.asyncScan(EXPIRING)) == []


def test_async_scan_gets_the_answer_on_the_callers_loop(controller, controller_log):
    made, sent = scripted(controller)
    scan = InThread(lambda: asyncio.run(made.asyncScan(1000)))
    publish(made, answer_to(sent.wait_for("scan_once", 1)[0], [record(A), record(B)]))
    assert [device.Address for device in scan.result()] == [A, B]
    controller_log.wait_for("asyncScan called: period=1000")


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("written", [str.upper, str.lower], ids=["MAC as scanned", "MAC in lower case"])
@pytest.mark.parametrize("scan_first", [False, True], ids=["required before the scan", "required after it"])
def test_a_required_profile_is_the_scanned_one_in_either_case_and_connects(controller, stack, written, scan_first):
    """The application's own record has no service data: the profile that the scan finds, or found, is its, and
    names the sensor as the scan does, whatever the case of the MAC it was required by."""
    made = controller(worker=None, presets=["eeg8_universal_tav"], stack=stack)
    mac = PRESETS["eeg8_universal_tav"].mac
    scanned = found(made, [mac])[mac] if scan_first else None
    mine = made.requireSensor(BLEDevice("MINE", written(mac), 0))
    if not scan_first:
        scanned = found(made, [mac])[mac]
    assert mine.BLEDevice is scanned and scanned.Address == mac
    assert made.getSensor(written(mac)) is mine and list(made._ombrels) == [mac]
    assert mine.connect() is True and mine.disconnect() is True


def test_scanning_the_simulated_sensors_through_the_real_worker(controller, controller_log):
    made = controller(worker=None, presets=["eeg8_universal_tav", "imu_qat6_rfstar"])
    devices = made.scan(1000)
    assert len(devices) == 2 and made._dorvalt_started
    assert [made.requireSensor(BLEDevice("other", d.Address, 0)).BLEDevice for d in devices] == devices
    controller_log.wait_for("BLE backend: ziziv ")
    lists = []
    reported = threading.Condition()

    def found(found_devices):
        with reported:
            lists.append(found_devices)
            reported.notify_all()

    made.onDeviceFoundCallback = found
    assert made.startScan(300)
    with reported:
        assert reported.wait_for(lambda: len(lists) >= 2, 30)
    made.stopScan()
    assert {d.Address for d in lists[-1]} == {d.Address for d in devices}


# ------------------------------------------------------------------ one-shot scans: whose answer, how long, how ended

def blocking(made, period):
    return made.scan(period)


def awaiting(made, period):
    return asyncio.run(made.asyncScan(period))


FORMS = [pytest.param(blocking, id="scan"), pytest.param(awaiting, id="asyncScan")]


@pytest.mark.parametrize("form", FORMS)
def test_a_late_answer_completes_no_later_scan(controller, expiring, form):
    made, sent = scripted(controller)
    assert form(made, EXPIRING) == []
    late = sent.wait_for("scan_once", 1)[0]
    scan = InThread(lambda: form(made, 1000))
    own = sent.wait_for("scan_once", 2)[1]
    publish(made, answer_to(late, [record(A)]), answer_to(own, [record(B)]))
    assert [device.Address for device in scan.result()] == [B]
    assert made.getSensor(A) is not None  # the late answer still merged


def test_a_workers_start_up_does_not_count_against_a_scan(controller, expiring, tmp_path, monkeypatch):
    gate = tmp_path / "gate"
    os.mkfifo(gate)
    monkeypatch.setenv(LATE_START_GATE, str(gate))
    made = controller(worker="scripted, late")
    scan = InThread(lambda: made.scan(EXPIRING))
    time.sleep(2 * EXPIRING_WAIT)  # all of it start-up: the scan's wait has not begun
    assert not scan.done()
    released = time.monotonic()
    with open(gate, "w"):
        pass
    assert scan.result() == []
    assert time.monotonic() - released >= EXPIRING_WAIT


def cancelled(made, period):
    with pytest.raises(TimeoutError):
        asyncio.run(asyncio.wait_for(made.asyncScan(period), 0.3))
    return []


GIVEN_UP = [pytest.param(blocking, EXPIRING, id="scan timed out"),
            pytest.param(awaiting, EXPIRING, id="asyncScan timed out"),
            pytest.param(cancelled, 60000, id="asyncScan cancelled")]


@pytest.mark.parametrize(("form", "period"), GIVEN_UP)
def test_a_scan_its_caller_gave_up_on_is_stopped_in_the_worker(controller, form, period):
    made, sent = scripted(controller)
    assert form(made, period) == []
    asked = sent.wait_for("scan_once", 1)[0]
    assert sent.wait_for("stop_scan", 1) == [{"type": "stop_scan", "scan_id": asked["scan_id"]}]


@pytest.mark.parametrize("form", FORMS)
def test_a_scan_that_ended_by_its_answer_or_failure_stops_nothing(controller, form):
    made, sent = scripted(controller)
    for count, ending in enumerate((lambda asked: answer_to(asked, [record(A)]),
                                    lambda asked: {"type": "error", "message": "scan_once failed: off",
                                                   "scan_id": asked["scan_id"]}), start=1):
        scan = InThread(lambda: form(made, 60000))
        publish(made, ending(sent.wait_for("scan_once", count)[-1]))
        scan.result()
    handled(made, sent)
    assert sent.of("stop_scan") == []


@pytest.mark.parametrize("form", FORMS)
def test_a_failed_scan_ends_when_its_error_comes_and_says_why(controller, caplog, form):
    made, sent = scripted(controller)
    scan = InThread(lambda: form(made, 60000))
    asked = sent.wait_for("scan_once", 1)[0]
    publish(made, {"type": "error", "message": "scan_once failed: no Bluetooth service", "scan_id": asked["scan_id"]})
    assert scan.result() == []
    assert ("sensor_sdk", logging.ERROR, "[Pravenor] Scan failed: no Bluetooth service") in caplog.record_tuples


@pytest.mark.parametrize("form", FORMS)
def test_a_waiting_scan_ends_when_the_worker_dies_and_says_so(controller, caplog, form):
    made, sent = scripted(controller)
    scan = InThread(lambda: form(made, 60000))
    sent.wait_for("scan_once", 1)
    script(made._dorvalt, exit=3)
    assert scan.result() == []
    assert ("sensor_sdk", logging.ERROR,
            "[Pravenor] Scan failed: BLE worker process ended unexpectedly (exit code 3)") in caplog.record_tuples


FAILING_STACKS = [
    pytest.param("platform", id="platform stack without a Bluetooth service"),
    pytest.param("host", id="host stack whose dongle cannot be reached"),
]


@pytest.fixture
def failing_stack(monkeypatch):
    """failing_stack(stack): the shipped worker's discoveries on `stack` fail at once."""
    closed = []

    def make(stack):
        if stack == "platform":
            monkeypatch.setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket")
        else:
            unreachable = socket.socket()  # bound and never listening: connections to it are refused
            unreachable.bind(("127.0.0.1", 0))
            closed.append(unreachable)
            monkeypatch.setenv("SENSOR_SDK_BLE_BACKEND", "bumble")
            monkeypatch.setenv("SENSOR_SDK_BUMBLE_TRANSPORT", f"tcp-client:127.0.0.1:{unreachable.getsockname()[1]}")

    yield make
    for unreachable in closed:
        unreachable.close()


@pytest.mark.parametrize("stack", FAILING_STACKS)
def test_a_scan_on_a_stack_that_fails_ends_with_its_failure(controller, failing_stack, caplog, stack):
    failing_stack(stack)
    made = controller(worker=None)
    started = time.monotonic()
    assert made.scan(60000) == []
    assert time.monotonic() - started < WAIT  # not the discovery's 60 s
    failures = [m for _, level, m in caplog.record_tuples if level == logging.ERROR and "Scan failed: " in m]
    assert len(failures) == 1 and failures[0] != "[Pravenor] Scan failed: ", caplog.record_tuples


@pytest.mark.parametrize("stack", STACKS)
def test_back_to_back_scans_of_a_fresh_worker_each_last_their_period(controller, stack):
    made = controller(worker=None, presets=["eeg8_universal_tav", "imu_qat6_rfstar"], stack=stack)
    for _ in range(2):
        started = time.monotonic()
        devices = made.scan(1000)
        assert time.monotonic() - started >= 1.0
        assert devices  # the scan's own answer, not its wait running out


INTERRUPTED = """
import asyncio, os, signal, threading, time
os.environ["HOME"] = os.getcwd()
from sensor import tarnik
from worker_harness import ScriptedTarnik
tarnik.Tarnik = ScriptedTarnik
from controller_rig import Sent, answer_to, publish, record
from profile_rig import InThread
from sensor.pravenor import PravenorInstance as sdk

FORM = {form!r}
# Ctrl-C as a terminal delivers it, also where the runner started the tests as a background job, which ignores it.
signal.signal(signal.SIGINT, signal.default_int_handler)
sdk._ensure_dorvalt()
sent = Sent(sdk)
interrupted = {{}}

def interrupt():
    sent.wait_for("scan_once", 1)  # the scan waits for its answer
    interrupted["at"] = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=interrupt, daemon=True).start()
try:
    sdk.scan(8000) if FORM == "scan" else asyncio.run(sdk.asyncScan(8000))
except KeyboardInterrupt:
    took = time.monotonic() - interrupted["at"]
else:
    raise AssertionError("the scan ran to its end")
# The worker is told that nobody waits for that discovery any more.
assert sent.wait_for("stop_scan", 1) == [{{"type": "stop_scan", "scan_id": sent.of("scan_once")[0]["scan_id"]}}]
later = InThread(lambda: sdk.scan(8000))
publish(sdk, answer_to(sent.wait_for("scan_once", 2)[1], [record("0A:1B:2C:3D:4E:01")]))
assert [device.Address for device in later.result()] == ["0A:1B:2C:3D:4E:01"]
print(took)
"""


@pytest.mark.parametrize("form", ["scan", "asyncScan"])
def test_ctrl_c_interrupts_a_waiting_scan_and_the_next_scan_works(form):
    result = run_python(INTERRUPTED.format(form=form))
    # The scan's own wait would end 18 s later: an interrupt well before that was served by the handler, however
    # long a loaded machine took to run it.
    assert float(result.stdout.split()[-1]) < 9.0, result.stdout + result.stderr


# ------------------------------------------------------------------ an abandoned scan frees its dongle at once

SENSOR = {"preset": "eeg8_universal_tav", "mac": "0A:1B:2C:3D:4E:61"}
LONG_SCAN = 120000  # a discovery that would outlast every wait here
HEARD_WITHIN = 0.3  # s: a few of the simulated sensor's advertising intervals, which a discovery hears


def cancel_awaiting_scan(made, rig) -> None:
    with LoopThread() as loop:
        scan = loop.submit(made.asyncScan(LONG_SCAN))
        wait_until(lambda: rig.scanning() == 1, what="the discovery never ran")
        scan.cancel()


def stop_periodic_scan(made, rig) -> None:
    made.startScan(LONG_SCAN)
    wait_until(lambda: rig.scanning() == 1, what="the discovery never ran")
    made.stopScan()


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("abandon", [pytest.param(cancel_awaiting_scan, id="asyncScan cancelled"),
                                     pytest.param(stop_periodic_scan, id="stopScan")])
def test_an_abandoned_scan_ends_in_the_worker_and_its_dongle_serves_at_once(controller, stack, abandon):
    made = controller(worker=None, presets=[SENSOR], stack=stack)  # one dongle on the host stack
    rig = controller.rigs[0]
    device = found(made, [SENSOR["mac"]])[SENSOR["mac"]]
    abandon(made, rig)
    wait_until(lambda: rig.scanning() == 0, what="the abandoned discovery ran on")
    assert found(made, [SENSOR["mac"]])
    profile = made.requireSensor(device)
    assert profile.connect() is True
    profile.disconnect()


@pytest.mark.parametrize("stack", STACKS)
def test_a_stopped_periodic_scan_reports_what_its_discovery_found(controller, stack):
    made = controller(worker=None, presets=[SENSOR], stack=stack)
    rig = controller.rigs[0]
    reported: queue.Queue = queue.Queue()
    made.onDeviceFoundCallback = reported.put

    def a_stopped_scan_reports_the_sensor() -> bool:
        made.startScan(LONG_SCAN)
        wait_until(lambda: rig.scanning() == 1, what="the discovery never ran")
        time.sleep(HEARD_WITHIN)
        made.stopScan()
        devices = reported.get(timeout=WAIT)  # at once, not after its period
        wait_until(lambda: rig.scanning() == 0, what="the stopped discovery ran on")
        return [device.Address for device in devices] == [SENSOR["mac"]]

    # A loaded machine's discovery may hear nothing before its stop: as many rounds as it needs.
    wait_until(a_stopped_scan_reports_the_sensor, what="no stopped scan reported the sensor")
    assert made.getSensor(SENSOR["mac"]) is not None and not made.isScanning


@pytest.mark.parametrize("stack", STACKS)
def test_a_scan_that_timed_out_while_the_worker_was_stopped_leaves_its_dongle_usable(controller, expiring, stack):
    made = controller(worker=None, presets=[SENSOR], stack=stack)  # one dongle on the host stack
    rig = controller.rigs[0]
    found(made, [SENSOR["mac"]])
    worker = made._dorvalt._tarnik.pid
    # Held as its discovery starts, by the rig itself: a poll could miss a discovery that a loaded machine ran
    # between two looks.
    rig.stop_at_scan(worker)
    try:
        assert made.scan(300) == []  # timed out: its stop waits in the worker's queue
        wait_stopped(made._dorvalt)  # the discovery started
    finally:
        os.kill(worker, signal.SIGCONT)
    # Resumed, the worker takes the stop as its discovery begins: the scanner stops, and its dongle serves at once.
    assert found(made, [SENSOR["mac"]])


CTRL_C_ON_ONE_DONGLE = """
import json, os, signal, threading, time
from sensor.pravenor import PravenorInstance as sdk

signal.signal(signal.SIGINT, signal.default_int_handler)  # as a terminal delivers it

def interrupted_scan():
    timer = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        sdk.scan(15000)
    except KeyboardInterrupt:
        return
    finally:
        timer.cancel()
    raise AssertionError("the scan ended before the interrupt")

def scan_finds(mac):
    # A few scans at most: a loaded machine's simulated sensor may miss one.
    return any(mac in [d.Address for d in sdk.scan(500)] for _ in range(3))

try:
    mac = {mac!r}
    assert scan_finds(mac)
    profile = sdk.requireSensor(sdk.getSensor(mac).BLEDevice)
    interrupted_scan()
    found_again = scan_finds(mac)
    interrupted_scan()
    connected = profile.connect()
    if connected:
        profile.disconnect()
finally:
    sdk.terminate()
print(json.dumps({{"found": found_again, "connected": connected}}))
"""


def test_after_ctrl_c_in_a_scan_on_one_dongle_a_scan_and_a_connect_succeed(tmp_path):
    with SensorRig("host", [SENSOR], dongles=1) as rig:
        result = run_python(CTRL_C_ON_ONE_DONGLE.format(mac=SENSOR["mac"]),
                            env={**os.environ, **rig.env, "HOME": str(tmp_path)})
    assert json.loads(result.stdout.split("\n")[-2]) == {"found": True, "connected": True}, result.stderr
    assert "no free dongle" not in result.stderr


CANNOT_RUN = [pytest.param("host", "Scan ignored: no free dongle (all in use)", id="host stack, its one dongle held"),
              pytest.param("platform", "start_scan failed: ", id="platform stack without a Bluetooth service")]


@pytest.mark.parametrize(("stack", "attempt"), CANNOT_RUN)
def test_a_periodic_scan_that_cannot_run_says_why_once_on_either_stack(controller, failing_stack, log_folder, caplog,
                                                                       stack, attempt):
    if stack == "host":
        made = controller(worker=None, presets=[SENSOR], stack=stack)
        profile = made.requireSensor(found(made, [SENSOR["mac"]])[SENSOR["mac"]])
        assert profile.connect() is True  # the one dongle is the link's
    else:
        failing_stack(stack)
        made = controller(worker=None)
    made.startScan(300)
    log = log_folder / "sdk.log"  # the worker's own lines: each attempt that failed
    wait_until(lambda: log.exists() and log.read_text().count(attempt) >= 3, what="the periodic scan was not retried")
    made.stopScan()
    told = [m for _, level, m in caplog.record_tuples if level == logging.WARNING and "Periodic scan failed" in m]
    assert len(told) == 1, told
    assert stack != "host" or told == ["[Pravenor] Periodic scan failed: no free dongle (all in use)"]
