"""The whole path on the host stack, simulated sensors to the application, for five clients side by side
in one run, each on a fresh hub of the same paced sensors (one hub subprocess, a dongle per sensor), every one
on the host stack as the SDK's worker corrects it (bench_data_path.apply_host_corrections, in the process that
runs the stack), so that no baseline pays what the SDK does not:

- the SDK: an application process (the controller, a profile per sensor, a record callback that reads the
  record's last sample) and the worker it spawns, which reaches the hub's dongles through the test-only hook;
- the lean design doing the same work (LeanDecoding, "lean_decoding"), the SDK's baseline: the leanest
  version of the SDK's own two-process shape doing what the SDK does. bumble's central in a spawned child
  records each notification into the sensor's `.bin` with the SDK's recording writer and decodes it on arrival
  with the SDK's data context (configured as the SDK's init configures it, its intake waiting on the central's
  loop, so that a loop turn's notifications are decoded at the turn's end on that thread), and pickles the
  records a loop turn made, each in a record map as the worker's ({"type": "drovik", "device_mac", "data":
  the record, "stream"}), as one message written with one os.writev; the application's asyncio loop takes the
  pipe with one os.read per wake, unpickles the messages, routes the records by MAC and hands one list per
  wake to each sensor's own callback thread, whose callback reads each record's samples as the SDK's does.
  The same records a notification as the SDK's (the same cut), on the same stack;
- the lean design, bytes only (LeanDesign, "lean"), a reference: the same shape, its child pickling each
  notification's bytes as one record map and writing what a loop turn queued with one os.writev, the
  application routing the maps by MAC (bench_queue_hop.LeanReader). It decodes, checks and records nothing,
  and its callback gets the notification's bytes;
- bumble's own central (bench_data_path.BumbleCentral), a reference: a plain bumble device on each of the
  hub's dongles through the same TCP transport the worker uses, subscribed, with a no-op handler;
- a plain bleak client on the host-mode adapter whose handler decodes in plain Python
  (bench_data_path.PlainBleak), a reference.
Every client writes the configuration and subscription that the SDK's init wrote (without the SDK in the
run, the lean design doing the same work writes those of its own init). The clients run at a
lower priority than the hub (niceness CLIENT_NICE), so that the hub paces the link and not the machine.

Cases: 1, 4 and 8 EEG sensors at their pace, and 4 at four times their pace. Printed per case and client:
CPU per notification (every process of the client, and each apart: the application and the worker, or the
lean design's host-stack child), latency from the sensor's send (its send log, on time.monotonic, which all
processes share) to the record callback (the SDK: a record's last package) or the callback and handler
(per notification), p50/p99; what was delivered against the send log (the packages the records carry for
packages, notifications for notifications sent); the RSS of each process. Then per case the SDK against the
lean design doing the same work (CPU per notification at most 1.1x, p50 within 0.5 ms, every package delivered
by both), met or NOT met, and against the bytes-only lean design as a reference; with --rounds N the SDK and
the lean designs take turns N times and the verdict takes the median of the rounds. Beside it, each client
against bumble's central, and the memory each process takes per streaming sensor (from 1 to 8). The SDK makes
a record per EEG package, more than one a notification: each comparison says how many, and the CPU a record
against the bytes-only design's map. --record-samples 20 makes a record per two packages, fewer than the
notifications, which shows what the records' number costs on its own.
`python3.12 -P bench/bench_whole_path.py [--window SECONDS] [--cases NAME ...] [--clients KIND ...]
[--rounds N] [--record-samples N]`"""

from __future__ import annotations

import argparse
import asyncio
import multiprocessing
import os
import pathlib
import pickle
import queue
import statistics
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "bench"))

from bench_data_path import (  # noqa: E402
    CLIENTS, DRAIN_WAIT, EVERY_BIT, PACKAGE_COUNT, SETTLE, SETUP_OPS, WAIT, BumbleCentral, ClientProcess, client_main,
    config_of, ms, package_sends, percentile, samples_per_package, sensor, verdict, wait_for)
from bench_queue_hop import CallbackThread, LeanReader, framed, write_all  # noqa: E402
from bench_sim_hub import cpu_seconds  # noqa: E402
from worker_hook import SensorRig  # noqa: E402

WINDOW = 10.0
RECORD_SAMPLES = PACKAGE_COUNT  # init's record cut for the SDK (--record-samples)
SCAN_MS = 3000
SCANS = 3  # a sensor missed by one scan is found by the next


class RecordNotes:
    """What a client whose callbacks get records (the SDK, the lean design that decodes) notes of them, per sensor:
    when each arrived, its data type and the index of its last sample (read from its `Sample` objects), and a
    channel's samples by data type; reported once no more arrive."""

    def __init__(self, sensors: list[dict]) -> None:
        self.samples: list[dict[int, int]] = [{} for _ in sensors]
        self.latency: list[list] = [[] for _ in sensors]

    def noting(self, number: int):
        """The callback of sensor `number`'s records."""
        latency, samples_by_type = self.latency[number], self.samples[number]

        def note(record) -> None:
            samples, data_type = record.channelSamples[0], int(record.dataType)
            latency.append((time.monotonic(), data_type, samples[-1].sampleIndex))
            samples_by_type[data_type] = samples_by_type.get(data_type, 0) + len(samples)
        return note

    def counters(self) -> dict:
        return {"samples": [dict(by_type) for by_type in self.samples]}

    def report(self, sent: list[int]) -> dict:
        def drained() -> bool:
            before = self.counters()
            time.sleep(0.5)
            return self.counters() == before
        wait_for(drained, DRAIN_WAIT)
        return {**self.counters(), "latency": self.latency}


class Controller(RecordNotes):
    """The application's side of the SDK: a profile per sensor, each with a record callback that notes the
    record."""

    def __init__(self, sensors: list[dict]) -> None:
        from sensor.pravenor import PravenorInstance
        super().__init__(sensors)
        self.sdk = PravenorInstance
        self.sensors = sensors
        self.folder = tempfile.TemporaryDirectory()
        self.profiles: list = []

    def connect(self) -> None:
        self.sdk.setLogPath(str(pathlib.Path(self.folder.name) / "sdk.log"))  # the recordings too
        names = {config_of(entry["config"]).adv_name for entry in self.sensors}
        found: dict = {}
        for _ in range(SCANS):
            found.update({device.Name: device for device in self.sdk.scan(SCAN_MS)})
            if names <= found.keys():
                break
        for number, entry in enumerate(self.sensors):
            name = config_of(entry["config"]).adv_name
            if name not in found:
                raise RuntimeError(f"{name} not found")
            profile = self.sdk.requireSensor(found[name])
            if not (profile.connect() and profile.init(entry.get("record_samples", PACKAGE_COUNT), 0)):
                raise RuntimeError(f"connect or init of {name} failed")
            note = self.noting(number)
            profile.onDataCallback = lambda _profile, record, note=note: note(record)
            self.profiles.append(profile)

    def switch(self, on: bool) -> None:
        for profile in self.profiles:
            if not (profile.startDataNotification() if on else profile.stopDataNotification()):
                raise RuntimeError(f"{profile.BLEDevice.Name}: the stream did not {'start' if on else 'stop'}")

    def close(self) -> None:
        self.sdk.terminate()
        self.folder.cleanup()


class LeanCentral(BumbleCentral):
    """The host-stack process of the lean design: bumble's central (on the host stack as the worker corrects it)
    whose handler pickles each notification as one record map and queues it framed; one os.writev per loop turn
    sends what the turn queued to the application's pipe `fd`."""

    def __init__(self, sensors: list[dict], fd: int) -> None:
        super().__init__(sensors)
        self.fd = fd
        self.pending: list = []
        self.macs = [config_of(entry["config"]).mac for entry in sensors]

    def link_class(self, base: type) -> type:
        owner = self

        class ForwardingLink(base):
            received = 0
            arrivals = None
            mac: str | None = None

            def _on_data(self, value: bytes) -> None:
                if self.mac is None:
                    self.mac = owner.macs[owner.links.index(self)]
                owner.forward({"type": "drovik", "device_mac": self.mac, "data": value, "stream": 1})
                self.received += 1

            def _on_cmd(self, value: bytes) -> None:
                pass
        return ForwardingLink

    def forward(self, message: dict) -> None:
        if not self.pending:
            self.loop.loop.call_soon(self.send)
        self.pending.extend(framed(pickle.dumps(message)))

    def send(self) -> None:
        write_all(self.fd, self.pending)
        self.pending = []


def configured_as_init(entry: dict) -> tuple[dict, list[str], int]:
    """What the SDK's init makes of the sensor of `entry` with its record cut: the data context's init, run here
    against a simulated sensor of the same configuration. The context's configuration (as a recording keeps it),
    the setup requests that init wrote, and the subscription that a start writes."""
    from fake_zentor import ScriptedZentor
    from sim import SimSensorCore

    from sensor import velmora
    config = config_of(entry["config"])
    core = SimSensorCore(config)
    device = ScriptedZentor.on_sim(core)
    context = velmora.OmbrelDataCtx(device, config.mac, queue.Queue(16))
    try:
        if not asyncio.run(context.init(entry["record_samples"])):
            raise RuntimeError(f"the data context's init of {config.adv_name} failed")
        setup = [event["request"] for event in core.events_of("command") if event["op"] in SETUP_OPS]
        return context.dump_replay_config(), setup, int(context.notifyDataFlag)
    finally:
        context.close()
        device.close()


class DecodingCentral(LeanCentral):
    """The host-stack process of the lean design that decodes: its handler records each notification into the
    sensor's `.bin` (quillet's BinRecordWriter, on the SDK's own recording writer) and queues it for the sensor's
    data context, configured as the SDK's init configures it (configured_as_init), whose intake waits on this
    loop: the context decodes a loop turn's notifications at the turn's end, on this thread (its decoding on
    arrival). Each record it hands on, in a map as the worker's ({"type": "drovik", "device_mac", "data": the
    record, "stream"}), joins the turn's batch, pickled as one message and sent with one os.writev."""

    def __init__(self, sensors: list[dict], fd: int) -> None:
        super().__init__(sensors, fd)
        self.folder = tempfile.TemporaryDirectory()
        self.contexts: list = []
        self.writers: list = []
        self.intakes: list = []  # their tasks: the loop keeps none but weakly

    def connect(self) -> None:
        from sensor import mossun, quillet, velmora
        for entry in self.sensors:
            mac = config_of(entry["config"]).mac
            configuration, setup, subscription = configured_as_init(entry)
            if not entry["copied"]:  # the sensor streams what this init set up
                entry["setup"], entry["subscription"] = setup, subscription
            writer = quillet.BinRecordWriter(str(pathlib.Path(self.folder.name) / f"{mac.replace(':', '')}.bin"))
            writer.write_config(configuration)
            context = velmora.OmbrelDataCtx(None, mac, velmora.BytesQueue(mossun.ZIZIV_DATA_QUEUE_MAXSIZE))
            context.load_replay_config(configuration)
            context._decode_on_arrival = lambda: True  # nothing bounds what a turn sends here
            self.writers.append(writer)
            self.contexts.append(context)
        super().connect()
        for context in self.contexts:
            intake = context._processUniversalData if context.isUniversalStream else context._process_data
            on_record = self._forwarding(context.deviceMac)
            self.intakes.append(self.loop.call(lambda intake=intake, on_record=on_record: asyncio.ensure_future(
                intake(velmora.BytesQueue(2000), on_record))))

    def link_class(self, base: type) -> type:
        owner = self

        class DecodingLink(base):
            arrivals = None
            raw = writer = None

            def _on_data(self, value: bytes) -> None:
                if self.raw is None:
                    number = owner.links.index(self)
                    self.raw, self.writer = owner.contexts[number]._rawDataBuffer, owner.writers[number]
                self.writer.write_data(value)
                self.raw.put_nowait(value)

            def _on_cmd(self, value: bytes) -> None:
                pass
        return DecodingLink

    def _forwarding(self, mac: str):
        """The data callback of the context of `mac`: its records join the turn's batch."""
        pending, call_soon, send = self.pending, self.loop.loop.call_soon, self.send

        def on_record(record) -> None:
            if not pending:
                call_soon(send)
            pending.append({"type": "drovik", "device_mac": mac, "data": record, "stream": 1})
        return on_record

    def send(self) -> None:
        write_all(self.fd, list(framed(pickle.dumps({"type": "drovik_batch", "records": self.pending}))))
        self.pending.clear()

    def switch(self, on: bool) -> None:
        if on:  # the stream starts as a start clears, before the sensor sends
            self.loop.call(lambda: [context._begin_replayed_stream(None) for context in self.contexts])
        super().switch(on)

    def close(self) -> None:
        try:
            super().close()
        finally:
            for context in self.contexts:
                context.close()
            for writer in self.writers:
                writer.close()
            self.folder.cleanup()


def lean_host_stack(central_type: type, sensors: list[dict], sending, control) -> None:
    """The spawned child of the lean design: connects, then serves `control` ("start", "stop", "end") until
    the end, which it marks on the data pipe with an empty message."""
    central = central_type(sensors, sending.fileno())
    try:
        central.connect()
        control.send("ready")
        while (command := control.recv()) != "end":
            central.switch(command == "start")
            control.send(command)
    finally:
        central.close()
        write_all(sending.fileno(), list(framed(b"")))
        control.send("ended")


class LeanDesign:
    """The leanest version of the SDK's own two-process design, as the application's process: the host stack in
    a spawned child (lean_host_stack: one pickled map per notification, written to a pipe once per loop turn);
    here an asyncio loop that takes the pipe with one os.read per wake, unpickles the maps, routes them by MAC
    and hands them as one list per wake to each sensor's own callback thread, whose callback notes the arrival.
    It pays the host stack, a pickled map per notification and the hop; unlike the SDK it decodes, checks and
    records nothing, and its callback gets the notification's bytes, not a record of samples."""

    CENTRAL: type = LeanCentral  # the child's
    READER: type = LeanReader

    def __init__(self, sensors: list[dict]) -> None:
        from zentor_rig import LoopThread
        self.sensors = sensors
        context = multiprocessing.get_context("spawn")
        self.receiving, sending = context.Pipe(duplex=False)
        self.control, child_control = context.Pipe()
        self.child = context.Process(target=lean_host_stack, args=(self.CENTRAL, sensors, sending, child_control),
                                     daemon=True)
        self.child.start()
        sending.close()
        child_control.close()
        self.received = [0] * len(sensors)
        self.arrivals: list[list[float]] = [[] for _ in sensors]
        self.threads = {config_of(entry["config"]).mac: CallbackThread(f"lean callback {number}",
                                                                          self._on_message(number))
                        for number, entry in enumerate(sensors)}
        self.ended = threading.Event()
        self.intake = LoopThread("lean intake")
        self.intake.call(lambda: self.READER(self.intake.loop, self.receiving.fileno(),
                                             lambda message: message["device_mac"], self.threads, self.ended.set))

    def _on_message(self, number: int):
        arrivals, received = self.arrivals[number], self.received

        def on_message(_message: dict) -> None:
            arrivals.append(time.monotonic())
            received[number] += 1
        return on_message

    def _answer(self, timeout: float = WAIT) -> str:
        if not self.control.poll(timeout):
            raise RuntimeError("the lean design's host stack did not answer")
        return self.control.recv()

    def connect(self) -> None:
        if self._answer(WAIT * (1 + len(self.sensors))) != "ready":
            raise RuntimeError("the lean design's host stack did not connect")

    def switch(self, on: bool) -> None:
        if on:
            for arrivals in self.arrivals:
                arrivals.clear()
        self.control.send("start" if on else "stop")
        self._answer()

    def counters(self) -> dict:
        return {"received": list(self.received)}

    def report(self, sent: list[int]) -> dict:
        wait_for(lambda: all(got >= n for got, n in zip(self.received, sent)), DRAIN_WAIT)
        return {**self.counters(), "arrivals": self.arrivals}

    def close(self) -> None:
        try:
            if self.child.is_alive():
                self.control.send("end")
                self._answer()
                self.ended.wait(WAIT)
        finally:
            self.intake.close()
            for thread in self.threads.values():
                thread.close()
            self.child.join(WAIT)
            if self.child.is_alive():
                self.child.kill()
                self.child.join(WAIT)


class BatchReader(LeanReader):
    """LeanReader for messages that each hold a loop turn's records, of every sensor: each record goes to its
    sensor's list."""

    def route(self, message: dict, routed: dict[str, list[dict]]) -> None:
        for record in message["records"]:
            routed.setdefault(record["device_mac"], []).append(record)


class LeanDecoding(RecordNotes, LeanDesign):
    """The lean design doing the SDK's work: its child (DecodingCentral) records each notification into a
    `.bin` and decodes it on arrival with the SDK's data context, and sends each loop turn's records, as the
    worker's record maps, in one pickled message; here the same reader takes the pipe, routes the records by
    MAC and hands them on as one list per wake to each sensor's callback thread, whose callback notes each
    record as the SDK's does, reading its samples."""

    CENTRAL = DecodingCentral
    READER = BatchReader

    def __init__(self, sensors: list[dict]) -> None:
        RecordNotes.__init__(self, sensors)
        LeanDesign.__init__(self, sensors)

    def _on_message(self, number: int):
        note = self.noting(number)

        def on_message(message: dict) -> None:
            note(message["data"])
        return on_message


def children_of(pid: int) -> list[int]:
    """The children of `pid`: the SDK's worker (and multiprocessing's resource tracker)."""
    return [int(child) for task in pathlib.Path(f"/proc/{pid}/task").iterdir()
            for child in (task / "children").read_text().split()]


def rss_bytes(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def role_of(pid: int, client: int) -> str:
    """What a process of a client is: the client itself, the SDK's worker, or a helper of multiprocessing."""
    if pid == client:
        return "application"
    command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
    return "worker" if b"spawn_main" in command else "resource tracker"


class Turn:
    """One client's turn on a fresh hub of `entries`: connect, start, a window between two marks, stop,
    drain, the report, the truth and the send logs."""

    def __init__(self, kind: str, entries: list[dict], window: float, copied: dict[str, dict]) -> None:
        self.kind = kind
        with tempfile.TemporaryDirectory() as folder, \
                SensorRig("host", entries, dongles=len(entries) + 1, fast=False, hub_first=False) as rig:
            hub = rig.hub
            count = range(len(entries))
            sensors = [{"transport": hub.transports[number], "config": entry, "latency": True,
                        "record_samples": RECORD_SAMPLES, "copied": entry["adv_name"] in copied,
                        **copied.get(entry["adv_name"], {"subscription": EVERY_BIT, "setup": []})}
                       for number, entry in zip(count, entries)]
            env = {**os.environ, **rig.env} if kind == "controller" else None
            client = ClientProcess(kind, sensors, folder, script=__file__, env=env)
            try:
                for number in count:  # streams at the connection interval the sensor asked for
                    wait_for(lambda: hub.events(number, "parameters_answered"), 5.0)
                    hub.start_send_log(number)
                client.ask({"cmd": "start"})
                time.sleep(SETTLE)
                first = self._mark(client, hub, count)
                self.copied = {entry["adv_name"]: {
                    "subscription": hub.events(number, "subscription")[-1]["flags"],
                    "setup": [e["request"] for e in hub.events(number, "command") if e["op"] in SETUP_OPS]}
                    for number, entry in zip(count, entries)} if kind == "controller" else {}
                time.sleep(window)
                last = self._mark(client, hub, count)
                client.ask({"cmd": "stop"})
                wait_for(lambda: all(hub.link(number)["idle"] for number in count), DRAIN_WAIT)
                sent = [hub.link(number)["sent_data"] for number in count]
                self.report = client.ask({"cmd": "report", "sent": sent}, DRAIN_WAIT + WAIT)
                self.truths = [hub.truth(number) for number in count]
                self.send_logs = [hub.send_log(number) for number in count]
            finally:
                client.close()
        self.seconds = last["t"] - first["t"]
        self.cpu = sum(last["cpu"].values()) - sum(first["cpu"].get(pid, 0.0) for pid in last["cpu"])
        self.cpu_by_role: dict[str, float] = {}
        for pid, seconds in last["cpu"].items():
            role = last["role"][pid]
            self.cpu_by_role[role] = self.cpu_by_role.get(role, 0.0) + seconds - first["cpu"].get(pid, 0.0)
        self.hub_cpu = last["hub_cpu"] - first["hub_cpu"]
        self.notifications = sum(last["sent"]) - sum(first["sent"])
        self.rss = last["rss"]  # by role, at the window's end
        self.rss_growth = {role: rss - first["rss"].get(role, 0) for role, rss in last["rss"].items()}

    @staticmethod
    def _mark(client: ClientProcess, hub, count: range) -> dict:
        """The client's own CPU as it reports it, its children's from /proc, by process; RSS by role."""
        mark = client.ask({"cmd": "mark"})
        mark["t"] = time.monotonic()
        mark["sent"] = [hub.link(number)["sent_data"] for number in count]
        mark["hub_cpu"] = cpu_seconds(hub.child.pid)
        pid = client.child.pid
        children = children_of(pid)
        mark["cpu"] = {pid: cpu_seconds(pid), **{child: cpu_seconds(child) for child in children}}
        mark["rss"], mark["role"] = {}, {}
        for process in [pid, *children]:
            role = mark["role"][process] = role_of(process, pid)
            mark["rss"][role] = mark["rss"].get(role, 0) + rss_bytes(process)
        return mark

    @property
    def cpu_per_notification(self) -> float:
        return self.cpu / self.notifications

    def latency(self, entries: list[dict]) -> list[float]:
        """The clients of records: from the send of each record's last package to its callback; the others: from
        each notification's send to the handler; over every sensor."""
        if self.kind not in RECORDS:
            return [arrived - left for log, arrivals in zip(self.send_logs, self.report["arrivals"])
                    for (_, left), arrived in zip(log["notifications"], arrivals)]
        latency = []
        for number, entry in enumerate(entries):
            sent, _ = package_sends(self.truths[number], config_of(entry), self.send_logs[number])
            for now, data_type, index in self.report["latency"][number]:
                left = sent(data_type, index)
                if left is not None:
                    latency.append(now - left)
        return latency

    def counts(self) -> tuple[int, int]:
        """What reached the client, and what was sent, by the send logs: the packages that records carry for
        the packages sent, the others' notifications for those sent."""
        if self.kind in RECORDS:
            carried = 0
            for by_type, truth in zip(self.report["samples"], self.truths):
                per_package = samples_per_package(truth)
                carried += sum(count // per_package.get(int(data_type), 1) for data_type, count in by_type.items())
            return carried, sum(len(log["packages"]) for log in self.send_logs)
        return sum(self.report["received"]), sum(len(log["notifications"]) for log in self.send_logs)

    def records_per_notification(self) -> float:
        """The records for each notification sent: what crosses from the SDK's worker for one of the lean
        design's maps."""
        return sum(len(records) for records in self.report["latency"]) / sum(
            len(log["notifications"]) for log in self.send_logs)

    def delivered_all(self) -> bool:
        got, sent = self.counts()
        return got == sent

    def delivery(self) -> str:
        got, sent = self.counts()
        what, unit = ("packages in records", "packages") if self.kind in RECORDS else ("notifications handled",
                                                                               "notifications")
        dropped = sum(log["dropped"] for log in self.send_logs)
        verdict = "all" if got == sent else f"{sent - got:+,} short" if got < sent else f"{got - sent:,} more"
        return f"{got:,} {what} for {sent:,} {unit} sent ({verdict}" + (
            f"; the send log dropped {dropped})" if dropped else ")")


NAMES = {"controller": "SDK (application + worker)", "lean_decoding": "lean design doing the same work",
         "lean": "lean design, bytes only", "bumble": "bumble central, no-op handler",
         "bleak": "plain bleak + Python decoder"}
RECORDS = ("controller", "lean_decoding")  # the clients whose callbacks get records
COMPARED = ("controller", "lean_decoding", "lean")  # the clients of every round; the others run in the first only
CASES = {"1": (1, 1.0), "4": (4, 1.0), "8": (8, 1.0), "4x4": (4, 4.0)}  # EEG sensors, pace
CLIENT_NICE = 5  # the clients' niceness: the hub, at the bench's, comes first
TARGET = "lean_decoding"  # the baseline of the targets; the SDK against the lean design without decoding is shown
CPU_TARGET, P50_TARGET = 1.1, 0.5e-3


def case_entries(sensors: int, speed: float) -> list[dict]:
    return [sensor("eeg8_universal_tav", 10 + number, **({"speed": speed} if speed != 1.0 else {}))
            for number in range(sensors)]


def print_turn(kind: str, turn: Turn, latency: list[float], sensors: int, label: str) -> None:
    rss = ", ".join(f"{role} {size / 2**20:.1f} MB ({turn.rss_growth[role] / 2**10 / sensors:+,.0f} KB a sensor "
                    f"in the window)" for role, size in turn.rss.items())
    print(f"  {label:<34} {turn.notifications / turn.seconds:6,.0f} notifications/s, "
          f"{turn.cpu_per_notification * 1e6:6.1f} us CPU a notification ({turn.cpu / turn.seconds:.1%} of a "
          f"core; hub {turn.hub_cpu / turn.seconds:.0%}); send to "
          f"{'handler' if kind in ('bumble', 'bleak') else 'callback'} {ms(latency)}")
    by_role = ", ".join(f"{role} {seconds / turn.notifications * 1e6:.1f}"
                        for role, seconds in turn.cpu_by_role.items())
    print(f"  {'':<34} {turn.delivery()}; RSS {rss}")
    print(f"  {'':<34} us CPU a notification by process: {by_role}")


def against(turn: Turn, latency: list[float], base: Turn, base_latency: list[float]) -> tuple[float, float, float]:
    """CPU a notification as a ratio, p50 as a difference (s), p99 as a ratio."""
    return (turn.cpu_per_notification / base.cpu_per_notification,
            percentile(latency, 0.5) - percentile(base_latency, 0.5),
            percentile(latency, 0.99) / percentile(base_latency, 0.99))


def compare_rounds(played: list[dict[str, Turn]], latencies: list[dict[str, list[float]]], base: str) -> bool:
    """The SDK against `base` in each round and the median of the rounds, printed; against TARGET with the
    verdicts, whether the SDK met them."""
    compared = [against(turns["controller"], latency["controller"], turns[base], latency[base])
                for turns, latency in zip(played, latencies)]
    label, rounds = f"SDK / {NAMES[base]}", len(played)
    for number, (cpu, p50, p99) in enumerate(compared):
        per = played[number]["controller"].records_per_notification()
        same = (f"records a notification {per:.2f} in both" if base in RECORDS else
                f"the SDK's records a notification {per:.2f}, CPU a record against a map {cpu / per:.2f}x")
        print(f"  {label}{f' #{number + 1}' if rounds > 1 else ''}: CPU a notification {cpu:.2f}x, "
              f"p50 {p50 * 1e3:+.2f} ms, p99 {p99:.2f}x; {same}")
    cpu = statistics.median(ratio for ratio, _, _ in compared)
    p50 = statistics.median(difference for _, difference, _ in compared)
    median = f"  {label}{' (median of the rounds)' if rounds > 1 else ''}: CPU a notification {cpu:.2f}x"
    if base != TARGET:
        print(f"{median}, p50 {p50 * 1e3:+.2f} ms (reference: it decodes and records nothing)")
        return True
    delivered = all(turns[kind].delivered_all() for turns in played for kind in ("controller", base))
    print(f"{median} (<= {CPU_TARGET}x: {verdict(cpu <= CPU_TARGET)}), p50 {p50 * 1e3:+.2f} ms (within "
          f"{P50_TARGET * 1e3:g} ms: {verdict(p50 <= P50_TARGET)}), every package delivered by both: "
          f"{verdict(delivered)}")
    return cpu <= CPU_TARGET and p50 <= P50_TARGET and delivered


def run_case(name: str, window: float, copied: dict[str, dict], kinds: list[str],
             rounds: int) -> tuple[dict[str, Turn], bool]:
    """The clients' turns on the case's sensors, the SDK and the lean designs taking turns `rounds` times,
    printed; the first round's turns, and whether the SDK met its targets against the lean design doing the same
    work."""
    sensors, speed = CASES[name]
    entries = case_entries(sensors, speed)
    played: list[dict[str, Turn]] = []
    for number in range(rounds):
        turns: dict[str, Turn] = {}
        for kind in kinds:  # the SDK's first: the others copy what its init set up
            if number == 0 or kind in COMPARED:
                turns[kind] = Turn(kind, entries, window, copied)
                copied.update(turns[kind].copied)
        played.append(turns)
    print(f"{name}: {sensors} EEG sensor{"s" if sensors > 1 else ""} at {speed:g} times their pace, {window:g} s"
          f"{f', {rounds} rounds' if rounds > 1 else ''}; load average "
          f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    latencies = [{kind: turn.latency(entries) for kind, turn in turns.items()} for turns in played]
    for number, turns in enumerate(played):
        for kind, turn in turns.items():
            label = NAMES[kind] + (f" #{number + 1}" if rounds > 1 else "")
            print_turn(kind, turn, latencies[number][kind], sensors, label)
    first, met = played[0], True
    for base in (TARGET, "lean"):
        if {"controller", base} <= set(kinds):
            met = compare_rounds(played, latencies, base) and met
    if "bumble" in first:
        for kind in ("controller", "lean_decoding", "lean", "bleak"):
            if kind in first:
                cpu, p50, p99 = against(first[kind], latencies[0][kind], first["bumble"], latencies[0]["bumble"])
                print(f"  {NAMES[kind]} / bumble's central (reference): CPU a notification {cpu:.2f}x, "
                      f"p50 {p50 * 1e3:+.2f} ms, p99 {p99:.2f}x")
    print(f"  {name}: {verdict(met)}")
    return first, met


def memory_per_sensor(results: dict[str, dict[str, Turn]]) -> None:
    """Each process's RSS from 1 to 8 sensors at their pace, per sensor added."""
    if not {"1", "8"} <= results.keys():
        return
    added = CASES["8"][0] - CASES["1"][0]
    print("memory per streaming sensor, RSS from 1 to 8 sensors over the 7 added:")
    for kind in results["1"].keys() & results["8"].keys():
        one, eight = results["1"][kind].rss, results["8"][kind].rss
        print(f"  {NAMES[kind]:<30} " + ", ".join(
            f"{role} {(eight[role] - one.get(role, 0)) / added / 2**10:,.0f} KB" for role in eight))


def main() -> None:
    parser = argparse.ArgumentParser(prog="bench_whole_path.py")
    parser.add_argument("--window", type=float, default=WINDOW, help=f"seconds measured ({WINDOW:g})")
    parser.add_argument("--cases", nargs="*", choices=list(CASES), default=list(CASES),
                        help="EEG sensors, 4x4: four at four times their pace (all by default)")
    parser.add_argument("--clients", nargs="*", choices=list(NAMES), default=list(NAMES),
                        help="the clients (all by default)")
    parser.add_argument("--rounds", type=int, default=1,
                        help="turns of the SDK and the lean designs, taking turns, per case (1)")
    parser.add_argument("--record-samples", type=int, default=PACKAGE_COUNT,
                        help=f"the record cut, samples a channel ({PACKAGE_COUNT}: a record per EEG package); "
                             "more makes fewer records of the same notifications")
    parser.add_argument("--client", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    global RECORD_SAMPLES
    RECORD_SAMPLES = args.record_samples
    if args.client:
        os.nice(CLIENT_NICE)  # the worker it spawns inherits it
        client_main(*args.client, {**CLIENTS, "controller": Controller, "lean_decoding": LeanDecoding,
                                   "lean": LeanDesign})
        return
    print(f"load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())} ({os.cpu_count()} cores); "
          f"clients at niceness {os.getpriority(os.PRIO_PROCESS, 0) + CLIENT_NICE}, the hub at "
          f"{os.getpriority(os.PRIO_PROCESS, 0)}")
    copied: dict[str, dict] = {}
    results, met = {}, []
    for name in args.cases:
        kinds = [kind for kind in NAMES if kind in args.clients]
        results[name], case_met = run_case(name, args.window, copied, kinds, max(args.rounds, 1))
        met.append(case_met)
    memory_per_sensor(results)
    print(f"all cases: {verdict(all(met))}")
    print(f"load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
