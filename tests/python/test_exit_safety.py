"""Exit safety: application daemon threads loop on an SDK call and are inside it when the main thread
returns. Every run must exit with status 0 and print no fault, whatever the threads were doing."""

import ast
import ctypes
import math
import pathlib
import re
import textwrap

import pytest
from exit_runs import unclean_exits
from waiting import bound

# 0.95**60 ≈ 4.6%: a fault that shows in one run of twenty slips through sixty runs less than once in twenty.
RUNS = 60
# A case's runs are made by this many test items of an equal share each, which the workers take side by side:
# one item of sixty runs of a heavy case would hold its worker long after the others are done.
SHARES = 4
# A run that forks while streaming takes seconds (a worker, a stream, a child): its case in more, shorter items, so
# that an item stays well inside the per-test time-out on a loaded machine.
STREAMING_SHARES = 12
THREADS = 3
FIRST_CALLS = bound(10)  # s: the bound on the threads' first calls

# Each thread sets its event once its first call has returned (or, for a call that never returns, just
# before it), so the main thread returns while every thread is in its loop. The host then takes a while to
# finalise, as with an application object that is slow to close, so that a wait which wakes now and then
# to take the GIL back wakes inside the finalisation.
APPLICATION = """
import os, sys, threading, time
from slow_finaliser import finalise_slowly
os.environ["HOME"] = os.getcwd()  # default log paths stay in this run's own folder
THREADS = {threads}

finalise_slowly(0.15)  # longer than the slices in which the SDK's blocking calls wait
{setup}

def wait_for_the_end_if_refused(error, went):
    # The host makes no thread once it shuts down: a thread that wanted one waits for the end.
    if str(error) != "can't create new thread at interpreter shutdown":
        raise error
    went.set()
    threading.Event().wait()

def application_thread(index, went):
    try:
        while True:
{call}
            went.set()
    except RuntimeError as error:
        # Once the exit hook has stopped the SDK loop, a late call fails at once with this error.
        if str(error) != "the SDK event loop has ended: the interpreter is exiting":
            raise
    finally:
        went.set()  # a thread that failed must not hold up the main thread: its traceback tells why

went = [threading.Event() for _ in range(THREADS)]
for index, event in enumerate(went):
    threading.Thread(target=application_thread, args=(index, event), daemon=True).start()
if not all(event.wait({first_calls}) for event in went):
    sys.exit("an application thread never got going")
"""


def spread(cases, shares=SHARES):
    """Each case as `shares` test items, each of which makes RUNS // shares of the case's runs."""
    assert RUNS % shares == 0
    return [pytest.param(*case.values, shares, id=f"{case.id} #{share + 1}", marks=case.marks)
            for case in cases for share in range(shares)]


def application(setup, call):
    return APPLICATION.format(
        threads=THREADS, first_calls=FIRST_CALLS, setup=setup,
        call=textwrap.indent(textwrap.dedent(call).strip(), " " * 12),
    )


# s: the bound on a forked child's life; its exit runs the SDK's exit steps and a slow finalisation. Short of
# sync_call's own 10 s time-out, with room for a loaded machine (4 s was missed at load 50).
CHILD_LIFE = math.ceil(bound(8))
# A child stuck in fork handling ends by SIGALRM instead of outliving the run; registered before the SDK
# loads, so that it runs before the SDK's own handlers in the child.
BOUNDED_FORK = f"""
import signal
os.register_at_fork(after_in_child=lambda: signal.alarm({CHILD_LIFE}))
"""

# The sanitized run's ASan runtime (GCC 12's) holds none of its allocator's locks across a fork: a child forked
# while another thread of its parent held one waits for it for good at its first allocation that needs it. A
# thread that the child starts at once needs them first, its allocation cache being empty.
ASAN_LOADED = hasattr(ctypes.CDLL(None), "__asan_init")

KETRIL = """
from sensor.ketril import Ketril
Ketril.set_data_log_enabled(True)
"""

APPLICATION_HANDLER = KETRIL + """
import logging

class Formatting(logging.Handler):
    def emit(self, record):
        self.format(record)

for name in ("sensor_sdk", "sensor_sdk_controller"):
    logging.getLogger(name).addHandler(Formatting())
"""

OPEN_LOG_FILES = """
Ketril.set_log_path("sdk.txt")
Ketril.set_controller_log_path("controller.txt")
"""
LOG_FILES = KETRIL + OPEN_LOG_FILES

RECORD_CALLS = """
Ketril.d("T", "debug")
Ketril.data("T", "data")
Ketril.i("T", "info")
Ketril.w("T", "warning")
Ketril.e("T", "error")
Ketril.controller("T", "controller")
try:
    raise ValueError("handled")
except ValueError:
    Ketril.exception("T", "exception")
"""

SDK_LOOP = """
from sensor import mossun

async def answer():
    return 42
"""

# The private SDK loop runs before the threads start: on a slow machine its start alone may outlast the wait for
# the threads' first calls.
STARTED_SDK_LOOP = SDK_LOOP + """
mossun.sync_call(answer())
"""

ASYNC_CALLERS = STARTED_SDK_LOOP + """
import asyncio

async def await_repeatedly(went):
    while True:
        await mossun.async_call(answer())
        went.set()
"""

WRITERS = """
from sensor import quillet
writers = [quillet.BinRecordWriter(f"w{i}_20240101_120000.bin") for i in range(THREADS)]
"""

RECORDING = """
from sensor import quillet
writer = quillet.BinRecordWriter("rec_20240101_120000.bin")
writer.write_config({"device_name": "exit"})
for k in range(20):
    writer.write_data(bytes([k]) * 32)
writer.close()
recording = writer.path
"""

RECORDS = """
import pickle
from sensor.drovik import DataType, Lumet, Sample
from sensor.pallox import Pallox
record = Lumet()
record.dataType = DataType.NTF_EMG
record.channelSamples = [[Sample() for _ in range(32)] for _ in range(4)]
wire = record.to_flatbuffers()
pools = [Pallox() for _ in range(THREADS)]
"""

DATA_CONTEXTS = """
import asyncio, queue
from sensor import velmora, zentor
contexts = [velmora.OmbrelDataCtx(None, "AA:BB:CC:DD:EE:%02d" % i, queue.Queue(2000)) for i in range(THREADS)]
for ctx in contexts:
    ctx.notifyDataFlag = zentor.DataSubscription.DNF_CONCAT_BLE
    ctx._is_data_transfering = True

async def intake_briefly(ctx):
    for _ in range(20):
        ctx._rawDataBuffer.put(bytes.fromhex("55041000017F08"))
    try:
        await asyncio.wait_for(ctx._process_data(queue.Queue(10), print), 0.02)
    except asyncio.TimeoutError:
        pass
"""

WINRT_PATCH = """
import asyncio, logging, platform
import fake_winrt
from sensor import fennal

class Modules:  # what the fakes need of pytest's monkeypatch
    def setitem(self, mapping, key, value):
        mapping[key] = value

platform.system = lambda: "Windows"
fake_winrt.install_bindings(Modules(), fake_winrt.parameters_class(throughput_optimized=fake_winrt.ClassProperty()))
Client = fake_winrt.install_client(Modules())
fennal.apply()
fennal.logger.setLevel(logging.DEBUG)
fennal.logger.addHandler(logging.StreamHandler(open(os.devnull, "w")))
clients = [Client(fake_winrt.Device()) for _ in range(THREADS)]
"""

ZENTORS = """
import asyncio, queue
from sensor import zentor
from sim import PRESETS, SimSensorCore
from sim.fake_bleak import FakeBleakBackend
from sim.protocol import GATT

shared = asyncio.new_event_loop()
threading.Thread(target=shared.run_forever, name="zentor_event", daemon=True).start()
gatt = GATT["TAV"]
config = PRESETS["eeg8_universal_tav"].with_settings(
    fast=True, faults=[{"action": "delay", "op": "GET_BATTERY", "value": 0.05}])
devices = []
for i in range(THREADS):
    core = SimSensorCore(config)
    device = zentor.Zentor("sim", gatt["cmd"], gatt["data"], False, None, shared, "TAV",
                           {"backend": FakeBleakBackend, "sim": core})
    asyncio.run_coroutine_threadsafe(device.connect(lambda client: None, queue.Queue(4)), shared).result(10)
    devices.append(device)
"""

STREAM_CONTEXTS = """
import asyncio, queue
from sensor import velmora
from sensor.ketril import Ketril
Ketril.set_data_log_enabled(True)

class Device:
    _is_universal_stream = False
    zentor_event_loop = None
    def get_chip_type(self):
        from sensor.brisel import BLEChipType
        return BLEChipType.TAV
    async def start_streaming(self, raw):
        await asyncio.sleep(0)
    async def stop_streaming(self):
        await asyncio.sleep(0)

contexts = [velmora.OmbrelDataCtx(Device(), "AA:BB:CC:DD:EE:%02d" % i, queue.Queue(2000), print)
            for i in range(THREADS)]
for ctx in contexts:
    ctx._last_progress_time = 0.0  # stalled since 1970: every tick warns
    ctx._is_data_transfering = True
    ctx._rawDataBuffer.put(b"\\x01")
open("not_a_folder", "w").close()
"""

WORKER_LANES = """
from sensor import tarnik
results, records = tarnik._MessageLane(1, True), tarnik._RecordPipe()
lanes = tarnik._Outbound(results, records)
lanes.start()
"""

CLEANUP_LOCK = """
import asyncio
from sensor import tarnik
lock = tarnik._CleanupLock()

async def take_turns(went):
    while True:
        async with lock:
            await asyncio.sleep(0)
        went.set()
"""

WORKER_LOOPS = """
from sensor import tarnik
worker = tarnik.Tarnik(tarnik._MessageLane(50, False), tarnik._MessageLane(2000, True), tarnik._RecordPipe())
"""

# A worker object with outbound lanes that are never started: records wait for room.
WORKER_OBJECT = """
import asyncio, types
from sensor import gavrin, quillet, tarnik, velmora
queues = [tarnik._MessageLane(50, False), tarnik._MessageLane(2000, True), tarnik._RecordPipe()]
worker = tarnik.Tarnik(*queues)
worker._outbound = tarnik._Outbound(queues[1], queues[2])
"""

WORKER_SENSORS = WORKER_OBJECT + """
import sensor.ziziv_bumble.client  # bumble's first import, which a dongle's assignment needs, is no call under test
worker._ble_backend = gavrin.BumbleBackend([f"tcp-client:x:{i}" for i in range(THREADS)])
for index in range(THREADS):
    worker._ensure_device_loops(f"AA:BB:CC:DD:EE:{index:02}")

def connected(mac):
    worker._assign_dongle(mac)
    worker._zentors[mac] = types.SimpleNamespace(last_command_failure_time=None)
    worker._raw_bufs[mac] = buf = velmora.BytesQueue(4)
    worker._data_ctxs[mac] = velmora.OmbrelDataCtx(None, mac, buf)
"""

WORKER_REPLAY = WORKER_OBJECT + """
made = velmora.OmbrelDataCtx(None, "AA:BB:CC:DD:EE:FF", velmora.BytesQueue(4))
config = quillet.encode_bin_config(made.dump_replay_config())
made.close()
writer = quillet.BinRecordWriter("replay.bin")
writer.write_record(quillet.BIN_RECORD_CONFIG, config, 0)
for ts in range(3000):
    writer.write_record(quillet.BIN_RECORD_DATA, bytes(range(20)), ts)
writer.close()
"""

WORKER_PROXY = """
import asyncio
from sensor.dorvalt import Dorvalt
proxy = Dorvalt()
proxy.start()
"""

WORKER_PROFILES = WORKER_PROXY + """
from sensor.ombrel import DeviceStateEx, Ombrel
ready = Ombrel(mac="AA:BB:CC:DD:EE:FF", dorvalt=proxy)
ready._set_device_state(DeviceStateEx.Ready)
refused = Ombrel(mac="AA:BB:CC:DD:EE:00", dorvalt=proxy)  # a sensor the worker never scanned
profiles = {p.BLEDevice.Address: p for p in (ready, refused)}
proxy.on_device_message = lambda mac, msg: profiles[mac]._on_subprocess_message(msg) if mac in profiles else None
"""

# The profiles over a scripted worker that answers the one init and start made here and no command after them:
# a thread's device operation, whichever it is, waits for its answer while the interpreter exits.
UNANSWERED_PROFILES = """
import random
from sensor import tarnik
from worker_harness import ScriptedTarnik
tarnik.Tarnik = ScriptedTarnik
""" + WORKER_PROFILES + """
answered = {"success": True, "result": True}
proxy.send_command({"type": "script", "on": {"init": {"reply": {**answered, "device_info": None}},
                                             "start_notification": {"reply": answered}}})
assert ready.init(16, 0) and ready.startDataNotification()
"""

# The controller over a scripted worker: a one-shot scan of this period waits 0.2 s for an answer that never comes.
CONTROLLER = """
from sensor import tarnik
from worker_harness import ScriptedTarnik
tarnik.Tarnik = ScriptedTarnik
from sensor.pravenor import PravenorInstance as sdk
sdk._ensure_dorvalt()
"""

# With a worker whose discoveries, 0.2 s each, find nothing.
CONTROLLER_SCANS = CONTROLLER.replace("ScriptedTarnik", "EmptyScansTarnik")

# With a recording whose replay the scripted worker never answers.
CONTROLLER_RECORDING = CONTROLLER + """
from sensor import quillet
writer = quillet.BinRecordWriter("r.bin")
writer.write_config({"device_mac": "AA:BB:CC:DD:EE:01"})
writer.close()
"""

# With the profile of that recording's replay, whose controls the scripted worker never answers either.
CONTROLLER_REPLAYED = CONTROLLER_RECORDING + """
import asyncio, random
sdk.replayBinFile("r.bin", timeout=0.2)
replayed = sdk.getSensor("AA:BB:CC:DD:EE:01")
"""

CASES = [
    # The same wait in plain Python: the runs themselves exit cleanly.
    pytest.param("import queue\nempty = queue.Queue()", "went.set()\nempty.get()", id="queue.Queue.get blocked"),
    # The logging facade.
    pytest.param(
        KETRIL, 'Ketril.get_log_dir()\nKetril.get_default_log_path("p")', id="Ketril log dir and default path"
    ),
    pytest.param(APPLICATION_HANDLER, RECORD_CALLS, id="Ketril records into an application handler"),
    # With an application handler too: records made after the exit hook stopped the writers would
    # otherwise reach the host's last-resort handler, which prints the exception record's traceback.
    pytest.param(APPLICATION_HANDLER + OPEN_LOG_FILES, RECORD_CALLS, id="Ketril records into the log files"),
    pytest.param(
        "from sensor.ketril import _RecordQueue\nempty = _RecordQueue(4)",
        "went.set()\nempty.get()",
        id="_RecordQueue.get blocked",
    ),
    pytest.param(
        "from sensor.ketril import _RecordQueue\nfull = _RecordQueue(1)\nfull.put('taken')",
        "went.set()\nfull.put('waiting')",
        id="_RecordQueue.put blocked",
    ),
    pytest.param(
        "from sensor.tarnik import _MessageLane\nempty = _MessageLane(4, True)",
        "went.set()\nempty.get()",
        id="_MessageLane.get blocked",
    ),
    pytest.param(
        "from sensor.tarnik import _MessageLane\nfull = _MessageLane(1, False)\nfull.put('taken')",
        "went.set()\nfull.put('waiting')",
        id="_MessageLane.put blocked",
    ),
    pytest.param(
        "from sensor.velmora import BytesQueue\nempty = BytesQueue(4)",
        "went.set()\nempty.get()",
        id="BytesQueue.get blocked",
    ),
    pytest.param(
        "from sensor.velmora import BytesQueue\nfull = BytesQueue(1)\nfull.put(b'taken')",
        "went.set()\nfull.put(b'waiting')",
        id="BytesQueue.put blocked",
    ),
    pytest.param(
        "from sensor.velmora import BytesQueue\nunfinished = BytesQueue(1)\nunfinished.put(b'never done')",
        "went.set()\nunfinished.join()",
        id="BytesQueue.join blocked",
    ),
    pytest.param(
        KETRIL,
        'Ketril.set_log_path("a.txt")\nKetril.i("T", "a")\nKetril.set_log_path("b.txt")\nKetril.i("T", "b")',
        id="Ketril.set_log_path alternating two files",
    ),
    pytest.param(
        LOG_FILES,
        """
        if index == 0:
            Ketril.stop()
            Ketril.set_log_path("sdk.txt")
        else:
            Ketril.i("T", "queued")
        """,
        id="Ketril.stop while others log",
    ),
    pytest.param(
        KETRIL,
        """
        Ketril.enable_file_log(False)
        Ketril.enable_file_log(True)
        Ketril.set_controller_log_path("controller.txt")
        Ketril.controller("T", "switched")
        Ketril.enable_controller_log(False)
        """,
        id="Ketril file switches of both channels",
    ),
    pytest.param(
        BOUNDED_FORK + LOG_FILES,
        """
        if index == 0:
            try:
                pid = os.fork()
            except RuntimeError:  # the host refuses to fork once it is exiting
                return
            if pid == 0:
                os._exit(0)
            status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            assert status == 0, f"the forked child ended with {status}"
        else:
            Ketril.i("T", "writing")
        """,
        id="fork while the log writers write",
    ),
    # The SDK loop.
    pytest.param(STARTED_SDK_LOOP, "mossun.sync_call(answer())", id="mossun.sync_call"),
    pytest.param(
        ASYNC_CALLERS, "asyncio.run(await_repeatedly(went))", id="mossun.async_call from the threads' own loops"
    ),
    pytest.param(SDK_LOOP, "mossun.async_exec(answer())", id="mossun.async_exec"),
    pytest.param(SDK_LOOP, "mossun.checkRunLoop()", id="mossun.checkRunLoop"),
    pytest.param(
        SDK_LOOP,
        # A call handed over just before Terminate stopped the loop waits its whole time-out: a short one.
        "mossun.Terminate() if index == 0 else mossun.sync_call(answer(), 1)",
        id="mossun.Terminate racing sync_call callers",
    ),
    # Recordings.
    pytest.param(
        WRITERS,
        "writers[index].write_data(bytes(64))\nwriters[index].flush()",
        id="BinRecordWriter.write_data and flush",
    ),
    pytest.param(WRITERS, 'writers[index].write_data("not bytes")', id="BinRecordWriter refusing a write, which logs"),
    pytest.param(RECORDING, "for _ in quillet.iter_bin_records(recording): pass", id="iter_bin_records"),
    pytest.param(
        RECORDING + "files = [open(recording, 'rb') for _ in range(THREADS)]",
        "quillet.read_bin_record_at(files[index], 0)",
        id="read_bin_record_at",
    ),
    pytest.param(RECORDING, "quillet.read_bin_config(recording)", id="read_bin_config"),
    pytest.param(
        RECORDING + "import shutil\nfor i in range(THREADS):\n    os.mkdir(f'old{i}')",
        "shutil.copy(recording, f'old{index}')\nquillet.clean_bin_files(f'old{index}')",
        id="clean_bin_files",
    ),
    # Records.
    pytest.param(
        RECORDS,
        """
        pool = pools[index]
        pool.release_drovik(Lumet.from_flatbuffers_pooled(wire, pool.acquire_drovik(), pool))
        """,
        id="Lumet.from_flatbuffers_pooled with a Pallox",
    ),
    pytest.param(RECORDS, "pickle.loads(pickle.dumps(record))", id="pickling a record"),
    pytest.param(
        DATA_CONTEXTS,
        """
        try:
            ctx = velmora.OmbrelDataCtx(None, "AA:BB:CC:DD:EE:FF", queue.Queue())
        except RuntimeError as error:
            wait_for_the_end_if_refused(error, went)
        ctx.clear()
        ctx.close()
        """,
        id="OmbrelDataCtx made, cleared and closed (its watchdog thread)",
    ),
    # A call out of C++ made inside a C++ exception's handler (a failure being logged).
    pytest.param(
        "import _sensor_glue_probe as probe",
        "probe.call_inside_handler(lambda: time.sleep(0.001))",
        id="a call into Python from inside a C++ handler",
    ),
    pytest.param(
        "import _sensor_glue_probe as probe",
        """
        try:
            probe.start_waiting_thread("owned", True).close()
        except RuntimeError as error:
            wait_for_the_end_if_refused(error, went)
        """,
        id="owned threads started and closed",
    ),
    pytest.param(DATA_CONTEXTS, "asyncio.run(intake_briefly(contexts[index]))", id="OmbrelDataCtx intake"),
    pytest.param(DATA_CONTEXTS, "contexts[index].clear()", id="OmbrelDataCtx.clear beside others"),
    pytest.param(
        DATA_CONTEXTS,
        "asyncio.run(intake_briefly(contexts[0])) if index == 0 else contexts[0].clear()",
        id="OmbrelDataCtx.clear beside an intake of the same context",
    ),
    pytest.param(
        DATA_CONTEXTS.replace("queue.Queue(", "velmora.BytesQueue("),
        "asyncio.run(intake_briefly(contexts[index]))",
        id="OmbrelDataCtx intake through BytesQueues",
    ),
    pytest.param(
        WINRT_PATCH,
        "asyncio.run(clients[index].connect(False))\nclients[index]._requester.requests.clear()",
        id="WinRT client connecting through the high-throughput patch",
    ),
    # A command waits on the shared loop for its delayed answer; the loop thread records a stream that
    # overflows its raw queue.
    pytest.param(
        ZENTORS,
        """
        try:
            asyncio.run(devices[index].get_battery_level())
        except zentor.ZentorTimeoutError:
            pass  # sixteen interpreters at once may keep the answer out longer than a command waits
        """,
        id="Zentor command in flight",
    ),
    pytest.param(
        ZENTORS,
        """
        try:
            asyncio.run(devices[index].set_subscription(zentor.DataSubscription.DNF_EEG))
        except zentor.ZentorTimeoutError:
            pass  # sixteen interpreters at once may keep the answer out longer than a command waits
        zentor.close_all_recordings()
        """,
        id="Zentor recording a stream, recordings closed beside it",
    ),
    pytest.param(STREAM_CONTEXTS, "contexts[index]._watchdog_step(1.0)", id="OmbrelDataCtx watchdog ticks"),
    pytest.param(
        STREAM_CONTEXTS,
        """
        try:
            velmora.OmbrelDataCtx(Device(), "AA:BB:CC:DD:EE:FF", queue.Queue(), print).close()
        except RuntimeError as error:
            wait_for_the_end_if_refused(error, went)
        """,
        id="OmbrelDataCtx constructor asking the device object",
    ),
    pytest.param(
        STREAM_CONTEXTS,
        """
        ctx = contexts[index]
        asyncio.run(ctx.stop_streaming())
        asyncio.run(ctx.start_streaming())
        asyncio.run(ctx.setFilter("FILTER_HPF", "OFF"))
        """,
        id="OmbrelDataCtx stream start, stop and filter",
    ),
    pytest.param(
        STREAM_CONTEXTS,
        """
        ctx = contexts[index]
        asyncio.run(ctx.setDebugCSV(f"csv{index}/log.csv" if index else "not_a_folder/log.csv"))
        for _ in range(50):
            ctx._write_data_log_raw(b"\\x01\\x02")
        """,
        id="OmbrelDataCtx CSV log switched while its writers write or fail",
    ),
    # The worker's parts in this process: its lanes' movers keep trying full queues while record
    # producers wait for room; its cleanup lock handed between the threads' loops; its loop threads.
    pytest.param(
        WORKER_LANES,
        """
        went.set()
        for _ in range(1000):
            lanes.publish("command_result", index=index)
            lanes.publish("drovik", index=index)
        """,
        id="worker lanes: producers waiting, movers on full queues",
    ),
    pytest.param(CLEANUP_LOCK, "asyncio.run(take_turns(went))", id="worker cleanup lock across loops"),
    pytest.param(
        WORKER_LOOPS,
        """
        mac = f"AA:BB:CC:DD:EE:{index:02}"
        try:
            worker._ensure_device_loops(mac)
        except RuntimeError as error:  # the host makes no thread once it shuts down
            if str(error) != "can't create new thread at interpreter shutdown":
                raise
            went.set()
            threading.Event().wait()
        loops = [worker._event_loops[mac], worker._data_event_loops[mac]]
        worker._stop_device_loops(mac)
        for loop in loops:
            loop.close()  # a worker keeps its loops; here they would pile up
        """,
        id="worker loop threads made and stopped",
    ),
    # A sensor's dongle and its cleanup after a link loss: the data context's threads joined, the dongle back.
    pytest.param(
        WORKER_SENSORS,
        """
        mac = f"AA:BB:CC:DD:EE:{index:02}"
        try:
            connected(mac)  # a data context starts its watchdog thread
        except RuntimeError as error:
            wait_for_the_end_if_refused(error, went)
        asyncio.run(worker._cleanup_device(mac))
        """,
        id="worker sensor dongles and cleanups",
    ),
    # Replays: the reading with the GIL released, the raw queue's retries, the replay's own loop thread.
    pytest.param(
        WORKER_REPLAY,
        """
        went.set()
        while True:
            asyncio.run(worker._do_replay_bin({"device_mac": f"AA:BB:CC:DD:EE:{index:02}", "path": "replay.bin",
                                               "realtime": False}))
        """,
        id="worker replays",
    ),
    pytest.param(
        WORKER_PROXY,
        """
        command = {"type": "get_battery" if index < 2 else "never_answered", "device_mac": "AA:BB:CC:DD:EE:FF"}
        if index == 0:
            asyncio.run(proxy.send_command_async(command))
        else:
            proxy.send_command_sync(command, timeout=0.1)
        """,
        id="worker proxy: commands waiting for their results",
    ),
    pytest.param(
        WORKER_PROFILES,
        """
        if index == 0:
            ready.init(16, 0)
        elif index == 1:
            refused.connect()
        else:
            asyncio.run(ready.asyncSetParam("NTF_EEG", "ON"))
        """,
        id="profiles: blocking and awaitable device operations",
    ),
    pytest.param(CONTROLLER_SCANS, "sdk.scan(200)\nsdk.getConnectedSensors()",
                 id="controller: scans while the exit hook terminates"),
    pytest.param(CONTROLLER_SCANS, "sdk.terminate() if index == 0 else sdk.scan(200)",
                 id="controller: terminate from a daemon thread beside scans"),
    pytest.param(CONTROLLER_RECORDING, "sdk.replayBinFile('r.bin', timeout=0.2)\nsdk.getBinFileInfo('r.bin')",
                 id="controller: replays while the exit hook terminates"),
    pytest.param(
        UNANSWERED_PROFILES,
        """
        went.set()
        random.choice((
            lambda: refused.connect(), lambda: asyncio.run(refused.asyncConnect()),
            lambda: ready.disconnect(), lambda: asyncio.run(ready.asyncDisconnect()),
            lambda: ready.init(16, 0), lambda: asyncio.run(ready.asyncInit(16, 0)),
            lambda: ready.startDataNotification(), lambda: asyncio.run(ready.asyncStartDataNotification()),
            lambda: ready.stopDataNotification(), lambda: asyncio.run(ready.asyncStopDataNotification()),
            lambda: asyncio.run(ready.asyncGetBatteryLevel()),
            lambda: ready.setParam("NTF_EEG", "ON"), lambda: asyncio.run(ready.asyncSetParam("NTF_EEG", "ON")),
            lambda: ready.getParam("NTF_EEG"), lambda: asyncio.run(ready.asyncGetParam("NTF_EEG")),
        ))()
        """,
        id="profiles: each device operation waiting for an answer that never comes",
    ),
    pytest.param(
        CONTROLLER_REPLAYED,
        """
        went.set()
        random.choice((
            lambda: sdk.pauseBinReplay(replayed), lambda: sdk.resumeBinReplay(replayed),
            lambda: sdk.stopBinReplay(replayed), lambda: asyncio.run(sdk.asyncScan(200)),
            lambda: sdk.startScan(200), lambda: sdk.stopScan(), lambda: sdk.cleanBinFiles(1000),
            lambda: sdk.setLogPath("sdk.txt"), lambda: sdk.enableFileLog(True),
            lambda: sdk.setControllerLogPath("controller.txt"), lambda: sdk.enableControllerLog(True),
        ))()
        """,
        id="controller: replay controls, periodic scans and log settings while the exit hook terminates",
    ),
    # Everything an application runs at once.
    pytest.param(
        STARTED_SDK_LOOP + LOG_FILES + WRITERS,
        """
        if index == 0:
            mossun.sync_call(answer())
        elif index == 1:
            writers[index].write_data(bytes(64))
            writers[index].flush()
        else:
            Ketril.i("T", "logging")
        """,
        id="SDK loop, recording writer and logging at once",
    ),
]


@pytest.mark.parametrize("setup, call, shares", spread(CASES))
def test_interpreter_exits_cleanly_while_daemon_threads_are_inside_the_sdk(setup, call, shares):
    report = unclean_exits(application(setup, call), RUNS // shares)
    assert not report, report


# A sensor streaming through the whole SDK (its worker on the platform stack over a simulated sensor), with a
# log file, while the application forks: the child ends as an application does, promptly and with status 0, and the parent's
# worker streams on. Each run has a worker of its own, which a loaded machine takes a while to start.
STREAMING = BOUNDED_FORK + """
from worker_hook import SensorRig
rig = SensorRig("platform", [{"preset": "eeg8_universal_tav", "mac": "0A:1B:2C:3D:4E:5F"}], folder=os.getcwd())
os.environ.update(rig.env)
from sensor.ketril import Ketril
from sensor.pravenor import PravenorInstance as sdk
Ketril.set_log_path("sdk.txt")
found = {}
while "0A:1B:2C:3D:4E:5F" not in found:
    found.update({device.Address: device for device in sdk.scan(400)})
profile = sdk.requireSensor(found["0A:1B:2C:3D:4E:5F"])
records = threading.Semaphore(0)
profile.onDataCallback = lambda _profile, _record: records.release()
assert profile.connect() and profile.init(16, 0) and profile.startDataNotification()
assert records.acquire(timeout=30), "no records"

def fork_and_wait():
    worker = sdk._dorvalt._tarnik.pid
    pid = os.fork()
    if pid == 0:
        sys.exit(0)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    assert status == 0, f"the forked child ended with {status}"
    while records.acquire(blocking=False):
        pass
    assert records.acquire(timeout=10) and sdk._dorvalt._tarnik.pid == worker, "the parent's stream ended"
"""

STREAMING_CASES = [
    pytest.param(
        STREAMING + """
def battery_reads(inside):
    while True:
        profile.getBatteryLevel()
        inside.set()

inside = [threading.Event() for _ in range(2)]
for event in inside:
    threading.Thread(target=battery_reads, args=(event,), daemon=True).start()
assert all(event.wait(10) for event in inside)
fork_and_wait()
""",
        "profile.getBatteryLevel()",
        id="fork on the main thread while streaming, threads inside SDK calls",
    ),
    pytest.param(
        STREAMING + "forked = threading.Event()",
        """
        if index == 0 and not forked.is_set():
            forked.set()
            fork_and_wait()
        profile.getBatteryLevel()
        """,
        id="fork on a thread while streaming, threads inside SDK calls",
        # The child starts the SDK's exit watcher thread at once, while the parent's threads allocate all the time.
        marks=pytest.mark.skipif(
            ASAN_LOADED, reason="a few children in a hundred hang in ASan's allocator, locked at the fork"
        ),
    ),
]


@pytest.mark.long(seconds=20)
@pytest.mark.parametrize("setup, call, shares", spread(STREAMING_CASES, STREAMING_SHARES))
def test_a_fork_while_streaming_leaves_a_clean_exit_to_child_and_parent(setup, call, shares):
    report = unclean_exits(application(setup, call), RUNS // shares, timeout=bound(90))
    assert not report, report


# The public API's classes: the module of each one's stub, and the names by which the tables' calls reach its
# instances.
PUBLIC_CLASSES = {"Pravenor": ("pravenor", ("sdk",)), "Ombrel": ("ombrel", ("ready", "refused", "profile"))}
# The public methods that only read or set what this process holds: they wait for nothing.
RETURN_AT_ONCE = {
    "Ombrel.getBatteryLevel": "the level the profile holds",
    "Ombrel.getDeviceInfo": "the DeviceInfo of the profile's last init",
    "Ombrel.getBLEChipType": "the profile's chip type",
    "Pravenor.requireSensor": "the registry of profiles",
    "Pravenor.getSensor": "the registry of profiles",
    "Pravenor.getConnectedDevices": "the profiles' states",
    "Pravenor.getBLEBackendName": "the worker's last report",
    "Pravenor.setDebugEnabled": "the log switch",
}
STUBS = pathlib.Path(__file__).parents[2] / "sensor"


def public_methods(class_name):
    """The methods of a public class as its stub declares them, but its properties and private ones."""
    module, _ = PUBLIC_CLASSES[class_name]
    tree = ast.parse((STUBS / f"{module}.pyi").read_text())
    (cls,) = (node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == class_name)

    def is_property(function):
        return any(ast.unparse(decorator) == "property" or ast.unparse(decorator).endswith((".setter", ".deleter"))
                   for decorator in function.decorator_list)

    return {f"{class_name}.{node.name}" for node in cls.body
            if isinstance(node, ast.FunctionDef) and not node.name.startswith("_") and not is_property(node)}


def calls_made(cases):
    """The public methods that the cases' threads call."""
    callers = {caller: name for name, (_, names) in PUBLIC_CLASSES.items() for caller in names}
    pattern = re.compile(rf"\b({'|'.join(callers)})\.(\w+)\(")
    return {f"{callers[caller]}.{method}" for case in cases for caller, method in pattern.findall(case.values[1])}


# Every public call that may wait is made on the application's daemon threads by a case above, so that a new
# one is held to the exit as the others are, or named here.
def test_each_public_call_that_may_wait_is_made_by_a_case():
    public = set().union(*map(public_methods, PUBLIC_CLASSES))
    assert RETURN_AT_ONCE.keys() <= public, f"not public calls: {sorted(RETURN_AT_ONCE.keys() - public)}"
    missing = sorted(public - RETURN_AT_ONCE.keys() - calls_made(CASES + STREAMING_CASES))
    assert not missing, (f"public calls that may wait, made by no case on the daemon threads: {missing}; add each "
                         "to a case, or to RETURN_AT_ONCE with what it only reads or sets")


# The SDK runs Python code on an application daemon thread: Ketril lets go of an object whose release runs it
# (the host's log handlers and threads carry weak-reference callbacks), and the data context's constructor calls
# the host's classes and reads the device object. Here that code waits until the host ends the thread as it
# finalises, a moment that the table above meets only by chance; so one run of each case shows it. The thread
# makes its call after the SDK's exit steps, as an application thread still running then may.
HELD_UP_CODE = """
import atexit, os, threading, time, weakref
from slow_finaliser import finalise_slowly
os.environ["HOME"] = os.getcwd()
go, inside = threading.Event(), threading.Event()

def held_up(*_):
    inside.set()
    while True:
        time.sleep(0.01)  # the host ends the thread here once it finalises

class HeldUpThread(threading.Thread):
    __del__ = held_up

def after_the_sdk_exit_steps():
{late}
    go.set()
    assert inside.wait(10), "the held-up code never ran"

atexit.register(after_the_sdk_exit_steps)  # registered before the SDK's own: runs after them
finalise_slowly(0.3)
from sensor.ketril import Ketril
Ketril.set_log_path("sdk.txt")
{setup}

def switch():
    go.wait()
    {call}

threading.Thread(target=switch, daemon=True).start()
"""

CONTEXT_DEVICE = """
import queue
from sensor import velmora
from sensor.brisel import BLEChipType

class Device:
    _is_universal_stream = False

    def get_chip_type(self):
        return BLEChipType.TAV
"""
MAKE_CONTEXT = 'velmora.OmbrelDataCtx(Device(), "AA:BB:CC:DD:EE:FF", queue.Queue())'
# A context whose thread field holds a thread that still runs, as far as the context can tell.
RUNNING_THREAD = CONTEXT_DEVICE + f"""
import asyncio

class RunningThread(HeldUpThread):
    def is_alive(self):
        return True

context = {MAKE_CONTEXT}
"""

# Pending drops of the record queue, then Ketril.stop: its drop report is written to sys.stderr.
DROP_REPORT = """
import logging, sys
from sensor.ketril import _RecordQueueHandler

class HeldUpStream:
    write = held_up

    def flush(self):
        pass

def stop_with_drops_to_report():
    enqueue = _RecordQueueHandler(Ketril._log_queue)  # the writer has stopped: nothing drains the queue
    record = logging.makeLogRecord({})
    for _ in range(Ketril._log_queue.maxsize + 2):  # the first drop is reported at once, the second waits
        enqueue.emit(record)
    sys.stderr = HeldUpStream()
    Ketril.stop()
"""

HELD_UP_CASES = [
    pytest.param(
        "",
        "watch = weakref.ref(Ketril._file_handler, held_up)",
        'Ketril.set_log_path("")',
        id="the closed log file's handler",
    ),
    # The writer's thread is refused at exit; the error that set_log_path reports holds it in its traceback.
    pytest.param(
        "threading.Thread = HeldUpThread", "", 'Ketril.set_log_path("other.txt")', id="a refused writer thread"
    ),
    pytest.param("", DROP_REPORT, "stop_with_drops_to_report()", id="the drop report of Ketril.stop"),
    pytest.param(
        "threading.Event = held_up",
        CONTEXT_DEVICE,
        MAKE_CONTEXT,
        id="threading.Event in the data context's constructor",
    ),
    # A thread object's last reference runs Python code as it goes (threading's weak set of threads).
    pytest.param(
        "",
        RUNNING_THREAD + "context._data_log_thread = RunningThread()",
        'asyncio.run(context.setDebugCSV(""))',
        id="the data log's old writer thread let go by setDebugCSV",
    ),
    pytest.param(
        "",
        RUNNING_THREAD + "context._watchdog_thread = RunningThread()",
        "context.close()",
        id="the watchdog's thread let go by close",
    ),
    pytest.param(
        "",
        CONTEXT_DEVICE + "Device._is_universal_stream = property(held_up)",
        MAKE_CONTEXT,
        id="a property of the device object in the data context's constructor",
    ),
    pytest.param(
        "",
        "THREADS = 1\nimport fake_winrt\nfake_winrt.ClassProperty.give = held_up\n" + WINRT_PATCH,
        "asyncio.run(clients[0].connect(False))",
        id="the WinRT parameters' class property in the high-throughput patch",
    ),
]


@pytest.mark.parametrize("late, setup, call", HELD_UP_CASES)
def test_python_code_that_the_host_ends_inside_the_sdk(late, setup, call):
    code = HELD_UP_CODE.format(late=textwrap.indent(late, "    "), setup=setup, call=call)
    report = unclean_exits(code, 1)
    assert not report, report


# A private SDK loop runs in the parent when it forks; the child's first sync_call must answer well
# within its 10 s time-out.
FORKED_CHILD = """
import os, signal, sys
""" + BOUNDED_FORK + """
from sensor import mossun

async def answer():
    return 42

assert mossun.sync_call(answer()) == 42
pid = os.fork()
if pid == 0:
    value = mossun.sync_call(answer())
    sys.exit(0 if value == 42 else f"the child's first sync_call gave {value!r}")
status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
if status == -signal.SIGALRM:
    sys.exit("the child's first sync_call did not answer before the bound on the child's life")
if status != 0:
    sys.exit(f"the forked child ended with {status}")
"""


@pytest.mark.parametrize("share", range(SHARES), ids=lambda share: f"#{share + 1}")
def test_a_forked_child_gets_a_working_sdk_loop_at_once(share):
    report = unclean_exits(FORKED_CHILD, RUNS // SHARES)
    assert not report, report
