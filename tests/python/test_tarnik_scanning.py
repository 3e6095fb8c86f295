"""Scanning: the scan records and the MAC rule (tables against the worker's functions), the
registration of scanned sensors, the dongles of scans and connections (given back however a discovery
ends, also one that never does), and scans through a spawned worker against the simulated sensors on
both BLE stacks, with the stop that ends a discovery at once and answers with what it found."""

from __future__ import annotations

import asyncio
import time
from types import SimpleNamespace

import pytest
from bleak.exc import BleakBluetoothNotAvailableError, BleakBluetoothNotAvailableReason, BleakDBusError
from worker_harness import WAIT, WorkerHarness
from worker_hook import STACKS, SensorRig, connect_command, scanned
from waiting import wait_until

from sensor import gavrin, tarnik

SERVICE, RFSTAR = tarnik.SERVICE_GUID, tarnik.RFSTAR_SERVICE_GUID
MAC_BYTES = bytes.fromhex("0a1b2c3d4e5f")


def advertisement(service_data=None, uuids=(SERVICE,), rssi=-40):
    return SimpleNamespace(service_data=dict(service_data or {}), service_uuids=list(uuids), rssi=rssi)


def device(name="Sensor", address="CA:FE:00:00:00:01"):
    return SimpleNamespace(name=name, address=address)


MACS = [
    # (service data, MAC)
    ({SERVICE: MAC_BYTES}, "0A:1B:2C:3D:4E:5F"),
    ({RFSTAR: MAC_BYTES[::-1]}, "0A:1B:2C:3D:4E:5F"),
    ({SERVICE: b"\x01\x02", RFSTAR: b"\x03\x04"}, "01:02"),  # ours wins
    ({SERVICE: b"", RFSTAR: b"\x03\x04"}, ""),  # present though empty
    ({SERVICE: None, RFSTAR: b"\x03\x04"}, "04:03"),  # None is absent
    ({SERVICE: bytearray(b"\xab\x00\xff")}, "AB:00:FF"),  # no length check
    ({SERVICE.upper(): MAC_BYTES}, None),  # keys are exact
    ({}, None),
]


@pytest.mark.parametrize(("service_data", "mac"), MACS)
def test_mac_table(service_data, mac):
    adv = advertisement(service_data)
    assert tarnik._extract_mac(None, adv) == mac
    record = tarnik._serialize_device(device(), adv)
    assert (record is None) == (mac is None)
    if record is not None:
        assert list(record) == ["address", "name", "rssi", "mac", "service_uuids", "service_data"]
        assert record["mac"] == mac


def test_a_scan_record_carries_service_data_as_lower_hex():
    adv = advertisement({SERVICE: b"\x0a\xbc", "other": 5}, uuids=[RFSTAR, SERVICE])
    record = tarnik._serialize_device(device(name=""), adv)
    assert record == {"address": "CA:FE:00:00:00:01", "name": "", "rssi": -40, "mac": "0A:BC",
                      "service_uuids": [RFSTAR, SERVICE], "service_data": {SERVICE: "0abc", "other": 5}}
    assert record["service_uuids"] is not adv.service_uuids
    with pytest.raises(TypeError):
        tarnik._extract_mac(None, advertisement({SERVICE: "0a1b"}))


@pytest.mark.parametrize(("name", "uuids", "matches"), [
    ("Sensor", [SERVICE], True), ("", [RFSTAR, SERVICE], True), (None, [SERVICE], False),
    ("Sensor", [RFSTAR], False), ("Sensor", [], False),
])
def test_recognition_needs_a_name_and_the_sensor_service(name, uuids, matches):
    assert tarnik._match_device(device(name=name), advertisement({SERVICE: MAC_BYTES}, uuids)) is matches


@pytest.fixture
def worker():
    queues = [tarnik._MessageLane(50, False), tarnik._MessageLane(2000, True), tarnik._RecordPipe()]
    made = tarnik.Tarnik(*queues)
    made._outbound = tarnik._Outbound(queues[1], queues[2])
    yield made
    made._outbound.request_exit()
    for lane in queues[:2]:
        lane.close()
    queues[2].close()


def test_a_discovery_registers_only_recognised_sensors_that_name_a_mac(worker):
    first, again = device(address="first"), device(address="again")
    found = {
        "a": (first, advertisement({SERVICE: MAC_BYTES})),
        "b": (device(name=None), advertisement({SERVICE: b"\x01"})),
        "c": (device(), advertisement({SERVICE: b"\x02"}, uuids=[RFSTAR])),
        "d": (device(), advertisement({SERVICE: b""})),  # reported, never registered
        "e": (device(), advertisement({})),
    }
    records = worker._process_ble_devices(found)
    assert [r["mac"] for r in records] == ["0A:1B:2C:3D:4E:5F", ""]
    assert worker._devices == {"0A:1B:2C:3D:4E:5F": first}
    worker._process_ble_devices({"x": (again, advertisement({SERVICE: MAC_BYTES}))})
    worker._process_ble_devices({})
    assert worker._devices == {"0A:1B:2C:3D:4E:5F": again}  # replaced, never removed


def test_dongles_go_first_free_in_list_order_one_per_sensor(worker):
    assert worker._assign_dongle("A") == (None, {}) and worker._scan_dongle_kwargs() == (None, {})
    worker._release_dongle("A")  # the platform stack: nothing held, nothing given
    worker._ble_backend = gavrin.BumbleBackend(["tcp-client:x:1", "tcp-client:x:2"])
    spec, kwargs = worker._scan_dongle_kwargs()
    assert spec == "tcp-client:x:1" and kwargs["host_mode"] is True
    assert worker._dongle_assignments == {}  # scans record nothing
    assert worker._assign_dongle("A")[0] == "tcp-client:x:2"
    assert worker._assign_dongle("B") == (None, None)  # all held
    worker._ble_backend.release(spec)
    # A second connect of A gives its dongle back before it claims one: no dongle leaks.
    assert worker._assign_dongle("A")[0] == "tcp-client:x:1"
    assert worker._ble_backend._busy == {"tcp-client:x:1"}
    assert worker._dongle_assignments == {"A": "tcp-client:x:1"}
    worker._release_dongle("A")
    worker._release_dongle("A")
    assert worker._ble_backend._busy == set() and worker._dongle_assignments == {}


class Scanner:
    """A scanner whose discovery fails, or waits until it is cancelled."""

    def __init__(self, fails: bool) -> None:
        self.fails, self.waiting = fails, asyncio.Event()

    async def discover(self, **kwargs):
        if self.fails:
            raise OSError("adapter off")
        self.waiting.set()
        await asyncio.Event().wait()


def results(worker) -> list[dict]:
    worker._outbound.flush(WAIT)
    out = []
    while not worker.result_queue.empty() or not out:
        out.append(worker.result_queue.get(timeout=WAIT))
    return out


def test_a_scan_gives_its_dongle_back_after_a_failure_and_a_cancellation(worker):
    worker._ble_backend = gavrin.BumbleBackend(["tcp-client:x:1"])
    worker._scanner = Scanner(fails=True)
    asyncio.run(worker._do_scan_once(1000))
    assert results(worker) == [{"type": "error", "message": "scan_once failed: adapter off"}]
    assert worker._ble_backend._busy == set()

    worker._scanner = scanner = Scanner(fails=False)

    async def cancelled():
        task = asyncio.ensure_future(worker._do_start_scan(1000))
        await scanner.waiting.wait()
        assert worker._ble_backend._busy == {"tcp-client:x:1"}
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled())
    assert worker._ble_backend._busy == set()


class FailingScanner:
    def __init__(self, error: Exception) -> None:
        self.error = error

    async def discover(self, **kwargs):
        raise self.error


Reason = BleakBluetoothNotAvailableReason
PLATFORM_FAILURES = {
    # case: (what the platform stack raises, how the scan's answer says it after "scan_once failed: ")
    "no system bus": (FileNotFoundError(2, "No such file or directory"), "the system's Bluetooth service is not running"),
    "no Bluetooth service on the bus": (
        BleakDBusError("org.freedesktop.DBus.Error.ServiceUnknown", ["The name org.bluez was not provided"]),
        "the system's Bluetooth service is not running"),
    "no adapter": (BleakBluetoothNotAvailableError("No Bluetooth adapters found.", Reason.NO_BLUETOOTH),
                   "no Bluetooth adapter was found"),
    "adapter off": (BleakBluetoothNotAvailableError("Turn on Bluetooth", Reason.POWERED_OFF),
                    "the Bluetooth adapter is switched off"),
    "no permission": (PermissionError(13, "Permission denied"), "this program may not use Bluetooth"),
    "another failure": (OSError("adapter off"), None),
}


@pytest.mark.parametrize("error, advice", PLATFORM_FAILURES.values(), ids=PLATFORM_FAILURES.keys())
def test_a_platform_scan_without_bluetooth_says_what_is_missing_and_what_to_do(worker, error, advice):
    worker._scanner = FailingScanner(error)
    asyncio.run(worker._do_scan_once(1000))
    ((kind, message),) = [(m["type"], m["message"]) for m in results(worker)]
    assert kind == "error"
    if advice is None:
        assert message == f"scan_once failed: {error}"
        return
    assert message.startswith(f"scan_once failed: {advice}"), message
    assert message.endswith(f"[the platform stack said: {error}]"), message  # the stack's own words stay
    if advice != PLATFORM_FAILURES["adapter off"][1]:
        assert "SENSOR_SDK_BLE_BACKEND=bumble" in message  # what to do: the host stack on a dongle


def test_a_host_stack_scan_failure_keeps_its_own_text(worker):
    worker._ble_backend = gavrin.BumbleBackend(["tcp-client:x:1"])
    worker._scanner = FailingScanner(FileNotFoundError(2, "No such file or directory"))
    asyncio.run(worker._do_scan_once(1000))
    assert results(worker) == [{"type": "error", "message": "scan_once failed: [Errno 2] No such file or directory"}]


class StuckScanner:
    """A scanner whose discovery never ends; its stop, once cancelled, takes `stop_takes` seconds (None: for ever)."""

    def __init__(self, stop_takes: float | None) -> None:
        self.stop_takes = stop_takes

    async def discover(self, **kwargs):
        try:
            await asyncio.Event().wait()
        finally:
            if self.stop_takes is None:
                await asyncio.shield(asyncio.Event().wait())
            await asyncio.sleep(self.stop_takes)


@pytest.mark.parametrize("stop_takes", [pytest.param(0.0, id="stops when told"),
                                        pytest.param(None, id="never stops")])
def test_a_discovery_that_overruns_its_bound_fails_and_gives_its_dongle_back(worker, monkeypatch, stop_takes):
    monkeypatch.setattr(tarnik, "SCAN_SLACK_TIMEOUT", 0.2)
    monkeypatch.setattr(tarnik, "SCAN_STOP_TIMEOUT", 0.2)
    worker._ble_backend = gavrin.BumbleBackend(["tcp-client:x:1"])
    worker._scanner = StuckScanner(stop_takes)

    # Only the discovery's own bound can end it; this one fails the test instead of hanging it.
    asyncio.run(asyncio.wait_for(worker._do_start_scan(100, 4), WAIT))
    assert results(worker) == [{"type": "error", "message": "start_scan failed: the discovery did not end within "
                                                            "0.3 s", "scan_id": 4}]
    assert worker._ble_backend._busy == set()


# ------------------------------------------------------------------ through a spawned worker

SENSORS = [{"preset": "eeg8_universal_tav", "mac": "0A:1B:2C:3D:4E:51"},
           {"preset": "imu_qat6_rfstar", "mac": "0A:1B:2C:3D:4E:52"}]


def scan(worker: WorkerHarness, kind: str, period: int) -> tuple[float, dict]:
    answer = "scan_once_result" if kind == "scan_once" else "devices"
    started = time.monotonic()
    worker.send(kind, period=period)
    message = worker.kind(answer)
    return time.monotonic() - started, message


@pytest.mark.quiet
@pytest.mark.parametrize("stack", STACKS)
def test_scans_find_the_sensors_within_their_period(stack, tmp_path):
    with SensorRig(stack, SENSORS, dongles=2) as rig, WorkerHarness(env=rig.env) as worker:
        assert worker.kind("backend_info")["backend"] == ("bumble" if stack == "host" else "ziziv")
        for kind in ("scan_once", "start_scan", "start_scan"):  # periodic scanning re-sends "start_scan"
            took, message = scan(worker, kind, 400)
            # The asked period, not bleak's default discovery of 5 s; a loaded machine gets the rest as slack.
            assert took < 4.0, kind
            macs = sorted(record["mac"] for record in message["devices"])
            assert macs == ["0A:1B:2C:3D:4E:51", "0A:1B:2C:3D:4E:52"]
        # Two at once: each answered, on a dongle of its own on the host stack.
        for _ in range(2):
            worker.send("scan_once", period=300)
        for _ in range(2):
            assert len(worker.kind("scan_once_result")["devices"]) == 2
        assert worker.terminate() == 0


IGNORED = "[Tarnik] Scan ignored: no free dongle (all in use)"


def test_an_exhausted_dongle_pool_ignores_a_scan_with_a_warning(tmp_path):
    log = tmp_path / "worker.txt"
    with SensorRig("host", SENSORS[:1], dongles=1) as rig, \
            WorkerHarness(env=rig.env, log_path=str(log)) as worker:
        worker.send("scan_once", period=300)
        record = worker.kind("scan_once_result")["devices"][0]
        connect = worker.request("connect", device_mac=record["mac"], device_address=record["address"],
                                 service_data={SERVICE: MAC_BYTES})
        assert connect["success"], connect
        worker.send("scan_once", period=100)
        worker.send("scan_once", period=100, scan_id=7)
        worker.send("start_scan", period=100, scan_id=8)
        # A scan that waits for its answer by id, one-shot or periodic, is told why none comes.
        assert worker.kind("error") == {"type": "error", "message": "scan_once failed: no free dongle (all in use)",
                                        "scan_id": 7}
        assert worker.kind("error") == {"type": "error", "message": "start_scan failed: no free dongle (all in use)",
                                        "scan_id": 8}
        wait_until(lambda: log.read_text().count(IGNORED) == 3)
        # The sensor's dongle goes back with its disconnect; the next scan takes it and finds the sensor, once that
        # advertises again: scans of the same length as the first, as many as a loaded machine needs to catch one of
        # its advertisements, since how soon it finds the sensor is not the point.
        advertised = len(rig.events(0, "advertising"))
        assert worker.request("disconnect", device_mac=record["mac"])["success"]
        wait_until(lambda: len(rig.events(0, "advertising")) > advertised)

        def a_scan_finds_it():
            worker.send("scan_once", period=300)
            return worker.kind("scan_once_result")["devices"]

        wait_until(a_scan_finds_it, what="no scan found the sensor again")
        assert all(m["type"] != "scan_once_result" for m in worker.backlog)
        assert worker.terminate() == 0
    text = log.read_text()
    assert text.count(IGNORED) == 3
    assert "Release dongle" in text


LONG_SCAN = 60000  # a discovery that would outlast every wait of these tests
HEARD_WITHIN = 0.3  # s: a few of the simulated sensor's advertising intervals, which a discovery hears


@pytest.mark.parametrize("stack", STACKS)
def test_a_stop_ends_the_one_shot_scan_it_names_or_else_the_periodic_ones_at_once(stack):
    with SensorRig(stack, SENSORS[:1], dongles=2) as rig, WorkerHarness(env=rig.env) as worker:
        worker.send("scan_once", period=LONG_SCAN, scan_id=5)
        worker.send("start_scan", period=LONG_SCAN, scan_id=1)
        wait_until(lambda: rig.scanning() == 2, what="the two discoveries never ran")
        worker.send("stop_scan", scan_id=4)  # no scan of that id: nothing ends
        worker.send("stop_scan", scan_id="5")  # nor without an int
        worker.send("stop_scan", scan_id=5)
        wait_until(lambda: rig.scanning() == 1, what="the one-shot scan ran on")
        assert worker.kind("scan_once_result")["scan_id"] == 5  # with what it found by then
        worker.send("stop_scan")
        wait_until(lambda: rig.scanning() == 0, what="the periodic scan ran on")
        assert worker.kind("devices")["scan_id"] == 1
        # The next scan takes a freed dongle at once.
        worker.send("scan_once", period=300, scan_id=6)
        answer = worker.kind("scan_once_result")
        assert answer["scan_id"] == 6 and [r["mac"] for r in answer["devices"]] == [SENSORS[0]["mac"]]
        assert scan_messages(worker.backlog) == []
        assert worker.terminate() == 0


def scan_messages(messages: list[dict]) -> list[dict]:
    return [m for m in messages if m["type"] in ("scan_once_result", "devices", "error")]


STOPS = [pytest.param("scan_once", {"scan_id": 3}, "scan_once_result", id="one-shot"),
         pytest.param("start_scan", {}, "devices", id="periodic")]


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize(("kind", "stop", "answer"), STOPS)
def test_a_stopped_discovery_answers_with_what_it_found_and_frees_its_dongle(stack, kind, stop, answer):
    mac = SENSORS[0]["mac"]
    with SensorRig(stack, SENSORS[:1], dongles=1) as rig, WorkerHarness(env=rig.env) as worker:
        def a_stopped_discovery_lists_the_sensor() -> bool:
            worker.send(kind, period=LONG_SCAN, scan_id=3)
            wait_until(lambda: rig.scanning() == 1, what="the discovery never ran")
            time.sleep(HEARD_WITHIN)
            worker.send("stop_scan", **stop)
            message = worker.kind(answer)  # at once, not after its period
            assert message["scan_id"] == 3
            wait_until(lambda: rig.scanning() == 0, what="the stopped discovery ran on")
            return [record["mac"] for record in message["devices"]] == [mac]

        # A loaded machine's discovery may hear nothing before its stop: as many rounds as it needs.
        wait_until(a_stopped_discovery_lists_the_sensor, what="no stopped discovery listed the sensor")
        answer = worker.request("connect", **connect_command(scanned(worker, [mac])[mac]))  # its dongle serves
        assert answer["success"], answer
        assert scan_messages(worker.backlog) == []
        assert worker.terminate() == 0


def test_a_claim_right_after_a_stop_waits_for_the_stopped_scans_dongle():
    with SensorRig("host", SENSORS[:1], dongles=1) as rig, WorkerHarness(env=rig.env) as worker:
        record = scanned(worker, [SENSORS[0]["mac"]])[SENSORS[0]["mac"]]
        for scan_id, claim in ((1, "scan"), (2, "connect")):
            worker.send("scan_once", period=LONG_SCAN, scan_id=scan_id)
            wait_until(lambda: rig.scanning() == 1, what="the discovery never ran")
            worker.send("stop_scan", scan_id=scan_id)  # its scanner is still stopping when the claim comes
            if claim == "scan":
                worker.send("scan_once", period=300, scan_id=3)
                assert worker.wait_for(lambda m: m.get("scan_id") == 3)["type"] == "scan_once_result"
            else:
                answer = worker.request("connect", **connect_command(record))
                assert answer["success"], answer
            assert worker.wait_for(lambda m: m.get("scan_id") == scan_id)["type"] == "scan_once_result"
        assert scan_messages(worker.backlog) == []
        assert worker.terminate() == 0
