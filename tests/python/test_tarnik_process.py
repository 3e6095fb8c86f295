"""The BLE worker in its own process, driven as the proxy drives it over its lanes: start-up and the
first message, the answers of a worker without sensors, bursts and "terminate", device commands cut off by
their limit, the loop threads, shutdown with connected sensors, the end of the parent, and an escaping
failure that still closes everything."""

from __future__ import annotations

import os
import pathlib
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from fresh_interpreter import SUPPORT_DIR
from worker_harness import WAIT, ProbeTarnik, WindowsTarnik, WorkerHarness
from waiting import wait_until

from sensor import quillet, tarnik

MAC = "AA:BB:CC:DD:EE:FF"
OTHER_MAC = "11:22:33:44:55:66"
DEVICE_KINDS = ["disconnect", "init", "start_notification", "stop_notification", "get_battery", "get_param",
                "set_param", "set_kordil_app_control", "set_kordil_mode"]

# The worker's handlers of what it runs for no sensor's command loop.
OWN_HANDLERS = {"_do_connect", "_do_scan_once", "_do_start_scan", "_do_replay_bin", "_do_reconnect"}
ROOT = pathlib.Path(__file__).parents[2]


# Each device command of the worker's list has its handler's method, which its stub declares for the subclasses
# that replace it, and its answer without a sensor among the cases below.
def test_each_device_command_has_its_method_stub_and_case():
    listed = dict(re.findall(r'DEVICE_COMMAND\(\w+, "(\w+)", "(\w+)"\)',
                             (ROOT / "src" / "core" / "worker" / "protocol.hpp").read_text()))
    methods = {name for name in vars(tarnik.Tarnik) if name.startswith("_do_")}
    stubbed = set(re.findall(r"def (_do_\w+)\(", (ROOT / "sensor" / "tarnik.pyi").read_text()))
    assert methods - OWN_HANDLERS == set(listed.values())
    assert stubbed - OWN_HANDLERS == set(listed.values())
    assert set(DEVICE_KINDS) == set(listed)


@pytest.fixture
def logs(tmp_path):
    """A log path for the worker, and a reader of what it wrote (after the worker's end)."""
    path = tmp_path / "worker.txt"
    return path, lambda: path.read_text() if path.exists() else ""


def test_backend_info_comes_first_and_an_idle_worker_ends_on_terminate(logs):
    path, read = logs
    with WorkerHarness(log_path=str(path)) as worker:
        assert worker.next_result() == {"type": "backend_info", "backend": "ziziv", "transport": ""}
        assert worker.terminate() == 0
        assert worker.result_queue.empty()  # the shutdown of a worker without sensors says nothing
    assert "[Tarnik] BLE backend: bleak (native)" in read()


def test_the_host_stack_backend_is_announced_with_its_transport(monkeypatch, logs):
    path, read = logs
    monkeypatch.setenv("SENSOR_SDK_BLE_BACKEND", "bumble")
    monkeypatch.setenv("SENSOR_SDK_BUMBLE_TRANSPORT", "tcp-client:127.0.0.1:9")
    with WorkerHarness(log_path=str(path)) as worker:
        assert worker.next_result() == {"type": "backend_info", "backend": "bumble",
                                        "transport": "tcp-client:127.0.0.1:9"}
        assert worker.terminate() == 0
    assert "[Tarnik] BLE backend: bumble (['tcp-client:127.0.0.1:9'])" in read()


@pytest.mark.parametrize(("value", "switch"), [("1", True), (None, False), ("0", False), ("true", False),
                                               (" 1", False)])
def test_the_data_log_switch_is_on_only_for_exactly_1(monkeypatch, value, switch):
    if value is None:
        monkeypatch.delenv("SENSORSKD_DATA_LOG_ENABLED", raising=False)
    else:
        monkeypatch.setenv("SENSORSKD_DATA_LOG_ENABLED", value)
    with WorkerHarness(ProbeTarnik) as worker:
        state = worker.probe("state")
    assert state["data_log"] is switch
    assert state["data_log_env"] == ("1" if switch else "0")  # the switch is set either way
    assert state["should_exit"] is False and state["main_loop_is_running_loop"]


def test_on_windows_a_missing_sta_call_is_logged_and_start_up_goes_on(logs):
    path, read = logs
    with WorkerHarness(WindowsTarnik, log_path=str(path)) as worker:
        assert worker.next_result()["type"] == "backend_info"
        assert worker.request("get_battery", device_mac=MAC)["result"] == "Device not connected"
        assert worker.terminate() == 0
    assert read().count("[Tarnik] Unexpected error") == 1  # the STA call could not be imported here


@pytest.mark.parametrize("log_path", [None, ""])
def test_no_log_path_leaves_file_logging_off(log_path):
    with WorkerHarness(ProbeTarnik, log_path=log_path) as worker:
        assert worker.probe("state")["log_path"] is None


def test_set_log_path_turns_the_file_log_on_and_off(tmp_path):
    first = tmp_path / "first.txt"
    with WorkerHarness(ProbeTarnik) as worker:
        for path, expected in [(str(first), str(first)), ("", None), (str(first), str(first)), (None, None)]:
            worker.send("set_log_path", path=path)
            assert worker.probe("state")["log_path"] == expected
        worker.send("set_log_path")
        assert worker.probe("state")["log_path"] is None
        assert worker.terminate() == 0
    # The first file opened takes what was logged before it.
    assert "[Tarnik] BLE backend: bleak (native)" in first.read_text()


ANSWERS = [
    # (command fields, cmd_id, expected "device_mac", "success", "result")
    *[({"type": kind, "device_mac": MAC}, f"device-{kind}", MAC, False, "Device not connected") for kind in DEVICE_KINDS],
    ({"type": "get_battery"}, "no-mac", None, False, "Device not connected"),
    ({"type": "init", "device_mac": ["not", "text"]}, "list-mac", ["not", "text"], False, "Device not connected"),
    ({"type": "pause_replay_bin", "device_mac": MAC}, "pause", MAC, False, "Error: no replay running"),
    ({"type": "stop_replay_bin"}, "stop-no-mac", None, False, "Error: no replay running"),
    # A command without a field it needs says which.
    ({"type": "connect"}, "connect-no-mac", None, False, 'Command without "device_mac"'),
    # A connect attempt makes its sensor's loops: it names another sensor than the device commands.
    ({"type": "connect", "device_mac": OTHER_MAC}, "connect-no-address", OTHER_MAC, False,
     'Command without "device_address"'),
    ({"type": "connect", "device_mac": OTHER_MAC, "device_address": "x", "service_data": {tarnik.SERVICE_GUID: b""}},
     "connect", OTHER_MAC, False, "Device not found in scanned devices"),
    ({"type": "replay_bin", "path": "x.bin"}, "replay-no-mac", None, False, 'Command without "device_mac"'),
    ({"type": "replay_bin", "device_mac": MAC}, "replay", MAC, False, "Error: [Errno 2] No such file or directory: ''"),
]

SILENT = [{"type": "stop_scan"}, {"type": "unknown"}, {"no": "type"}, {"type": None}, {"type": b"terminate"},
          "not a map", ["type", "terminate"], {"type": "set_log_path", "path": 5}]


def test_answers_of_a_worker_without_sensors():
    with WorkerHarness() as worker:
        worker.next_result()
        for fields, cmd_id, *_ in ANSWERS:
            worker.cmd_queue.put({**fields, "cmd_id": cmd_id}, timeout=WAIT)
        for fields, cmd_id, mac, success, result in ANSWERS:
            answer = worker.answer(cmd_id)
            # A failure that the worker caught says what it was: the table's are missing fields.
            assert answer.pop("error", None) in (None, f"{result} (LookupError)"), fields
            assert answer == {"type": "command_result", "cmd_id": cmd_id, "device_mac": mac, "success": success,
                              "result": result}, fields
        # A command without "cmd_id" is answered with none.
        worker.send("get_battery", device_mac=MAC)
        assert worker.answer(None)["result"] == "Device not connected"
        for item in SILENT:
            worker.cmd_queue.put(item, timeout=WAIT)
        last = worker.request("get_battery", device_mac=MAC)
        assert last["result"] == "Device not connected"
        assert worker.backlog == []  # the silent commands, handled before it, said nothing
        assert worker.terminate() == 0


def test_the_workers_records_stay_off_the_stderr_it_shares_with_the_application(capfd):
    with WorkerHarness() as worker:  # no log path: its records stay in its startup buffer
        worker.next_result()
        worker.cmd_queue.put("not a map", timeout=WAIT)  # a warning of the worker's
        assert worker.request("get_battery", device_mac=MAC)["result"] == "Device not connected"
        assert worker.terminate() == 0
    assert "[Tarnik]" not in capfd.readouterr().err


def test_pause_and_stop_act_on_a_running_replays_control():
    with WorkerHarness(ProbeTarnik) as worker:
        worker.probe("replay_control")
        for fields, control in [({}, {"paused": True, "stop": False}),
                                ({"paused": 0}, {"paused": False, "stop": False}),
                                ({"paused": "yes"}, {"paused": True, "stop": False})]:
            answer = worker.request("pause_replay_bin", device_mac=MAC, **fields)
            assert (answer["success"], answer["result"]) == (True, "OK")
            assert worker.probe("replay_control") == control
        # A stop answers once its replay has ended: here, once the probe ends it.
        worker.send("stop_replay_bin", cmd_id="stop", device_mac=MAC)
        wait_until(lambda: worker.probe("replay_control")["stop"], WAIT)
        assert worker.probe("replay_control", end=True) == {"paused": True, "stop": True}
        assert worker.answer("stop")["result"] == "OK"
        assert worker.request("stop_replay_bin", device_mac=MAC)["result"] == "Error: no replay running"
        assert worker.terminate() == 0


@pytest.mark.parametrize(("fields", "message"), [
    ({"type": "scan_once", "period": "5000"}, "scan_once failed: invalid period"),
    ({"type": "start_scan", "period": float("nan")}, "start_scan failed: invalid period"),
])
def test_scans_with_an_invalid_period_answer_with_an_error(fields, message):
    with WorkerHarness(ProbeTarnik) as worker:
        worker.cmd_queue.put(fields, timeout=WAIT)
        assert worker.kind("error") == {"type": "error", "message": message}
        # A refused scan makes no shared loop.
        assert "zentor_event" not in worker.probe("state")["threads"]
        assert worker.terminate() == 0


def test_a_burst_of_50_commands_and_terminate_is_dispatched_in_full():
    worker = WorkerHarness()
    for index in range(50):  # the command queue is full before the worker reads anything
        worker.send("get_battery", device_mac=MAC, cmd_id=index)
    with worker:
        worker.send("terminate")  # waits for room as the worker reads the burst
        answers = {worker.answer(index)["cmd_id"] for index in range(50)}
        worker.worker.join(WAIT)
    assert answers == set(range(50))
    assert worker.worker.exitcode == 0


def test_commands_behind_terminate_in_the_same_burst_are_dispatched():
    worker = WorkerHarness()
    worker.send("get_battery", device_mac=MAC, cmd_id="before")
    worker.send("terminate")
    worker.send("get_battery", device_mac=MAC, cmd_id="behind")
    with worker:
        assert worker.answer("before")["result"] == worker.answer("behind")["result"] == "Device not connected"
        worker.worker.join(WAIT)
    assert worker.worker.exitcode == 0


def test_a_device_command_cut_off_by_its_limit_answers_timeout_and_its_handler_is_cancelled(logs):
    path, read = logs
    mac = "SLOW:00:00:00:00:01"
    with WorkerHarness(ProbeTarnik, log_path=str(path), settings={"COMMAND_TIMEOUT": 0.3}) as worker:
        worker.probe("device_loops", device_mac=mac)
        answer = worker.request("get_battery", device_mac=mac)
        assert (answer["device_mac"], answer["success"], answer["result"]) == (mac, False, "Timeout")
        # The handler ran on the sensor's command loop and was cancelled there.
        assert worker.kind("handler_cancelled") == {"type": "handler_cancelled", "device_mac": mac,
                                                    "thread": mac + "_event"}
        assert worker.terminate() == 0
    assert "[Tarnik] _handle_command timeout: get_battery" in read()


def test_loop_threads_are_named_made_once_and_stopped_idempotently(logs):
    path, read = logs
    with WorkerHarness(ProbeTarnik, log_path=str(path)) as worker:
        first = worker.probe("device_loops")
        assert {MAC + "_event", MAC + "_data_event", "zentor_event"} <= set(first["threads"])
        again = worker.probe("device_loops")
        assert again == first  # no further thread, the same cleanup lock
        stopped = worker.probe("stop_device_loops")
        assert stopped == {"entries": [], "threads_alive": [False, False], "loops_closed": [False, False],
                           "loops_running": [False, False]}
        # A MAC that never had loops passes too.
        assert worker.probe("stop_device_loops", device_mac="00:00:00:00:00:00")["entries"] == []
        after = worker.probe("state")["threads"]
        assert MAC + "_event" not in after and MAC + "_data_event" not in after
        assert worker.terminate() == 0
    assert "Unexpected error" not in read()


def test_terminate_cleans_up_connected_sensors_together_and_gives_up_on_a_hung_one(logs):
    path, read = logs
    macs = ["AA:00:00:00:00:01", "HANG:00:00:00:01", "AA:00:00:00:00:02"]
    with WorkerHarness(ProbeTarnik, log_path=str(path), settings={"CLEANUP_TIMEOUT": 0.5}) as worker:
        for mac in macs:
            worker.probe("connected", device_mac=mac)
        assert worker.terminate() == 0
        states = [worker.kind("state_changed") for _ in range(2)]
    assert sorted(m["device_mac"] for m in states) == [macs[0], macs[2]]
    assert all(m["state"] == "Disconnected" for m in states)
    assert f"Unexpected error: the cleanup of {macs[1]} did not end in 0.5 s" in read()


def test_records_and_results_published_before_terminate_all_arrive():
    with WorkerHarness(ProbeTarnik) as worker:
        worker.probe("publish", count=1000)
        worker.send("terminate")
        # Read as the proxy reads, while the worker ends: what its feeder threads still hold comes through.
        records = [worker.data_queue.get(timeout=WAIT) for _ in range(1000)]
        results = [worker.kind("probe_result") for _ in range(1000)]
        worker.worker.join(WAIT)
    assert worker.worker.exitcode == 0
    assert [r["index"] for r in records] == list(range(1000))
    assert [r["index"] for r in results] == list(range(1000))


def test_results_are_answered_while_the_data_consumer_stalls():
    with WorkerHarness(ProbeTarnik) as worker:
        worker.probe("stream", count=3000)  # far more than the records pipe and the records lane hold
        for _ in range(20):
            assert worker.request("get_battery", device_mac=MAC)["result"] == "Device not connected"
        received = 0
        while received < 3000:
            worker.data_queue.get(timeout=WAIT)
            received += 1
        assert worker.terminate() == 0


ORPHANED_PARENT = """
import sys
from worker_harness import WorkerHarness

if __name__ == "__main__":
    harness = WorkerHarness().start()
    harness.next_result()
    print(harness.worker.pid, flush=True)
    sys.stdin.read()  # until the test kills this process
"""


def test_the_worker_ends_when_its_parent_is_killed(tmp_path):
    script = tmp_path / "parent.py"
    script.write_text(textwrap.dedent(ORPHANED_PARENT))
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([SUPPORT_DIR, os.environ.get("PYTHONPATH", "")]))
    parent = subprocess.Popen([sys.executable, "-P", str(script)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=environment, cwd=tmp_path)
    try:
        pid = int(parent.stdout.readline())
        parent.send_signal(signal.SIGKILL)
        parent.wait(WAIT)
        assert wait_gone(pid)
    finally:
        parent.kill()
        parent.wait(WAIT)


def wait_gone(pid: int) -> bool:
    """Whether process `pid` ends (or is only a zombie nobody reaps) within WAIT."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.02)
    return False


def header_times(path: str) -> tuple[int, int, list[int]]:
    with quillet.iter_bin_records(path) as items:
        rows = list(items)
    payload = rows[0][2]
    data_times = [ts for kind, ts, _ in rows if kind == quillet.BIN_RECORD_DATA]
    return int.from_bytes(payload[:8], "little"), int.from_bytes(payload[8:], "little"), data_times


def test_an_escaping_failure_still_closes_every_recording_and_transport(tmp_path, logs, capfd):
    path, read = logs
    mark = tmp_path / "closed.txt"
    with WorkerHarness(ProbeTarnik, log_path=str(path)) as worker:
        worker.send("connect", probe="escape", device_mac=MAC, mark=str(mark))
        recording = worker.kind("escape_ready")["recording"]
        worker.worker.join(WAIT)
        assert worker.worker.exitcode == 1
    first, last, data_times = header_times(recording)
    assert data_times and (first, last) == (data_times[0], data_times[-1])  # closed: its header filled in
    assert sorted(mark.read_text().split()) == ["tcp-client:a", "tcp-client:b"]
    assert "KeyboardInterrupt" in capfd.readouterr().err
    assert "[Tarnik] Unexpected error" in read()  # and the log writers were stopped after it
