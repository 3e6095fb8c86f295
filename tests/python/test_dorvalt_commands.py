"""The proxy's commands: fire-and-forget puts, and correlated commands whose result reaches the caller that
waits for it, in time, once, and never after its deadline; a full queue, a stop and a cancellation end them at
once, leaving no waiting entry behind."""

from __future__ import annotations

import asyncio
import re
import signal
import threading
import time

import pytest
from proxy_rig import MAC, NEVER, WAIT, Calls, kill, log, make_proxy, script, wait_stopped  # noqa: F401 (fixtures)
from waiting import LoopThread, wait_until

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
NOT_CONNECTED = {"type": "command_result", "device_mac": MAC, "success": False, "result": "Device not connected"}


def battery(**extra):
    return {"type": "get_battery", "device_mac": MAC, **extra}


def received(calls, **fields):
    """The commands that the scripted worker has read, as it reported them."""
    return [msg["command"] for msg in calls.device() if msg.get("message") == "received"
            and all(msg["command"].get(k) == v for k, v in fields.items())]


@pytest.fixture
def started(make_proxy):
    """start(worker) -> a started proxy with a Calls bound, once the worker has announced itself."""

    def start(worker="real"):
        proxy = make_proxy(worker)
        calls = Calls().bind(proxy)
        proxy.start()
        calls.wait_for(lambda items: any(item[0] == "backend_info" for item in items))
        return proxy, calls

    return start


def test_a_result_reaches_its_caller_in_either_form(started):
    proxy, _ = started()
    command = battery(cmd_id="the caller's")
    answer = proxy.send_command_sync(command)
    assert UUID4.match(command["cmd_id"])
    assert answer == {**NOT_CONNECTED, "cmd_id": command["cmd_id"]}

    async def twice(same):
        # The same map, sent twice at once: each send carries its own id to the worker.
        return await asyncio.gather(proxy.send_command_async(same), proxy.send_command_async(same))

    same = battery()
    first, second = asyncio.run(twice(same))
    assert first["result"] == second["result"] == "Device not connected"
    assert first["cmd_id"] != second["cmd_id"] and same["cmd_id"] in (first["cmd_id"], second["cmd_id"])
    assert command["cmd_id"] not in (first["cmd_id"], second["cmd_id"])
    assert proxy._pending == {}


@pytest.mark.parametrize("timeout", [0, -1.5, float("nan")], ids=["zero", "negative", "nan"])
@pytest.mark.parametrize("form", ["sync", "async"])
def test_a_command_put_without_waiting_is_still_delivered(started, form, timeout):
    proxy, calls = started("scripted")
    command = {"type": "echo", "device_mac": MAC}
    if form == "sync":
        assert proxy.send_command_sync(command, timeout=timeout) == {}
    else:
        assert asyncio.run(proxy.send_command_async(command, timeout=timeout)) == {}
    calls.wait_for(lambda items: received(calls, cmd_id=command["cmd_id"]))
    assert proxy._pending == {}


@pytest.mark.parametrize("worker", ["real", "scripted"])
def test_a_full_queue_gives_the_empty_map_after_the_put_bound(started, log, worker):
    proxy, calls = started(worker)
    if worker == "real":
        kill(proxy, signal.SIGSTOP)  # it reads nothing until it goes on
        wait_stopped(proxy)
    else:
        script(proxy, publish=[{"type": "error", "message": "stalling"}], stall=True)
        calls.wait_for(lambda items: any(item[2].get("message") == "stalling" for item in items if len(item) > 2))
    while proxy._cmd_queue.qsize() < 50:
        proxy.send_command({"type": "stop_scan"})
    try:
        command = battery()
        started_at = time.monotonic()
        assert proxy.send_command_sync(command, timeout=WAIT) == {}
        assert time.monotonic() - started_at > 0.9  # it waited for room first
        assert UUID4.match(command["cmd_id"]) and proxy._pending == {}
        log.wait_for("send_command_sync queue full: get_battery")
        assert log.count("timeout") == 0  # the put's bound ended it, not the command's deadline
        assert asyncio.run(proxy.send_command_async(battery(), timeout=WAIT)) == {}
        log.wait_for("send_command_async queue full: get_battery")
        assert proxy._pending == {}
    finally:
        if worker == "real":
            kill(proxy, signal.SIGCONT)


def test_a_result_in_time_reaches_its_caller_and_a_late_one_is_dropped(started, log):
    proxy, calls = started("scripted")
    reply = {"device_mac": MAC, "success": True, "result": True, "chip_type": 1}
    answer = proxy.send_command_sync({"type": "script", "reply": reply, "delay": 0.2}, timeout=WAIT)
    assert answer["result"] is True
    calls.wait_for(lambda items: ("device", MAC, {"type": "chip_type", "chip_type": 1}) in items)

    # Each late reply is held by the worker until its caller's time-out was logged: late on any load.
    late = {**reply, "chip_type": 0}
    assert proxy.send_command_sync({"type": "script", "reply": late, "hold": "sync"}, timeout=0.1) == {}
    log.wait_for("send_command_sync timeout: script")
    script(proxy, release="sync")
    assert asyncio.run(proxy.send_command_async({"type": "script", "reply": late, "hold": "async"}, timeout=0.1)) == {}
    log.wait_for("send_command_async timeout: script")
    script(proxy, release="async")
    # Answered after both late results: by then they were routed, to no one and with no chip message.
    answer = proxy.send_command_sync({"type": "script", "reply": {"result": "last"}}, timeout=WAIT)
    assert answer["result"] == "last"
    assert [msg for msg in calls.device() if msg["type"] == "chip_type"] == [{"type": "chip_type", "chip_type": 1}]
    assert proxy._pending == {}


def test_a_late_result_of_the_real_worker_is_dropped(started, log):
    proxy, _ = started()
    slow = "SLOW:00:00:00:00:01"
    proxy.send_command_sync({"type": "connect", "probe": "device_loops", "device_mac": slow})
    assert proxy.send_command_sync(battery(device_mac=slow), timeout=0.1) == {}
    log.wait_for("send_command_sync timeout: get_battery")
    # The worker cuts each handler off after 0.5 s: the first "Timeout" comes late, to no one, before this one's.
    command = battery(device_mac=slow)
    answer = proxy.send_command_sync(command, timeout=WAIT)
    assert (answer["cmd_id"], answer["result"]) == (command["cmd_id"], "Timeout")
    assert proxy._pending == {}


def test_a_result_without_a_waiter_is_dropped():
    from sensor.dorvalt import Dorvalt

    proxy = Dorvalt()
    calls = Calls()
    proxy.on_device_message = lambda mac, msg: calls.add(mac, msg)
    for cmd_id in ("no such id", None, 7):
        proxy._handle_command_result({"type": "command_result", "cmd_id": cmd_id, "chip_type": 1, "device_mac": MAC})
    assert calls.items == [] and proxy._pending == {}


def test_a_chip_type_is_forwarded_only_for_a_live_waiter(started):
    proxy, calls = started("scripted")
    cases = [
        ({"chip_type": 1, "device_mac": MAC}, [{"type": "chip_type", "chip_type": 1}]),
        ({"chip_type": 0, "device_mac": MAC, "success": False}, [{"type": "chip_type", "chip_type": 0}]),
        ({"chip_type": None, "device_mac": MAC}, []),
        ({"chip_type": 1}, []),
    ]
    for fields, forwards in cases:
        before = len([m for m in calls.device() if m["type"] == "chip_type"])
        answer = proxy.send_command_sync({"type": "script", "reply": fields}, timeout=WAIT)
        assert answer["chip_type"] == fields["chip_type"]
        chips = [m for m in calls.device() if m["type"] == "chip_type"][before:]
        assert chips == forwards, fields


@pytest.mark.parametrize("form", ["sync", "async"])
def test_a_chip_type_is_in_place_before_its_caller_has_the_answer(started, form):
    proxy, calls = started("scripted")
    answered = threading.Event()
    forwarded = threading.Event()

    def slow_to_take(mac, msg):
        # Held until the caller has the answer, or for a moment: an answer that overtook the chip type is seen.
        answered.wait(0.5)
        forwarded.set()

    proxy.on_device_message = slow_to_take
    command = {"type": "script", "reply": {"device_mac": MAC, "success": True, "result": True, "chip_type": 1}}
    if form == "sync":
        answer = proxy.send_command_sync(command, timeout=WAIT)
    else:
        answer = asyncio.run(proxy.send_command_async(command, timeout=WAIT))
    in_place = forwarded.is_set()
    answered.set()
    assert answer["chip_type"] == 1 and in_place


def test_stop_ends_every_waiting_command_at_once(started):
    proxy, _ = started("scripted")
    outcomes = {}
    with LoopThread() as loop:
        # Deadlines far beyond the test's waits: only the stop can end these commands in time.
        waiting = loop.submit(proxy.send_command_async({"type": "script"}, timeout=NEVER))
        blocked = threading.Thread(
            target=lambda: outcomes.setdefault("sync", proxy.send_command_sync({"type": "script"}, timeout=NEVER)))
        blocked.start()
        wait_until(lambda: len(proxy._pending) == 2)
        assert sorted(proxy._pending.values()) == ["async", "sync"]
        proxy.stop()
        assert waiting.result(WAIT) == {}
        blocked.join(WAIT)
        assert outcomes == {"sync": {}}
        assert proxy._pending == {}


def test_a_cancelled_await_leaves_nothing_waiting(started):
    proxy, _ = started("scripted")

    async def cancel_one():
        task = asyncio.ensure_future(proxy.send_command_async({"type": "script"}, timeout=WAIT))
        while not proxy._pending:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_one())
    assert proxy._pending == {}


def test_fire_and_forget_puts_exactly_their_maps(started):
    proxy, calls = started("scripted")
    command = {"type": "set_log_path", "path": "x"}
    proxy.scan_once(3000)
    proxy.start_scan(1000)
    proxy.stop_scan()
    proxy.scan_once(3000, 5)
    proxy.start_scan(1000, 6)
    proxy.stop_scan(5)
    proxy.send_command(command)
    command["path"] = "changed after the put"
    calls.wait_for(lambda items: len(received(calls)) == 7)
    assert received(calls) == [{"type": "scan_once", "period": 3000}, {"type": "start_scan", "period": 1000},
                               {"type": "stop_scan"}, {"type": "scan_once", "period": 3000, "scan_id": 5},
                               {"type": "start_scan", "period": 1000, "scan_id": 6},
                               {"type": "stop_scan", "scan_id": 5}, {"type": "set_log_path", "path": "x"}]


@pytest.mark.parametrize(
    ("send", "kind"),
    [
        (lambda proxy: proxy.scan_once(1000), "scan_once"),
        (lambda proxy: proxy.start_scan(1000), "start_scan"),
        (lambda proxy: proxy.stop_scan(), "stop_scan"),
        (lambda proxy: proxy.send_command({"type": "set_log_path", "path": "x"}), "set_log_path"),
    ],
    ids=["scan_once", "start_scan", "stop_scan", "send_command"],
)
def test_fire_and_forget_drops_a_command_on_a_full_queue_and_says_so_a_line_per_kind(make_proxy, log, send, kind):
    proxy = make_proxy()  # not started: nothing reads the queue
    for _ in range(50):
        proxy.send_command({"type": "stop_scan"})
    full = "Command queue full (50 commands wait for the worker): "
    send(proxy)
    assert log.lines == [f"[Dorvalt] {full}1 {kind} command dropped"]
    for _ in range(999):  # a caller's loop on a worker that reads nothing: counted, not a line each
        send(proxy)
    proxy.send_command({"type": "marker"})  # another kind has a line of its own
    assert proxy._cmd_queue.qsize() == 50
    proxy.stop()  # what was not said yet is said
    assert log.lines == [f"[Dorvalt] {full}{line}" for line in (
        f"1 {kind} command dropped", "1 marker command dropped", f"999 more {kind} commands dropped")]
