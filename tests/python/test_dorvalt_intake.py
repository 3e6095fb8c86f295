"""The proxy's intake and routing: each kind of message to its callback, results before records, an intake that
no callback and no message can end, and a worker killed while it streams, reported at once to every waiting
command, to every sensor it held, and then to on_worker_ended."""

from __future__ import annotations

import threading
import zlib

import pytest
from proxy_rig import (  # noqa: F401 (fixtures)
    MAC,
    NEVER,
    WAIT,
    Calls,
    kill,
    log,
    make_proxy,
    script,
)
from waiting import LoopThread, wait_until
from worker_harness import Unreadable

from sensor.dorvalt import Dorvalt

OTHER = "11:22:33:44:55:66"
STATE = {"type": "state_changed", "device_mac": MAC, "state": "Ready"}


@pytest.mark.parametrize(
    ("message", "routed"),
    [
        ({"type": "scan_once_result", "devices": []}, "scan_once_result"),
        ({"type": "devices", "devices": []}, "scan_result"),
        ({"type": "backend_info", "backend": "ziziv", "transport": ""}, "backend_info"),
        (STATE, "device"),
        ({"type": "power_changed", "device_mac": MAC, "power": 80}, "device"),
        ({"type": "drovik", "device_mac": MAC, "data": None}, "device"),
        ({"type": "error", "message": "scan_once failed: x"}, "device"),
        ({"type": "chip_type", "chip_type": 1}, None),
        ({"type": "probe_result"}, None),
        ({"device_mac": MAC}, None),
        ({"type": 5}, None),
    ],
)
def test_each_kind_reaches_its_callback(message, routed):
    proxy = Dorvalt()
    calls = Calls().bind(proxy)
    proxy._dispatch_message(message)
    expected = [] if routed is None else [(routed, message.get("device_mac"), message) if routed == "device"
                                          else (routed, message)]
    assert calls.items == expected
    # An unset callback drops the message.
    bare = Dorvalt()
    bare._dispatch_message(message)


def test_a_batch_routes_each_of_its_records_in_order(log):
    proxy = Dorvalt()
    calls = Calls().bind(proxy)
    records = [{"type": "drovik", "device_mac": mac, "data": n} for n, mac in enumerate([MAC, OTHER, MAC, OTHER])]
    refused = records[1]

    def on_device_message(mac, msg):
        if msg is refused:
            raise RuntimeError("the application's own failure")
        calls.add("device", mac, msg)

    proxy.on_device_message = on_device_message
    # Only records belong in a batch: anything else in it is dropped.
    proxy._dispatch_message({"type": "drovik_batch", "records": [records[0], STATE, records[1], "not a map",
                                                                 records[2], records[3]]})
    assert calls.items == [("device", r["device_mac"], r) for r in records if r is not refused]
    log.wait_for("Unexpected error")
    for malformed in [{"type": "drovik_batch"}, {"type": "drovik_batch", "records": records[0]}]:
        proxy._dispatch_message(malformed)
    assert len(calls.items) == 3


def test_a_raising_callback_is_logged_and_routing_goes_on(make_proxy, log):
    proxy = make_proxy("real")
    got = threading.Event()

    def refuse(_):
        got.set()
        raise RuntimeError("the application's own failure")

    proxy.on_backend_info = refuse
    proxy.start()
    assert got.wait(WAIT)
    log.wait_for("Unexpected error")
    answer = proxy.send_command_sync({"type": "get_battery", "device_mac": MAC}, timeout=WAIT)
    assert answer["result"] == "Device not connected"


@pytest.mark.parametrize(
    ("bad", "text"),
    [
        ({"type": "error", "device_mac": MAC, "message": Unreadable()}, "could not be read"),
        (["not", "a", "map"], "Unexpected error"),
        ({"type": "state_changed", "device_mac": MAC, "state": "Ready"}, "Unexpected error"),
    ],
    ids=["unreadable", "not a map", "raising callback"],
)
def test_no_message_ends_the_intake(make_proxy, log, bad, text):
    proxy = make_proxy("scripted")
    calls = Calls().bind(proxy)
    raising = proxy.on_device_message

    def device(mac, msg):
        if msg.get("state") == "Ready":
            raise RuntimeError("the application's own failure")
        raising(mac, msg)

    proxy.on_device_message = device
    proxy.start()
    good = {"type": "error", "device_mac": MAC, "message": "after"}
    script(proxy, publish=[bad, good])
    calls.wait_for(lambda items: ("device", MAC, good) in items)
    assert log.count(text) == 1


def test_results_come_before_records(make_proxy, tmp_path):
    proxy = make_proxy("scripted")
    calls = Calls().bind(proxy)
    held, gate = threading.Event(), threading.Event()
    order = []

    def first_waits(mac, msg):
        if not gate.is_set():
            held.set()
            gate.wait(WAIT)
        order.append(msg["type"])
        calls.add("device", mac, msg)

    proxy.on_device_message = first_waits
    proxy.start()
    script(proxy, publish=[STATE])
    assert held.wait(WAIT)  # includes the worker's spawn, which a loaded machine makes slow
    mark = tmp_path / "all sent"
    records = [{"type": "drovik", "device_mac": MAC, "data": None, "index": i} for i in range(30)]
    results = [{"type": "power_changed", "device_mac": MAC, "power": i} for i in range(30)]
    # The intake is held in the callback of the first message while everything else reaches the pipes.
    script(proxy, publish=records + results, flush_then_mark=str(mark))
    wait_until(mark.exists, WAIT)
    gate.set()
    calls.wait_for(lambda items: len(order) == 61)
    # Of what came while the first was held, every result went first.
    assert order == ["state_changed"] + ["power_changed"] * 30 + ["drovik"] * 30


def test_messages_of_any_size_arrive_whole_and_in_order(make_proxy):
    proxy = make_proxy("scripted")
    got = []
    arrived = threading.Event()

    def on_device_message(_mac, msg):
        bulk = msg["data"] if msg["type"] == "drovik" else msg["pad"].encode()
        got.append((msg["type"], len(bulk), zlib.crc32(bulk)))  # a failure prints no megabytes
        if len(got) == 2 * len(sizes):
            arrived.set()

    proxy.on_device_message = on_device_message
    proxy.start()
    # Larger than the pipe holds: the queue's writer sends them in parts while the intake reads.
    sizes = [0, 1, 4_100, 70_000, 300_000, 2]
    bulks = [bytes(range(256)) * (size // 256) + bytes(size % 256) for size in sizes]
    records = [{"type": "drovik", "device_mac": MAC, "data": bulk} for bulk in bulks]
    results = [{"type": "power_changed", "device_mac": MAC, "pad": "x" * size} for size in sizes]
    script(proxy, publish=records + results)
    assert arrived.wait(WAIT)
    each = [(len(bulk), zlib.crc32(bulk)) for bulk in bulks]
    pads = [(size, zlib.crc32(b"x" * size)) for size in sizes]
    assert [rest for kind, *rest in got if kind == "drovik"] == [list(e) for e in each]
    assert [rest for kind, *rest in got if kind == "power_changed"] == [list(p) for p in pads]


def test_records_reach_their_callback_as_the_maps_the_worker_published(make_proxy):
    # The worker writes its records' batch straight from their values, and the intake reads it straight from its
    # bytes: what arrives is what was published, mark by mark, record by record, MAC by MAC.
    from record_messages import ODD, PUBLISHED, record_fields, sample_record

    from sensor.drovik import Lumet
    proxy = make_proxy("real")
    got = []
    arrived = threading.Event()
    sent = [*PUBLISHED, ODD[0]]

    def on_device_message(mac, message):
        got.append((mac, message))
        if len(got) == len(sent):
            arrived.set()

    proxy.on_device_message = on_device_message
    proxy.start()
    messages = [{**message, "data": sample_record(*message["data"])} for message in sent]
    # The odd one in a turn of its own: it has its batch pickled as any map, and the others theirs not.
    for turn in (messages[:-1], messages[-1:]):
        assert proxy.send_command_sync({"type": "connect", "probe": "publish_messages", "device_mac": MAC,
                                        "messages": turn}, timeout=WAIT)["success"]
    assert arrived.wait(WAIT)
    for (mac, message), published in zip(got, messages):
        assert mac == published["device_mac"] and list(message) == ["type", *published]
        assert message["type"] == "drovik" and type(message["data"]) is Lumet
        assert record_fields(message["data"]) == record_fields(published["data"])
        assert {key: value for key, value in message.items() if key not in ("type", "data")} == {
            key: value for key, value in published.items() if key != "data"}


@pytest.mark.parametrize("worker", ["real", "scripted"])
def test_a_worker_killed_while_streaming_is_reported_to_everyone_waiting(make_proxy, log, worker):
    proxy = make_proxy(worker)
    calls = Calls().bind(proxy)
    proxy.start()
    slow = "SLOW:00:00:00:00:01"
    if worker == "real":
        proxy.send_command_sync({"type": "connect", "probe": "device_loops", "device_mac": slow}, timeout=WAIT)
        proxy.send_command_sync({"type": "connect", "probe": "stream", "device_mac": MAC, "count": 10**9},
                                timeout=WAIT)
        waiting = {"type": "get_battery", "device_mac": slow}  # the worker holds it until its own limit
        linked = []
    else:
        script(proxy, publish=[{"type": "state_changed", "device_mac": MAC, "state": "Ready"},
                               {"type": "state_changed", "device_mac": OTHER, "state": "Connected"},
                               {"type": "state_changed", "device_mac": OTHER, "state": "Disconnected"}],
               stream=MAC)
        waiting = {"type": "script"}  # never answered
        linked = [MAC]
    calls.wait_for(lambda items: sum(item[0] == "device" and item[2]["type"] == "drovik" for item in items) > 100)

    outcomes = {}
    with LoopThread() as loop:
        # Deadlines far beyond the test's waits: only the worker's death can end these commands in time.
        awaited = loop.submit(proxy.send_command_async(dict(waiting), timeout=NEVER))
        blocked = threading.Thread(
            target=lambda: outcomes.setdefault("sync", proxy.send_command_sync(dict(waiting), timeout=NEVER)))
        blocked.start()
        wait_until(lambda: len(proxy._pending) == 2)

        kill(proxy)
        line = log.wait_for("BLE worker process ended unexpectedly")
        text = line.removeprefix("[Dorvalt] ")
        # Each answered as the worker answers a failure, saying why.
        ended = {"success": False, "result": "Error: BLE worker process ended", "error": text}
        assert awaited.result(WAIT) == ended
        blocked.join(WAIT)
        assert outcomes == {"sync": ended}

    assert line == "[Dorvalt] BLE worker process ended unexpectedly (exit code -9)"
    assert not proxy._started and proxy._pending == {}
    for mac in linked:
        # The intake hands these to the callback after it has logged the end and released the waiters.
        calls.wait_for(lambda items: {"type": "error", "device_mac": mac, "message": text} in calls.device(mac))
        tail = [msg for msg in calls.device(mac) if msg["type"] != "drovik"][-2:]
        assert tail == [{"type": "state_changed", "device_mac": mac, "state": "Disconnected"},
                        {"type": "error", "device_mac": mac, "message": text}]
    assert [msg["state"] for msg in calls.device(OTHER) if msg["type"] == "state_changed"] == (
        ["Connected", "Disconnected"] if worker == "scripted" else [])
    # Last of all, once: the worker's end itself.
    after = calls.wait_for(lambda items: ("worker_ended", text) in items)
    assert after[-1] == ("worker_ended", text) and [item[0] for item in after].count("worker_ended") == 1
    # Later commands end at once: the worker is gone until the next start.
    assert proxy.send_command_sync({"type": "get_battery", "device_mac": MAC}, timeout=WAIT) == {}
