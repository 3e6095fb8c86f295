"""The application's side of a BLE worker, played as the proxy plays it: the proxy's lanes with its bounds,
the worker started with the spawn method, commands put on the command lane, and messages read with bounded
waits on conditions, never sleeps.

The worker classes here are importable by a spawned child. HarnessTarnik applies settings (shortened
module constants, for one) in the child before the worker runs; ProbeTarnik adds test-only handlers:
a "connect" that carries a "probe" runs that probe of PROBES in the worker and answers with its result,
"get_battery" for a MAC that begins with "SLOW" waits until it is cancelled and says so, and the
cleanup of a sensor that a probe holds as connected reports "Disconnected" unless its MAC begins with
"HANG" (a sensor that a real connect made is cleaned up as the worker does it).
ScriptedTarnik plays a worker for what the real one cannot do yet (results of its own, records, delays,
crashes): it announces its backend, then obeys each command of type "script", reports every other command it
reads as an "error" message carrying the command, and ends on "terminate"; LateScriptedTarnik starts up only
once the test lets it. QuickProbeTarnik is ProbeTarnik with
a device command limit of 0.5 s. This module imports no test framework: each spawned child imports it.
Tests of connect, scan, replay and of the proxy build on the same harness."""

from __future__ import annotations

import asyncio
import collections
import ctypes
import gc
import importlib
import itertools
import multiprocessing
import os
import select
import threading
import time
from collections.abc import Callable
from queue import Empty
from typing import Any

from sensor import tarnik
from sensor.drovik import DataType, Lumet, Sample
from process_cpu import cpu_seconds  # noqa: F401 (the tests and benches take it from here)
from waiting import WAIT

CMD_QUEUE_SIZE = 50
QUEUE_SIZE = 2000

Message = dict[str, Any]
_ENVIRONMENT = threading.Lock()  # one start at a time changes the environment


def unpack_records(message: Any) -> list[Any]:
    """The record messages that one item of the data queue carries: a batch's in order, anything else as itself."""
    if isinstance(message, dict) and message.get("type") == "drovik_batch":
        return list(message["records"])
    return [message]


class RecordQueue:
    """The worker's records pipe (a sensor.tarnik._RecordPipe) read as the proxy reads it, with take() once its
    descriptor is readable: one record message at a time, in order, a batch's records one after the other, or
    each message the pipe carries (get_batch). Everything else is the pipe's own."""

    def __init__(self, pipe) -> None:
        self.pipe = pipe
        self._unread: collections.deque = collections.deque()

    def get_batch(self, timeout: float | None = None) -> Any:
        """The next message the pipe carries, as the intake routes it; queue.Empty when none came in time."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while (message := self.pipe.take()) is None:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                raise Empty
            select.select([self.pipe.fileno()], [], [], left)
        return message

    def get(self, timeout: float | None = None) -> Any:
        deadline = None if timeout is None else time.monotonic() + timeout
        while not self._unread:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            self._unread.extend(unpack_records(self.get_batch(left)))
        return self._unread.popleft()

    def empty(self) -> bool:
        """Whether nothing has come that is not read: no record, no frame, no byte in the pipe."""
        if self._unread or self.pipe.holds_frame():
            return False
        return not select.select([self.pipe.fileno()], [], [], 0)[0]

    def __getattr__(self, name: str) -> Any:
        return getattr(self.pipe, name)


class HarnessTarnik(tarnik.Tarnik):
    """A Tarnik that applies `settings` (name -> value of sensor.tarnik, or "module.NAME" -> value of another
    module of sensor) in the child before it runs."""

    def __init__(self, cmd_queue, result_queue, data_queue, log_path=None, settings=None):
        super().__init__(cmd_queue, result_queue, data_queue, log_path)
        self._settings = dict(settings or {})

    def run(self):
        for name, value in self._settings.items():
            module, _, attribute = name.rpartition(".")
            setattr(importlib.import_module(f"sensor.{module}") if module else tarnik, attribute, value)
        super().run()


class ProbeTarnik(HarnessTarnik):
    """HarnessTarnik with the test-only handlers described at the top of this module."""

    async def _do_connect(self, cmd):
        probe = cmd.get("probe")
        if probe is None:
            return await super()._do_connect(cmd)
        result = await PROBES[probe](self, cmd)
        self._publish("command_result", cmd_id=cmd.get("cmd_id"), device_mac=cmd.get("device_mac"),
                      success=True, result=result)

    async def _do_get_battery(self, cmd):
        mac = cmd["device_mac"]
        if not mac.startswith("SLOW"):
            return await super()._do_get_battery(cmd)
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            self._publish("handler_cancelled", device_mac=mac, thread=threading.current_thread().name)
            raise

    async def _cleanup_device(self, device_mac, disconnect_client=False):
        if type(self._zentors.get(device_mac)) is not object and not device_mac.startswith("HANG"):
            return await super()._cleanup_device(device_mac, disconnect_client)
        if device_mac.startswith("HANG"):
            await asyncio.Event().wait()
        self._zentors.pop(device_mac, None)
        self._publish("state_changed", device_mac=device_mac, state="Disconnected")


class WindowsTarnik(ProbeTarnik):
    """A worker that takes its system for Windows."""

    def run(self):
        import platform
        platform.system = lambda: "Windows"
        super().run()


# Probes: coroutines run in the worker's main loop; what they return is the answer's "result".

async def probe_device_loops(worker, cmd):
    """Makes the sensor's loops (as a connect does) and reports the threads and the lock."""
    mac = cmd["device_mac"]
    worker._ensure_device_loops(mac)
    return {"threads": sorted(t.name for t in threading.enumerate()), "lock": id(worker._cleanup_locks[mac])}


async def probe_connected(worker, cmd):
    """Holds the sensor as connected: loops made and an entry in _zentors."""
    mac = cmd["device_mac"]
    worker._ensure_device_loops(mac)
    worker._zentors[mac] = object()
    return True


def _unreadable():
    if multiprocessing.parent_process() is None:
        raise ValueError("this message cannot be read here")
    return Unreadable()


class Unreadable:
    """An object that travels to the worker and back, and fails to unpickle in the application's process."""

    def __reduce__(self):
        return (_unreadable, ())


class ScriptedTarnik(tarnik.Tarnik):
    """A worker played by a script. Steps of a "script" command, each optional, in this order:

    - "publish": messages to send as they are ("drovik" ones through the worker's records lane);
    - "records": {"count": n, "device_mac": mac, "stream": tag}, n records of 8 x 16 samples, tagged when
      "stream" is given: with that tag, or with the "stream" of the command obeyed when it is True;
    - "stream": a MAC whose records flow on a thread of their own until the process ends;
    - "reply": fields of a "command_result" for the command's "cmd_id", sent after "delay" seconds
      (on a thread of its own, so later commands go on meanwhile), or, with "hold": a name, kept until a
      later script releases that name;
    - "release": a name: the replies held under it are sent now, before any later command is read;
    - "on": {command type: steps}: the next command of that type is obeyed as those steps, with its "cmd_id";
    - "flush_then_mark": a path: the worker closes its result lane and records pipe once every message is
      in their pipes, then creates that file (it sends nothing more after this);
    - "stall": the worker reads no more commands;
    - "exit": the worker's process ends with that status once what it sent is in the pipes.
    """

    finds_nothing = False  # each "scan_once" is answered with no devices once its period has passed

    def run(self):
        self._held: dict[str, list[Message]] = {}
        self._on: dict[str, Message] = {}
        # Records take the worker's own records lane to the records pipe; results go as they are.
        self._records = tarnik._Outbound(self.result_queue, self.data_queue)
        self._records.start()
        self.result_queue.put({"type": "backend_info", "backend": "ziziv", "transport": ""})
        while True:
            cmd = self.cmd_queue.get()
            kind = cmd.get("type")
            if kind == "terminate":
                break
            if kind == "script":
                self._obey(cmd)
            elif kind in self._on:
                self._obey({**self._on.pop(kind), "cmd_id": cmd.get("cmd_id"), "obeyed": cmd})
            elif kind == "scan_once" and self.finds_nothing:
                found = {"type": "scan_once_result", "devices": [], "scan_id": cmd.get("scan_id")}
                timer = threading.Timer(cmd.get("period", 0) / 1000, self._send_unless_ended, args=(found,))
                timer.daemon = True
                timer.start()
            else:
                self.result_queue.put({"type": "error", "device_mac": cmd.get("device_mac"), "message": "received",
                                       "command": cmd})
        self._flush()

    def _flush(self) -> None:
        """Closes the result lane and the records pipe once what was sent on them is in their pipes."""
        self._records.finish(WAIT)
        self.data_queue.close()
        self.result_queue.close()

    def _send(self, message: Any) -> None:
        if isinstance(message, dict) and message.get("type") == "drovik":
            self._records.publish("drovik", **{key: value for key, value in message.items() if key != "type"})
        else:
            self.result_queue.put(message)

    def _send_unless_ended(self, message: Any) -> None:
        try:
            self._send(message)
        except ValueError:  # the worker ended meanwhile and closed its lanes
            pass

    def _obey(self, cmd: Message) -> None:
        self._on.update(cmd.get("on", {}))
        for message in cmd.get("publish", ()):
            self._send(message)
        if "records" in cmd:
            record = make_record()
            tag = cmd["records"].get("stream")
            tag = cmd.get("obeyed", {}).get("stream") if tag is True else tag
            mark = {} if tag is None else {"stream": tag}
            for _ in range(cmd["records"]["count"]):
                self._send({"type": "drovik", "device_mac": cmd["records"]["device_mac"], "data": record, **mark})
        if "stream" in cmd:
            threading.Thread(target=self._stream, args=(cmd["stream"],), daemon=True).start()
        if "reply" in cmd:
            answer = {"type": "command_result", "cmd_id": cmd.get("cmd_id"), **cmd["reply"]}
            if "hold" in cmd:
                self._held.setdefault(cmd["hold"], []).append(answer)
            else:
                timer = threading.Timer(cmd.get("delay", 0.0), self._send, args=(answer,))
                timer.daemon = True
                timer.start()
        for answer in self._held.pop(cmd.get("release"), ()):
            self._send(answer)
        if "flush_then_mark" in cmd:
            self._flush()
            open(cmd["flush_then_mark"], "w").close()
        if cmd.get("stall"):
            threading.Event().wait()
        if "exit" in cmd:
            self._flush()
            os._exit(cmd["exit"])

    def _stream(self, mac: str) -> None:
        record = make_record()
        while True:
            self._send({"type": "drovik", "device_mac": mac, "data": record})


LATE_START_GATE = "SENSOR_TEST_LATE_START_GATE"


class EmptyScansTarnik(ScriptedTarnik):
    """A ScriptedTarnik whose one-shot scans end as a discovery that found nothing does."""

    finds_nothing = True


class LateScriptedTarnik(ScriptedTarnik):
    """A ScriptedTarnik whose start-up lasts until the test opens the FIFO that LATE_START_GATE names."""

    def run(self):
        with open(os.environ[LATE_START_GATE]) as gate:
            gate.read()  # the writer's close ends it
        super().run()


class QuickProbeTarnik(ProbeTarnik):
    """The real worker with ProbeTarnik's hooks, whose device commands are cut off after 0.5 s."""

    def __init__(self, cmd_queue, result_queue, data_queue, log_path=None):
        super().__init__(cmd_queue, result_queue, data_queue, log_path, settings={"COMMAND_TIMEOUT": 0.5})


MAPS = ("_event_loops", "_event_threads", "_data_event_loops", "_data_event_threads", "_cleanup_locks",
        "_stream_turns")


async def probe_stop_device_loops(worker, cmd):
    """Stops the sensor's loops twice over; reports what is left of them."""
    mac = cmd["device_mac"]
    threads = [worker._event_threads.get(mac), worker._data_event_threads.get(mac)]
    loops = [worker._event_loops.get(mac), worker._data_event_loops.get(mac)]
    worker._stop_device_loops(mac)
    worker._stop_device_loops(mac)
    return {
        "entries": [name for name in MAPS if mac in getattr(worker, name)],
        "threads_alive": [t.is_alive() for t in threads if t is not None],
        "loops_closed": [loop.is_closed() for loop in loops if loop is not None],
        "loops_running": [loop.is_running() for loop in loops if loop is not None],
    }


async def probe_state(worker, cmd):
    """What the worker's start-up left."""
    from sensor.ketril import Ketril
    return {
        "data_log": Ketril._data_log_enabled,
        "data_log_env": os.environ.get("SENSORSKD_DATA_LOG_ENABLED"),
        "log_path": Ketril.get_log_path(),
        "threads": sorted(t.name for t in threading.enumerate()),
        "should_exit": worker._should_exit,
        "main_loop_is_running_loop": worker._main_event_loop is asyncio.get_running_loop(),
    }


class _Transport:
    """A host-stack transport's stand-in: its close() takes it out of the registry and leaves a mark."""

    def __init__(self, moniker, mark):
        self.moniker, self.mark = moniker, mark

    async def close(self):
        from sensor.ziziv_bumble import transports
        transports.pop(self.moniker, None)
        with open(self.mark, "a") as mark:
            mark.write(self.moniker + "\n")


async def probe_escape(worker, cmd):
    """Opens a recording (a Zentor connected to a simulated sensor, streaming) and two host-stack
    transports, reports where they are, then lets an interrupt escape the worker's loop."""
    import queue

    from sensor import zentor
    from sensor.ziziv_bumble import transports
    from waiting import wait_until
    from zentor_rig import Rig

    def stream():
        rig = Rig("platform", "eeg8_universal_tav")
        raw = queue.Queue(2000)
        device = rig.connected(raw)
        rig.run(device.set_subscription(zentor.DataSubscription.DNF_EEG))
        wait_until(lambda: raw.qsize() > 0)  # recorded before it is queued
        return device

    device = await asyncio.to_thread(stream)
    for moniker in ("tcp-client:a", "tcp-client:b"):
        transports[moniker] = _Transport(moniker, cmd["mark"])
    worker._publish("escape_ready", recording=device.stats["recording_path"])
    raise KeyboardInterrupt


async def probe_replay_control(worker, cmd):
    """Holds a replay as running for the MAC (its control, as a replay makes it) and reports the control;
    with "end" true, stops holding it."""
    mac = cmd["device_mac"]
    if cmd.get("end"):
        return worker._replay_controls.pop(mac, None)
    return worker._replay_controls.setdefault(mac, {"paused": False, "stop": False})


def make_record(channels: int = 8, samples: int = 16) -> Lumet:
    """A record as a sensor's data loop hands it over: channels x samples."""
    record = Lumet()
    record.deviceMac = "AA:BB:CC:DD:EE:FF"
    record.dataType = DataType.NTF_EEG
    record.sampleRate = 500.0
    record.channelCount = channels
    for c in range(channels):
        channel = []
        for i in range(samples):
            sample = Sample()
            sample.channelIndex, sample.sampleIndex, sample.timeStampInMs = c, i, 1000 + 2 * i
            sample.rawData, sample.data = i * 10 + c, 0.25 * i
            channel.append(sample)
        record.channelSamples.append(channel)
    return record


async def probe_stream(worker, cmd):
    """Publishes cmd["count"] records from a thread of their own, as a data loop does, and returns."""
    record, count, mac = make_record(), cmd["count"], cmd["device_mac"]

    def produce():
        for _ in range(count):
            worker._publish("drovik", device_mac=mac, data=record)

    threading.Thread(target=produce, name="records", daemon=True).start()
    return True


async def probe_publish(worker, cmd):
    """Publishes cmd["count"] records and as many results, numbered, on the main loop."""
    record = make_record()
    for index in range(cmd["count"]):
        worker._publish("drovik", device_mac=cmd["device_mac"], data=record, index=index)
        worker._publish("probe_result", index=index)
    return True


async def probe_publish_messages(worker, cmd):
    """Publishes cmd["messages"], each a "drovik" message's fields, in one turn of the main loop."""
    for message in cmd["messages"]:
        worker._publish("drovik", **message)
    return True


SENSOR_MAPS = ("_zentors", "_raw_bufs", "_data_ctxs", "_data_tasks", "_battery_tasks", "_reconnect_info",
               "_dongle_assignments", "_device_states")


async def probe_sensor_state(worker, cmd):
    """Where the sensor is held: the maps that hold its MAC, its state, its reconnect record (count and
    whether an attempt is pending), the dongles held and the process's threads."""
    mac = cmd["device_mac"]
    record = worker._reconnect_info.get(mac)
    backend = worker._ble_backend
    return {
        "maps": [name for name in SENSOR_MAPS if mac in getattr(worker, name)],
        "state": worker._device_states.get(mac),
        "record": None if record is None else {"attempts": record["attempts"], "pending": record["task"] is not None,
                                               "normal_disconnect": record["normal_disconnect"]},
        "busy": sorted(backend._busy) if backend is not None else [],
        "threads": sorted(t.name for t in threading.enumerate()),
    }


class _LinkRecorder:
    """A device object that keeps the link-loss callbacks the worker hands it, and how long each of its
    connects took."""

    def __init__(self, device, callbacks, times):
        self._device, self._callbacks, self._times = device, callbacks, times

    async def connect(self, on_disconnect, raw_q):
        self._callbacks.append(on_disconnect)
        started = time.perf_counter()
        try:
            return await self._device.connect(on_disconnect, raw_q)
        finally:
            self._times.append(time.perf_counter() - started)

    def __getattr__(self, name):
        return getattr(self._device, name)


async def probe_record_links(worker, cmd):
    """From now on the worker's device objects keep their link-loss callbacks and connect times in order."""
    from sensor import zentor
    made, callbacks, times = zentor.Zentor, [], []
    worker._link_callbacks, worker._connect_times = callbacks, times
    zentor.Zentor = lambda *args, **kwargs: _LinkRecorder(made(*args, **kwargs), callbacks, times)
    return True


async def probe_connect_times(worker, cmd):
    """The device objects' connect times in seconds since the last look, in order."""
    times = list(worker._connect_times)
    worker._connect_times.clear()
    return times


async def probe_fire_link_callback(worker, cmd):
    """Calls the link-loss callback of the cmd["index"]th connection, as a late report of its loss."""
    worker._link_callbacks[cmd["index"]](None)
    return len(worker._link_callbacks)


async def probe_break_contexts(worker, cmd):
    """While cmd["broken"] holds, a sensor's data context cannot be made."""
    from sensor import velmora
    if not hasattr(worker, "_context_class"):
        worker._context_class = velmora.OmbrelDataCtx

    def refuse(*args, **kwargs):
        raise RuntimeError("no context today")

    velmora.OmbrelDataCtx = refuse if cmd["broken"] else worker._context_class
    return True


async def on_command_loop(worker, mac, coroutine):
    return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(coroutine, worker._event_loops[mac]))


async def probe_stream_on(worker, cmd):
    """Inits the sensor's data context and starts its stream, on its command loop as the commands do."""
    context = worker._data_ctxs[cmd["device_mac"]]

    async def start():
        return await context.init(16) and await context.start_streaming()
    return await on_command_loop(worker, cmd["device_mac"], start())


async def probe_context_view(worker, cmd):
    """What a replay must leave alone in the sensor's live data context: its configuration, whether it
    counts as initialised and as transferring, and what waits in its raw queue."""
    context = worker._data_ctxs[cmd["device_mac"]]
    return {"config": context.dump_replay_config(), "has_init": context.hasInit(),
            "transferring": context.isDataTransfering, "raw": context._rawDataBuffer.qsize()}


async def probe_waiting_producers(worker, cmd):
    """How many record producers wait for room in the worker's record lane."""
    return worker._outbound.waiting_producers


async def probe_battery(worker, cmd):
    """Reads the battery through the device object on its command loop: the level, or the failure's text."""
    device = worker._zentors[cmd["device_mac"]]
    try:
        return await on_command_loop(worker, cmd["device_mac"], device.get_battery_level())
    except Exception as error:
        return f"{type(error).__name__}: {error}"


async def probe_reconnect_requests(worker, cmd):
    """Makes cmd["count"] reconnect requests for the sensor, each after the last one's attempt has ended."""
    mac = cmd["device_mac"]
    for _ in range(cmd["count"]):
        await asyncio.to_thread(worker._schedule_reconnect, mac)
        record = worker._reconnect_info.get(mac)
        task = record and record["task"]
        if task is not None:
            await asyncio.wrap_future(task)
    record = worker._reconnect_info.get(mac)
    return None if record is None else record["attempts"]


async def probe_keep_attempt(worker, cmd):
    """Keeps the sensor's pending reconnect attempt for a later look: whether there is one."""
    record = worker._reconnect_info.get(cmd["device_mac"])
    worker._kept_attempt = record and record["task"]
    return worker._kept_attempt is not None


async def probe_kept_attempt(worker, cmd):
    """Whether the kept attempt was cancelled."""
    return worker._kept_attempt.cancelled()


async def probe_pollers(worker, cmd):
    """How many battery pollers run on the sensor's command loop."""
    async def count():
        await asyncio.sleep(0)  # a poller cancelled just before ends first
        return sum(1 for task in asyncio.all_tasks()
                   if getattr(task.get_coro(), "__qualname__", "") == "Tarnik._battery_loop")
    return await on_command_loop(worker, cmd["device_mac"], count())


async def probe_failing_pumps(worker, cmd):
    """From now on a new data context's pump fails its first cmd["count"] starts, then runs."""
    from sensor import velmora
    made = getattr(worker, "_context_class", velmora.OmbrelDataCtx)
    worker._context_class = made
    failures = {"left": cmd["count"]}

    def fail_first():
        if failures["left"] > 0:
            failures["left"] -= 1
            raise RuntimeError("pump broke")

    class FailingPumps(made):
        async def _process_data(self, *args):
            fail_first()
            return await super()._process_data(*args)

        async def _processUniversalData(self, *args):
            fail_first()
            return await super()._processUniversalData(*args)

    velmora.OmbrelDataCtx = FailingPumps
    return True


async def probe_replay_calls(worker, cmd):
    """Given cmd["names"], a new data context counts the calls of its methods of those names, each of which still
    runs; the counts so far."""
    from sensor import velmora
    made = getattr(worker, "_context_class", velmora.OmbrelDataCtx)
    worker._context_class = made
    if "names" in cmd:
        counts = worker._replay_calls = dict.fromkeys(cmd["names"], 0)

        def counted(name):
            def call(self, *args):
                counts[name] += 1
                return getattr(made, name)(self, *args)
            return call

        velmora.OmbrelDataCtx = type("CountingCalls", (made,), {name: counted(name) for name in cmd["names"]})
    return dict(worker._replay_calls)


async def probe_raw_drops(worker, cmd):
    """The notifications the sensor's device object dropped on a full raw queue."""
    return worker._zentors[cmd["device_mac"]].stats["raw_drops"]


def _sanitizer_live_bytes() -> Callable[[], int] | None:
    """ASan's count of the bytes its allocator has handed out and not taken back, when it is loaded."""
    live = getattr(ctypes.CDLL(None), "__sanitizer_get_current_allocated_bytes", None)
    if live is not None:
        live.restype = ctypes.c_size_t
    return live


async def probe_memory(worker, cmd):
    """The memory the worker holds: its resident memory; under ASan the allocator's live bytes instead, as its
    quarantine keeps freed blocks resident (up to 256 MB) to catch a late use of them."""
    live = _sanitizer_live_bytes()
    return live() if live is not None else rss_bytes(os.getpid())


async def probe_live_objects(worker, cmd):
    """How many objects of each type that cmd["types"] names (module.qualname) the worker holds after a full
    collection: what a connection or a replay made is gone once it has ended."""
    gc.collect()
    counts = dict.fromkeys(cmd["types"], 0)
    for item in gc.get_objects():
        name = f"{type(item).__module__}.{type(item).__qualname__}"
        if name in counts:
            counts[name] += 1
    return counts


PROBES: dict[str, Callable[..., Any]] = {
    "memory": probe_memory,
    "live_objects": probe_live_objects,
    "pollers": probe_pollers,
    "failing_pumps": probe_failing_pumps,
    "replay_calls": probe_replay_calls,
    "raw_drops": probe_raw_drops,
    "sensor_state": probe_sensor_state,
    "record_links": probe_record_links,
    "fire_link_callback": probe_fire_link_callback,
    "connect_times": probe_connect_times,
    "break_contexts": probe_break_contexts,
    "stream_on": probe_stream_on,
    "context_view": probe_context_view,
    "waiting_producers": probe_waiting_producers,
    "battery": probe_battery,
    "reconnect_requests": probe_reconnect_requests,
    "keep_attempt": probe_keep_attempt,
    "kept_attempt": probe_kept_attempt,
    "device_loops": probe_device_loops,
    "connected": probe_connected,
    "stop_device_loops": probe_stop_device_loops,
    "state": probe_state,
    "escape": probe_escape,
    "stream": probe_stream,
    "publish": probe_publish,
    "publish_messages": probe_publish_messages,
    "replay_control": probe_replay_control,
}


class WorkerHarness:
    """One worker and the application's ends of its two lanes and its records pipe."""

    _ids = itertools.count(1)

    def __init__(self, worker_class: type[tarnik.Tarnik] = tarnik.Tarnik, *, log_path: str | None = None,
                 settings: dict[str, Any] | None = None, result_size: int = QUEUE_SIZE,
                 env: dict[str, str] | None = None) -> None:
        self.cmd_queue = tarnik._MessageLane(CMD_QUEUE_SIZE, False)
        self.result_queue = tarnik._MessageLane(result_size, True)
        self.data_queue = RecordQueue(tarnik._RecordPipe())
        queues = (self.cmd_queue, self.result_queue, self.data_queue.pipe, log_path)
        self.worker = worker_class(*queues, settings=settings) if settings else worker_class(*queues)
        self.backlog: list[Message] = []  # results read while waiting for another
        self.env = dict(env or {})  # the child's environment beside this process's own

    def start(self) -> "WorkerHarness":
        # The child takes this process's environment as it starts: set for that moment only.
        with _ENVIRONMENT:
            saved = {name: os.environ.get(name) for name in self.env}
            os.environ.update(self.env)
            try:
                self.worker.start()
            finally:
                for name, value in saved.items():
                    if value is None:
                        os.environ.pop(name, None)
                    else:
                        os.environ[name] = value
        return self

    def __enter__(self) -> "WorkerHarness":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    def send(self, kind: str, **fields: Any) -> Message:
        command = {"type": kind, **fields}
        self.cmd_queue.put(command, timeout=WAIT)
        return command

    def request(self, kind: str, **fields: Any) -> Message:
        """Sends a command with a fresh cmd_id and returns its answer."""
        cmd_id = f"cmd-{next(self._ids)}"
        self.send(kind, cmd_id=cmd_id, **fields)
        return self.answer(cmd_id)

    def next_result(self, timeout: float = WAIT) -> Message:
        if self.backlog:
            return self.backlog.pop(0)
        return self.result_queue.get(timeout=timeout)

    def wait_for(self, condition: Callable[[Message], bool], timeout: float = WAIT) -> Message:
        """The first result, in order, for which `condition` holds; the others stay for later reads."""
        for index, message in enumerate(self.backlog):
            if condition(message):
                return self.backlog.pop(index)
        deadline = time.monotonic() + timeout
        while True:
            message = self.result_queue.get(timeout=max(0.0, deadline - time.monotonic()))
            if condition(message):
                return message
            self.backlog.append(message)

    def answer(self, cmd_id: Any, timeout: float = WAIT) -> Message:
        return self.wait_for(lambda m: m.get("type") == "command_result" and m.get("cmd_id") == cmd_id, timeout)

    def answer_and_records(self, cmd_id: Any, reading_after: float = 0.0) -> tuple[Message, list]:
        """The answer of the replay `cmd_id` and the records it reports sent, read off the data queue while the
        replay runs, as the application reads them, from `reading_after` seconds on (an application busy until
        then): a replay ends once its records went out, which they do only as far as they are read."""
        records: list = []
        expected: list[int] = []  # the answer's count, once it came
        ended = threading.Event()

        def read() -> None:
            if ended.wait(reading_after):
                return
            while not ended.is_set() and (not expected or len(records) < expected[0]):
                try:
                    records.append(self.data_queue.get(timeout=0.05)["data"])
                except Empty:
                    pass

        reader = threading.Thread(target=read, name="replay records", daemon=True)
        reader.start()
        try:
            answer = self.answer(cmd_id)
            expected.append(answer.get("records", 0))
            reader.join(WAIT)
        finally:
            ended.set()
        return answer, records

    def kind(self, kind: str, timeout: float = WAIT) -> Message:
        return self.wait_for(lambda m: m.get("type") == kind, timeout)

    def probe(self, probe: str, device_mac: str = "AA:BB:CC:DD:EE:FF", **fields: Any) -> Any:
        """The result of a probe of ProbeTarnik, run in the worker."""
        answer = self.request("connect", probe=probe, device_mac=device_mac, **fields)
        assert answer["success"], answer
        return answer["result"]

    def terminate(self, timeout: float = WAIT) -> int | None:
        """Sends "terminate" and waits for the worker's end; its exit status."""
        self.send("terminate")
        self.worker.join(timeout)
        return self.worker.exitcode

    def close(self) -> None:
        if self.worker.is_alive():
            try:
                self.cmd_queue.put({"type": "terminate"}, timeout=1.0)
            except Exception:
                pass
            self.worker.join(WAIT)
        if self.worker.is_alive():
            self.worker.kill()
            self.worker.join(WAIT)
        for lane in (self.cmd_queue, self.result_queue):
            lane.close()
        self.data_queue.close()


def send_records(pipe, count: int, size: int) -> None:
    """In a spawned child: sends `count` record messages, each with `size` bytes, on the records pipe `pipe`
    (its write end, all the child gets of it) through the worker's records lane, and returns once they are in
    the pipe."""
    try:
        pipe.fileno()
    except ValueError:
        pass
    else:
        raise AssertionError("the child holds the records pipe's read end")
    import queue
    lanes = tarnik._Outbound(queue.Queue(), pipe)
    lanes.start()
    for index in range(count):
        lanes.publish("drovik", index=index, blob=bytes(size))
    assert lanes.finish(WAIT) and lanes.lost == 0


# Bare spawned children for the benchmarks' baselines: the same queues without a worker.

def bare_records(out, count: int) -> None:
    """Puts `count` record messages on `out`, as fast as it takes them."""
    record = make_record()
    for _ in range(count):
        out.put({"type": "drovik", "device_mac": "AA:BB:CC:DD:EE:FF", "data": record})


def bare_echo(inbox, outbox) -> None:
    """Sends back every item it receives, until None."""
    while (item := inbox.get()) is not None:
        outbox.put(item)


def bare_idle(inbox, outbox) -> None:
    """Says it runs, then waits for one item."""
    outbox.put("running")
    inbox.get()


def rss_bytes(pid: int) -> int:
    """The resident memory of process `pid`."""
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def lane_messages(sizes: list[int]) -> list[Message]:
    """One message of each of `sizes` bytes, numbered."""
    return [{"index": index, "blob": bytes(size)} for index, size in enumerate(sizes)]


def exchange_on_lane(lane, sizes: list[int]) -> None:
    """In a spawned child: its side of the message lane `lane`, the only ends it got of it. A lane that the child
    writes gets lane_messages(sizes), in order; one that it reads must bring them."""
    if _has_end(lane.fileno):
        assert not _has_end(lane.qsize), "the child holds both sides of the lane"
        for message in lane_messages(sizes):
            assert lane.get(timeout=WAIT) == message
    else:
        for message in lane_messages(sizes):
            lane.put(message, timeout=WAIT)


def _has_end(call: Callable[[], Any]) -> bool:
    try:
        call()
    except ValueError:  # that end is closed, or was never given
        return False
    return True
