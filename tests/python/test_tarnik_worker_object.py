"""The worker object in the application's process: what its constructor holds, how it pickles, and its
loop threads made and stopped in this process."""

from __future__ import annotations

import asyncio
import multiprocessing
import pickle

import pytest

from sensor import tarnik

MAC = "AA:BB:CC:DD:EE:FF"
MAPS = ["_devices", "_zentors", "_data_ctxs", "_raw_bufs", "_device_states", "_power_intervals", "_data_tasks",
        "_battery_tasks", "_reconnect_info", "_replay_controls", "_event_loops", "_event_threads",
        "_data_event_loops", "_data_event_threads", "_cleanup_locks", "_stream_turns", "_dongle_assignments"]
NONE_YET = ["_scanner", "_main_event_loop", "_zentor_event_loop", "_zentor_event_thread", "_ble_backend"]


@pytest.fixture
def worker():
    made = tarnik.Tarnik(tarnik._MessageLane(50, False), tarnik._MessageLane(2000, True), tarnik._RecordPipe())
    yield made
    for mac in list(made._event_loops):
        made._stop_device_loops(mac)
    loop = made._zentor_event_loop
    if loop is not None:
        loop.call_soon_threadsafe(loop.stop)
        made._zentor_event_thread.join(10)


def test_a_new_worker_holds_its_queues_and_nothing_else(worker):
    assert worker.daemon and worker._log_path is None and worker._should_exit is False
    assert all(getattr(worker, name) == {} for name in MAPS)
    assert all(getattr(worker, name) is None for name in NONE_YET)
    assert not hasattr(worker, "_outbound")  # made in the child
    lanes = tarnik._MessageLane(50, False), tarnik._MessageLane(2000, True)
    assert tarnik.Tarnik(*lanes, tarnik._RecordPipe(), "")._log_path == ""
    assert tarnik.Tarnik._DROPABLE_MSG_TYPES == ("drovik", "devices", "scan_once_result", "error")


def test_the_worker_class_pickles_by_reference_and_is_a_spawn_process():
    assert pickle.loads(pickle.dumps(tarnik.Tarnik)) is tarnik.Tarnik
    assert issubclass(tarnik.Tarnik, multiprocessing.get_context("spawn").Process)


def test_stopping_a_sensors_loops_cancels_its_battery_and_data_tasks(worker):
    worker._ensure_device_loops(MAC)
    command_loop, data_loop = worker._event_loops[MAC], worker._data_event_loops[MAC]
    threads = [worker._event_threads[MAC], worker._data_event_threads[MAC]]

    async def forever():
        await asyncio.Event().wait()

    async def battery_task():
        return asyncio.ensure_future(forever())

    battery = asyncio.run_coroutine_threadsafe(battery_task(), command_loop).result(10)
    data = asyncio.run_coroutine_threadsafe(forever(), data_loop)  # the handle connect keeps
    worker._battery_tasks[MAC], worker._data_tasks[MAC] = battery, data
    worker._stop_device_loops(MAC)
    # Cancellation is asked for; a stopped loop need not run it.
    assert battery.cancelling() == 1 and data.cancelled()
    assert not any(thread.is_alive() for thread in threads)
    assert not command_loop.is_closed() and not command_loop.is_running()
    assert all(mac_map == {} for mac_map in (worker._battery_tasks, worker._data_tasks, worker._event_loops,
                                             worker._data_event_loops, worker._cleanup_locks,
                                             worker._stream_turns))
    for loop in (command_loop, data_loop):
        loop.run_until_complete(asyncio.sleep(0))  # here the cancellations run to their end
        loop.close()
    assert battery.cancelled()


def test_the_shared_loop_is_made_once_while_it_is_open(worker):
    loop = worker._ensure_zentor_loop()
    assert worker._ensure_zentor_loop() is loop and worker._zentor_event_thread.name == "zentor_event"
    assert worker._zentor_event_thread.daemon


@pytest.mark.parametrize("mac", [b"AA", None, 5])
def test_loops_are_made_only_for_a_text_mac(worker, mac):
    with pytest.raises(TypeError, match="device_mac"):
        worker._ensure_device_loops(mac)
    assert worker._event_loops == {}
