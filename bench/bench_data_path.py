"""The whole data path on the host stack against the simulated sensor, beside bumble's own
central and a plain bleak client, in one run. Each client runs in a subprocess of its own
(its CPU is its process's CPU time) and each sensor in a hub subprocess of its own, so that
every sensor has a dongle of its own, as the worker runs them (the hubs' CPU is reported
apart). The clients take turns on fresh hubs with the same sensors, so they see the same
streams:

- the SDK: Zentor (host-mode adapter) -> raw BytesQueue -> OmbrelDataCtx intake on a loop
  thread of its own -> a record callback; the loop threads, and the SDK's corrections of the
  host stack, as the worker has them; every notification recorded to a .bin file, as Zentor
  always does;
- bumble's own central (tests/support/bumble_central.py) with a no-op notification handler;
- a plain bleak client on the host-mode adapter whose notification handler decodes the
  stream in plain Python: frames found, check values checked, samples read and scaled.
Every client runs on the host stack as the worker corrects it (apply_host_corrections), so
that no baseline pays what the SDK does not.

Runs, each printed beside its baseline with the ratio:
1. latency: one EEG sensor (eeg8 universal preset, 500 Hz): from the sensor's send (its
   send log, on time.monotonic, which all processes share) to the SDK's record callback (a
   record's last package, by sample index // samples per package, checked against the
   truth) and to the plain bleak handler (per notification); CPU per notification with one
   sensor from the same run;
2. cpu8: eight sensors (every preset and a second EEG sensor): CPU per notification;
3. loss: the four presets of the highest notification rates, paced: notifications the SDK
   drops (raw-queue drops, records against the truth the hubs hand out) beside bumble's
   central and the plain bleak client;
4. stress: the same four and a fifth, unpaced sensor streaming at full speed in the same
   client process, which keeps the host stack's thread busy (--unpaced N: N of them).

Every sensor streams what the SDK's init sets it up and subscribes it to: the other clients
write the same configuration and subscription.
`python3.12 -P bench/bench_data_path.py [--long] [--unpaced N] [run ...]`: the named runs
only (all by default); --long, or SENSOR_BENCH_LONG=1, makes the loss and stress windows 60 s."""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import json
import math
import os
import pathlib
import pickle
import struct
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "bench"))

import _sensor_sim_stream as streams  # noqa: E402
from bench_sim_hub import cpu_seconds  # noqa: E402
from hub_process import HubProcess, read_line  # noqa: E402

from sim import PRESETS, SimSensorConfig  # noqa: E402
from sim.protocol import GATT, Op, crc8  # noqa: E402

LONG_VARIABLE = "SENSOR_BENCH_LONG"
RUNS = ("latency", "cpu8", "loss", "stress")
SETTLE = 2.0  # seconds of streaming before a window opens
WINDOWS = {"latency": 15.0, "cpu8": 10.0, "loss": 10.0, "stress": 10.0, "rates": 3.0}
LONG_WINDOW = 60.0  # the loss and stress windows with --long
PACKAGE_COUNT = 10  # init's record cut: one record per EEG package
FAST_SPEED = 50.0  # the unpaced sensor's clock: far more than its hub can send
EVERY_BIT = 0x3FFF
WAIT = 30.0  # the longest one step of a client may take
DRAIN_WAIT = 15.0  # after a stop, for what is in flight to arrive
EEG_TYPE = 16
LOSS_PRESETS = 4
SETUP_OPS = {Op.SET_FUNCTION_SWITCH, Op.SET_PACKAGE_ID, Op.SET_FILTER_SWITCH, Op.SET_RAW_CONFIG, Op.SET_IMU_CONFIG,
             Op.APP_CONTROL, Op.SET_MODE}
RATES: dict[str, float] = {}  # notifications a second of each preset, as the SDK subscribes it


def sensor(preset: str, number: int, **settings) -> dict:
    """A sensor of `preset` with a MAC and a name of its own."""
    return {"preset": preset, "mac": f"0A:1B:2C:3D:50:{number:02X}", "adv_name": f"Bench{number}", **settings}


def config_of(entry: dict) -> SimSensorConfig:
    return SimSensorConfig.from_json(entry)


# ---------------------------------------------------------------- a plain Python decoder

def _crc16_table() -> list[int]:
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC16_TABLE = _crc16_table()
CRC8_TABLE = [crc8(bytes((byte,))) for byte in range(256)]
IMU_PACKAGE = 19
IMU_FEATURE = 0x2000000
ACC, GYRO, QUATERNION, EULER = 2, 3, 7, 10  # template slots


class PlainDecoder:
    """What a user writes in plain Python for the stream of one sensor: frames found in the bytes
    and their check values checked (universal: CRC-16, concatenated: CRC-8; plain: a package a
    notification), then each package's samples read and scaled, the quaternion's w and the Euler
    angles worked out. Keeps the last values of each data type and counts samples."""

    def __init__(self, config: SimSensorConfig) -> None:
        device = streams.device_config(config.shape, config.stream, config.mac, None)
        sizes = streams.layouts(config.shape, config.stream)
        templates = {int(slot): t for slot, t in device["templates"].items()}
        self.kind = config.stream
        self.buffer = bytearray()
        self.bad_frames = 0
        self.unread = 0  # packages of a type or length this decoder does not read
        self.samples: dict[int, int] = {}  # data type -> samples (of one channel) decoded
        self.last: dict[int, list[float]] = {}
        # Package type -> (length, samples per package, parts: (data type, offset, stride, [(reader, K)])).
        self.packages: dict[int, tuple[int, int, list]] = {}
        self.carriers: dict[int, int] = {}  # data type -> the type of the package that carries it
        self.quaternion = False
        if device["featureMap"] & IMU_FEATURE and ACC in templates:
            self.quaternion = QUATERNION in templates and device["isContainQAT6"]
            frame = 24 if self.quaternion else 12
            parts = [self._part(templates[ACC], 3, frame, 2), self._part(templates[GYRO], 9, frame, 2)]
            if self.quaternion:
                parts.append(self._part(templates[QUATERNION], 15, frame, 4))
            per_package = templates[ACC]["packageSampleCount"]
            self.packages[IMU_PACKAGE] = (3 + per_package * frame, per_package, parts)
        for slot, template in templates.items():
            size = sizes[slot]["package_size"]
            if slot in (ACC, GYRO, QUATERNION, EULER) and IMU_PACKAGE in self.packages or size is None:
                continue
            offset = 1 + template["packageIndexLength"]
            channels = bin(template["channelMask"] & ((1 << template["channelCount"]) - 1)).count("1") or 1
            per_package = template["packageSampleCount"]
            width = (size - offset) // (per_package * channels)
            self.packages[template["dataType"]] = (size, per_package, [
                self._part(template, offset, width * channels, width)])
        for package_type, (_, _, parts) in self.packages.items():
            for data_type, *_ in parts:
                self.carriers[data_type] = package_type
        if self.quaternion and EULER in templates:  # the Euler angles are worked out from each IMU package
            self.carriers[templates[EULER]["dataType"]] = self.carriers[templates[QUATERNION]["dataType"]]

    @staticmethod
    def _part(template: dict, offset: int, stride: int, width: int) -> tuple:
        channels = bin(template["channelMask"] & ((1 << template["channelCount"]) - 1)).count("1") or 1
        signed = bool(template["resolutionSigned"])
        if width == 3:
            def read(b: bytes, at: int) -> int:
                value = b[at] << 16 | b[at + 1] << 8 | b[at + 2]
                return value - (1 << 23) if signed else value
        elif width == 2 and template["resolutionBits"] == 0:
            def read(b: bytes, at: int) -> int:
                word = int.from_bytes(b[at:at + 2], "little", signed=True)
                return (word >> 4) << (word & 15)
        elif width in (1, 2, 4):
            def read(b: bytes, at: int) -> int:
                return int.from_bytes(b[at:at + width], "little", signed=signed)
        else:
            read = None  # a layout this decoder does not read (its samples are counted)
        return template["dataType"], offset, stride, [(read, template["K"], width)] * channels

    def feed(self, data: bytes) -> None:
        if self.kind == "plain":
            self.package(bytes(data))
            return
        universal = self.kind == "universal"
        check = 2 if universal else 1
        buffer = self.buffer
        buffer += data
        at = 0
        while len(buffer) - at >= 3 + check:
            marker = buffer[at]
            if marker != 0x55 and not (universal and marker == 0xAA):
                at += 1
                continue
            length = buffer[at + 1]
            end = at + 2 + length + check
            if end > len(buffer):
                break
            payload = bytes(buffer[at + 2:at + 2 + length])
            if universal:
                crc = 0xFFFF
                for byte in payload:
                    crc = (crc >> 8) ^ CRC16_TABLE[(crc ^ byte) & 0xFF]
                good = buffer[end - 2] == crc >> 8 and buffer[end - 1] == crc & 0xFF
            else:
                crc = 0
                for byte in payload:
                    crc = CRC8_TABLE[crc ^ byte]
                good = buffer[end - 1] == crc
            if not good:
                self.bad_frames += 1
                at += 1
                continue
            if marker == 0x55:
                self.package(payload)
            at = end
        del buffer[:at]

    def package(self, payload: bytes) -> None:
        layout = self.packages.get(payload[0] & 0x7F)
        if layout is None:
            self.unread += 1
            return
        size, per_package, parts = layout
        if payload[0] & 0x7F == IMU_PACKAGE:  # as many frames as the batch the sensor is set to
            per_package, extra = divmod(len(payload) - 3, parts[0][2])
            if extra or per_package < 1:
                self.unread += 1
                return
        elif len(payload) != size:
            self.unread += 1
            return
        for data_type, offset, stride, channels in parts:
            values = []
            for sample in range(per_package):
                at = offset + sample * stride
                frame = []
                for read, k, width in channels:
                    frame.append(read(payload, at) * k if read else 0.0)
                    at += width
                values.append(frame)
            self.samples[data_type] = self.samples.get(data_type, 0) + per_package
            self.last[data_type] = values[-1]
        if self.quaternion and payload[0] & 0x7F == IMU_PACKAGE:
            x, y, z = self.last[5]
            w = math.sqrt(max(1.0 - x * x - y * y - z * z, 0.0))
            self.last[5] = [w, x, y, z]
            self.last[4] = [math.degrees(math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))),
                            math.degrees(math.asin(max(-1.0, min(1.0, 2 * (w * y - z * x))))),
                            math.degrees(math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z)))]
            self.samples[4] = self.samples.get(4, 0) + per_package


# ---------------------------------------------------------------- the clients (in their subprocesses)

def request(op: int, args: bytes = b"") -> bytes:
    return bytes((op, 0)) + args


def stream_requests(config: SimSensorConfig, subscription: int, on: bool) -> list[bytes]:
    """What starts (or stops) a sensor's stream: the subscription, and the stream switch of a sensor
    that is not universal."""
    if config.universal:
        return [request(Op.SET_SUBSCRIPTION, struct.pack("<I", subscription if on else 0))]
    if on:
        return [request(Op.SET_SUBSCRIPTION, struct.pack("<I", subscription)), request(Op.STREAM, b"\x01")]
    return [request(Op.STREAM, b"\x00")]


class BumbleCentral:
    """bumble's own central, a device (and dongle) per sensor, with a no-op notification handler, on the host
    stack as the worker corrects it."""

    def __init__(self, sensors: list[dict]) -> None:
        from zentor_rig import LoopThread
        self.sensors = sensors
        self.loop = LoopThread("bumble central")
        self.stack = contextlib.AsyncExitStack()
        self.links: list = []
        self.arrivals: list[list[float]] = [[] for _ in sensors]

    def link_class(self, base: type) -> type:
        """The link of each sensor, on bumble_central's SensorLink: its notification handler."""

        class CountingLink(base):
            received = 0
            arrivals: list[float] | None = None  # when each notification arrived, for a timed sensor

            def _on_data(self, value: bytes) -> None:
                if self.arrivals is not None:
                    self.arrivals.append(time.monotonic())
                self.received += 1

            def _on_cmd(self, value: bytes) -> None:
                pass
        return CountingLink

    def connect(self) -> None:
        from bumble_central import SensorLink, central, scan
        apply_host_corrections()
        CountingLink = self.link_class(SensorLink)

        async def body() -> None:
            for number, entry in enumerate(self.sensors):
                config = config_of(entry["config"])
                # An address each: dongles of one hub share a link, which routes by address.
                device = await self.stack.enter_async_context(
                    central(entry["transport"], f"C0:00:00:00:00:{number + 1:02X}"))
                found = await scan(device, {config.adv_name}, timeout=10.0)
                link = await CountingLink.open(device, found[config.adv_name].address, config.chip, mtu=config.mtu)
                if entry.get("latency", False):
                    link.arrivals = self.arrivals[number]
                self.links.append(link)
                for data in entry["setup"]:
                    await link._write(bytes.fromhex(data))
        self.loop.run(body(), WAIT * len(self.sensors))

    def switch(self, on: bool) -> None:
        if on:
            for arrivals in self.arrivals:
                arrivals.clear()

        async def body() -> None:
            for entry, link in zip(self.sensors, self.links):
                for data in stream_requests(config_of(entry["config"]), entry["subscription"], on):
                    await link._write(data)
        self.loop.run(body(), WAIT)

    def counters(self) -> dict:
        return {"received": [link.received for link in self.links]}

    def report(self, sent: list[int]) -> dict:
        wait_for(lambda: all(link.received >= n for link, n in zip(self.links, sent)), DRAIN_WAIT)
        return {**self.counters(), "arrivals": self.arrivals}

    def close(self) -> None:
        self.loop.run(self.stack.aclose(), WAIT)
        self.loop.close()


class PlainBleak:
    """bleak's client on the host-mode adapter, a transport (and dongle) per sensor, with a handler
    that decodes in plain Python."""

    def __init__(self, sensors: list[dict]) -> None:
        from zentor_rig import LoopThread
        self.sensors = sensors
        self.loop = LoopThread("bleak")
        self.clients: list = []
        self.received = [0] * len(sensors)
        self.decoders = [PlainDecoder(config_of(entry["config"])) for entry in sensors]
        self.arrivals: list[list[float]] = [[] for _ in sensors]

    def connect(self) -> None:
        from bleak import BleakClient, BleakScanner
        from sensor.ziziv_bumble.client import ZizivClientBumble
        from sensor.ziziv_bumble.scanner import ZizivScannerBumble
        apply_host_corrections()

        async def body() -> None:
            for number, entry in enumerate(self.sensors):
                config, cfg = config_of(entry["config"]), transport_cfg(entry["transport"])
                gatt = GATT[config.chip]
                device = await BleakScanner.find_device_by_name(config.adv_name, 10.0, backend=ZizivScannerBumble,
                                                                cfg=cfg, host_mode=True)
                client = BleakClient(device, backend=ZizivClientBumble, cfg=cfg, host_mode=True, timeout=10.0)
                await client.connect()
                self.clients.append(client)
                await client.start_notify(gatt["data"], self._handler(number, entry.get("latency", False)))
                await client.start_notify(gatt["cmd"], lambda *_: None)
                for data in entry["setup"]:
                    await client.write_gatt_char(gatt["cmd"], bytes.fromhex(data), response=gatt["write_with_response"])
        self.loop.run(body(), WAIT * len(self.sensors))

    def _handler(self, number: int, timed: bool):
        decoder, arrivals = self.decoders[number], self.arrivals[number]

        def on_data(_characteristic, data: bytearray) -> None:
            if timed:
                arrivals.append(time.monotonic())
            self.received[number] += 1
            decoder.feed(data)
        return on_data

    def switch(self, on: bool) -> None:
        if on:
            for arrivals in self.arrivals:
                arrivals.clear()

        async def body() -> None:
            for entry, client in zip(self.sensors, self.clients):
                config = config_of(entry["config"])
                gatt = GATT[config.chip]
                for data in stream_requests(config, entry["subscription"], on):
                    await client.write_gatt_char(gatt["cmd"], data, response=gatt["write_with_response"])
        self.loop.run(body(), WAIT)

    def counters(self) -> dict:
        return {"received": list(self.received)}

    def report(self, sent: list[int]) -> dict:
        wait_for(lambda: all(got >= n for got, n in zip(self.received, sent)), DRAIN_WAIT)
        return {**self.counters(), "arrivals": self.arrivals, "bad_frames": [d.bad_frames for d in self.decoders],
                "unread": [d.unread for d in self.decoders],
                "samples": [d.samples for d in self.decoders]}

    def close(self) -> None:
        from sensor.ziziv_bumble import transports

        async def body() -> None:
            for client in self.clients:
                await client.disconnect()
            for transport in list(transports.values()):
                await transport.close()
        try:
            self.loop.run(body(), WAIT)
        finally:
            self.loop.close()


class Sdk:
    """Zentor and a data context per sensor (a dongle each), with the worker's loop threads: the host
    stack's shared "zentor_event", and per sensor MAC + "_event" for its commands and MAC + "_data_event"
    for its intake."""

    def __init__(self, sensors: list[dict]) -> None:
        from zentor_rig import LoopThread
        from sensor.ketril import Ketril
        self.sensors = sensors
        self.folder = tempfile.TemporaryDirectory()
        Ketril.get_log_dir = classmethod(lambda cls: self.folder.name)  # the recordings
        self.shared = LoopThread("zentor_event")
        self.commands = [LoopThread(config_of(entry["config"]).mac + "_event") for entry in sensors]
        self.intakes = [LoopThread(config_of(entry["config"]).mac + "_data_event") for entry in sensors]
        self.devices: list = []
        self.contexts: list = []
        self.raw_queues: list = []
        self.tasks: list = []
        self.records = [0] * len(sensors)
        self.latency: list[list] = [[] for _ in sensors]
        self.states: list[list] = [[] for _ in sensors]

    def connect(self) -> None:
        from bleak import BleakScanner
        from sensor import brisel, mossun, velmora, zentor
        from sensor.ziziv_bumble.client import ZizivClientBumble
        from sensor.ziziv_bumble.scanner import ZizivScannerBumble
        apply_host_corrections()
        for number, entry in enumerate(self.sensors):
            config, cfg = config_of(entry["config"]), transport_cfg(entry["transport"])
            gatt = GATT[config.chip]
            device = self.shared.run(BleakScanner.find_device_by_name(
                config.adv_name, 10.0, backend=ZizivScannerBumble, cfg=cfg, host_mode=True), WAIT)
            raw = velmora.BytesQueue(mossun.ZIZIV_DATA_QUEUE_MAXSIZE)
            made = zentor.Zentor(device, gatt["cmd"], gatt["data"], config.chip == "RFSTAR",
                                 self.commands[number].loop, self.shared.loop, brisel.BLEChipType[config.chip],
                                 {"backend": ZizivClientBumble, "cfg": cfg, "host_mode": True})
            self.shared.run(made.connect(lambda client: None, raw), WAIT)
            self.devices.append(made)
            self.raw_queues.append(raw)
            context = velmora.OmbrelDataCtx(made, config.mac, raw)
            if not self.commands[number].run(context.init(PACKAGE_COUNT), WAIT):
                raise RuntimeError(f"init of {config.adv_name} failed")
            self.contexts.append(context)
            intake = context._processUniversalData if context.isUniversalStream else context._process_data
            on_record = self._on_record(number, entry.get("latency", False), entry.get("keys", False))
            self.tasks.append(self.intakes[number].call(
                lambda intake=intake, on_record=on_record: asyncio.ensure_future(
                    intake(velmora.BytesQueue(2000), on_record))))

    def _on_record(self, number: int, timed: bool, keep: bool):
        latency, states, records = self.latency[number], self.states[number], self.records

        def on_record(record) -> None:
            if timed:
                now = time.monotonic()
                last = record.channelSamples[0][-1]
                latency.append((now, int(record.dataType), last.sampleIndex, last.rawData))
            if keep:
                states.append(record.__getstate__())  # compared with the truth after the run
            records[number] += 1
        return on_record

    def switch(self, on: bool) -> None:
        for context, commands in zip(self.contexts, self.commands):
            commands.run(context.start_streaming() if on else context.stop_streaming(), WAIT)

    def counters(self) -> dict:
        threads = {name: sum(time.clock_gettime(time.pthread_getcpuclockid(loop.thread.ident)) for loop in loops)
                   for name, loops in (("host stack", [self.shared]), ("intakes", self.intakes),
                                       ("commands", self.commands))}
        return {"records": list(self.records), "raw_drops": [device.stats["raw_drops"] for device in self.devices],
                "threads": threads}

    def report(self, sent: list[int]) -> dict:
        def drained() -> bool:
            before = list(self.records)
            time.sleep(0.5)
            return all(queue.qsize() == 0 for queue in self.raw_queues) and self.records == before
        wait_for(drained, DRAIN_WAIT)
        from sensor.drovik import Lumet
        from velmora_support import record_key
        keys = []
        for states in self.states:
            restored = []
            for state in states:
                record = Lumet()
                record.__setstate__(state)
                restored.append(record_key(record))
            keys.append(restored)
        path = pathlib.Path(self.folder.name) / "keys.pickle"
        path.write_bytes(pickle.dumps(keys))
        return {**self.counters(), "latency": self.latency, "keys": str(path)}

    def close(self) -> None:
        for task, intake in zip(self.tasks, self.intakes):
            intake.call(task.cancel)
        for context in self.contexts:
            context.close()
        for device in self.devices:
            with contextlib.suppress(Exception):
                self.shared.run(device.disconnect(), 5.0)
        for loop in [*self.commands, *self.intakes, self.shared]:
            loop.close()


CLIENTS = {"sdk": Sdk, "bumble": BumbleCentral, "bleak": PlainBleak}


def apply_host_corrections() -> None:
    """The host stack as the worker runs it: every correction that the worker installs (gavrin's
    _patch_bumble_* functions, which it calls), the quiet packets among them. Every client of the host stack
    runs on it, so that no baseline pays what the SDK's worker does not."""
    import sensor.gavrin as gavrin
    for name in dir(gavrin):
        if name.startswith("_patch_bumble_"):
            getattr(gavrin, name)()


def transport_cfg(transport: str):
    from sensor.ziziv_bumble import BumbleTransportCfg, TransportScheme
    scheme, _, address = transport.partition(":")
    return BumbleTransportCfg(TransportScheme.from_string(scheme), address)


def wait_for(condition, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def client_main(kind: str, path: str, clients: dict | None = None) -> None:
    """A client subprocess: JSON lines in (connect first, then start, mark, stop, report), JSON lines out.
    `clients` by kind, CLIENTS by default."""
    sensors = json.loads(pathlib.Path(path).read_text())
    client = (clients or CLIENTS)[kind](sensors)

    def answer(message: dict) -> None:
        sys.stdout.write(json.dumps(message) + "\n")
        sys.stdout.flush()

    try:
        client.connect()
        answer({"event": "ready"})
        for line in sys.stdin:
            command = json.loads(line)
            began = time.monotonic()
            if command["cmd"] == "start":
                client.switch(True)
            elif command["cmd"] == "stop":
                client.switch(False)
            elif command["cmd"] == "report":
                answer({"event": "report", **client.report(command["sent"])})
                continue
            answer({"event": command["cmd"], "began": began, "cpu": time.process_time(), **client.counters()})
    finally:
        client.close()


# ---------------------------------------------------------------- the runs (in the bench's process)

class ClientProcess:
    """A client subprocess of `script` (this bench's by default), run with `--client KIND PATH`."""

    def __init__(self, kind: str, sensors: list[dict], folder: str, script: str = __file__,
                 env: dict | None = None) -> None:
        path = pathlib.Path(folder) / f"{kind}.json"
        path.write_text(json.dumps(sensors))
        self.kind = kind
        self.child = subprocess.Popen([sys.executable, "-P", script, "--client", kind, str(path)], cwd=folder,
                                      env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.expect("ready", WAIT * (1 + len(sensors)))

    def expect(self, event: str, timeout: float = WAIT) -> dict:
        line = read_line(self.child, timeout)
        if not line:
            raise RuntimeError(f"the {self.kind} client ended before {event!r}")
        message = json.loads(line)
        if message.get("event") != event:
            raise RuntimeError(f"the {self.kind} client answered {message} to {event!r}")
        return message

    def ask(self, command: dict, timeout: float = WAIT) -> dict:
        self.child.stdin.write(json.dumps(command) + "\n")
        self.child.stdin.flush()
        return self.expect(command["cmd"], timeout)

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.child.stdin.close()
        try:
            self.child.wait(WAIT)
        finally:
            self.child.kill()
            self.child.wait(5)
            self.child.stdout.close()


class Run:
    """One client's turn on fresh hubs of `entries` (a hub each): connect, start, a window between two
    marks, stop, drain, the report, the hubs' truth and send logs."""

    def __init__(self, kind: str, entries: list[dict], window: float, copied: dict[str, dict],
                 latency: set[int] = frozenset(), compare: set[int] = frozenset()) -> None:
        self.kind, self.entries, self.window = kind, entries, window
        with tempfile.TemporaryDirectory() as folder, contextlib.ExitStack() as stack:
            hubs = [stack.enter_context(HubProcess([entry], fast=entry.get("fast", False), first=False))
                    for entry in entries]
            sensors = [{"transport": hub.transport, "config": entry,
                        **copied.get(entry["adv_name"], {"subscription": EVERY_BIT, "setup": []}),
                        "latency": number in latency, "keys": number in compare}
                       for number, (hub, entry) in enumerate(zip(hubs, entries))]
            client = ClientProcess(kind, sensors, folder)
            stack.callback(client.close)
            for hub in hubs:  # streams at the connection interval the sensor asked for
                wait_for(lambda: hub.events(0, "parameters_answered"), 5.0)
            for number in latency | compare:
                hubs[number].start_send_log()
            client.ask({"cmd": "start"})
            time.sleep(SETTLE)
            first = self._mark(client, hubs)
            # What the SDK's init set up and subscribed, for the other clients to do the same.
            self.copied = {entry["adv_name"]: {
                "subscription": hub.events(0, "subscription")[-1]["flags"],
                "setup": [e["request"] for e in hub.events(0, "command") if e["op"] in SETUP_OPS]}
                for entry, hub in zip(entries, hubs)} if kind == "sdk" else {}
            time.sleep(window)
            last = self._mark(client, hubs)
            self.stop_began = client.ask({"cmd": "stop"})["began"]
            wait_for(lambda: all(hub.link()["idle"] for hub in hubs), DRAIN_WAIT)
            self.links = [hub.link() for hub in hubs]
            self.report = client.ask({"cmd": "report", "sent": [link["sent_data"] for link in self.links]},
                                     DRAIN_WAIT + WAIT)
            self.truths = {number: hubs[number].truth() for number in compare | latency}
            self.send_logs = {number: hubs[number].send_log() for number in latency | compare}
            if self.report.get("keys"):
                self.keys = pickle.loads(pathlib.Path(self.report["keys"]).read_bytes())
        self.seconds = last["t"] - first["t"]
        self.cpu = last["cpu"] - first["cpu"]
        self.hub_cpu = sum(last["hub_cpu"]) - sum(first["hub_cpu"])
        self.sent = [b - a for a, b in zip(first["sent"], last["sent"])]
        self.notifications = sum(self.sent)
        self.first, self.last = first, last

    @staticmethod
    def _mark(client: ClientProcess, hubs: list[HubProcess]) -> dict:
        mark = client.ask({"cmd": "mark"})
        mark["t"] = time.monotonic()
        mark["sent"] = [hub.link()["sent_data"] for hub in hubs]
        mark["hub_cpu"] = [cpu_seconds(hub.child.pid) for hub in hubs]
        return mark

    @property
    def cpu_per_notification(self) -> float:
        return self.cpu / self.notifications

    def dropped(self) -> list[int]:
        """Notifications the client did not get, per sensor (the SDK: its raw-queue drops)."""
        if self.kind == "sdk":
            return self.report["raw_drops"]
        return [link["sent_data"] - got for link, got in zip(self.links, self.report["received"])]


def flat_samples(keys: list[tuple]) -> dict[int, list[list[tuple]]]:
    """Per data type, each channel's samples in order, whatever the records' cut."""
    out: dict[int, list[list[tuple]]] = {}
    for data_type, _mac, _rate, channels, _per_record, _lost, samples in keys:
        flat = out.setdefault(data_type, [[] for _ in range(channels)])
        for channel, channel_samples in zip(flat, samples):
            channel.extend(channel_samples)
    return out


def samples_per_package(truth: list[dict]) -> dict[int, int]:
    """A channel's samples in one package, by data type, of the stream as the sensor was set up."""
    setup = truth[0]["spec"]
    return {layout["data_type"]: int(layout["samples_per_package"]) for layout in streams.layouts(
        setup["shape"], setup["kind"], {int(slot): change for slot, change in setup["layouts"].items()}).values()}


def package_sends(truth: list[dict], config: SimSensorConfig,
                  log: dict) -> tuple[Callable[[int, int], float | None], dict[int, bool]]:
    """When the package that completed a sample left the sensor: (data type, sample index) -> its send
    time from the send log, None if the log lacks it. A type's packages count from its first sample in the
    truth, as the log's ordinals count from the log's start (started before the stream). Beside it, per data
    type, whether the log agrees with the truth: the packages logged carry the truth's samples (whole records
    only) and less than a record more."""
    carriers = PlainDecoder(config).carriers
    per_package = samples_per_package(truth)
    first: dict[int, int] = {}
    whole: dict[int, int] = {}
    cut: dict[int, int] = {}
    for segment in truth:
        for record in segment["records"]:
            if record[7] and record[7][0]:
                first[record[1]] = min(first.get(record[1], record[7][0][0][2]), record[7][0][0][2])
                whole[record[1]] = whole.get(record[1], 0) + len(record[7][0])
                cut[record[1]] = record[5]
    sent_at = {(t, ordinal): at for t, ordinal, at in log["packages"]}
    logged: dict[int, int] = {}
    for t, _, _ in log["packages"]:
        logged[t] = logged.get(t, 0) + 1
    agrees = {t: 0 <= logged.get(carriers.get(t, t), 0) * per_package.get(t, 1) - whole[t] < cut[t] for t in whole}

    def sent(data_type: int, index: int) -> float | None:
        if data_type not in first:
            return None
        return sent_at.get((carriers.get(data_type, data_type),
                            (index - first[data_type]) // per_package.get(data_type, 1)))
    return sent, agrees


def records_match(run: Run, number: int) -> str:
    """Whether the SDK's records of sensor `number` carry the samples of the truth, in order and equal, up
    to the SDK's stop: records the sensor completes after a stop began are not handed over, so the truth
    may hold a tail that the records lack (and the records one that never filled a truth record). A tail
    that left the sensor before the stop began was lost."""
    from velmora_support import truth_key
    truth = run.truths[number]
    if len({segment["stream"] for segment in truth}) != 1:
        return f"NO: {len(truth)} streams"
    want = flat_samples([truth_key(tuple(record)) for segment in truth for record in segment["records"]])
    got = flat_samples(run.keys[number])
    compared = sum(len(channels[0]) * len(channels) for channels in want.values())
    if got.keys() != want.keys():
        return f"NO: data types {sorted(got)} for {sorted(want)}"
    sent, _ = package_sends(truth, config_of(run.entries[number]), run.send_logs[number])
    tails = []
    for data_type, channels in want.items():
        for channel, (mine, theirs) in enumerate(zip(got[data_type], channels)):
            common = min(len(mine), len(theirs))
            if mine[:common] != theirs[:common]:
                at = next(i for i, (a, b) in enumerate(zip(mine, theirs)) if a != b)
                return (f"NO: type {data_type} channel {channel}: first difference at sample {at}: {mine[at]} "
                        f"for {theirs[at]}")
            if channel == 0 and common < len(theirs):
                left = sent(data_type, theirs[common][2])
                tails.append((len(theirs) - common, data_type, None if left is None else left - run.stop_began))
    if not tails:
        return f"yes ({compared} samples)"
    lost = [tail for tail in tails if tail[2] is None or tail[2] < 0]
    text = ", ".join(f"type {t}: {n}" + ("" if at is None else f" from {at * 1e3:+.0f} ms") for n, t, at in tails)
    return (f"{'NO, lost before the stop' if lost else 'yes'} ({compared} samples; not handed over, sent "
            f"after the stop began: {text})")


def verdict(met: bool) -> str:
    return "met" if met else "NOT met"


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(share * len(ordered)) - 1))]


def ms(values: list[float]) -> str:
    return f"p50 {percentile(values, 0.5) * 1e3:.2f} ms, p99 {percentile(values, 0.99) * 1e3:.2f} ms " \
           f"(max {max(values) * 1e3:.2f} ms, {len(values)} samples)"


def cpu_line(label: str, runs: dict[str, Run]) -> None:
    base = runs["bumble"]
    print(f"  {label}: {base.notifications / base.seconds:,.0f} notifications/s; hubs' CPU "
          + ", ".join(f"{run.hub_cpu / run.seconds:.0%}" for run in runs.values()) + " of a core (in the runs of "
          + ", ".join(runs) + ")")
    for kind, run in runs.items():
        ratio = run.cpu_per_notification / base.cpu_per_notification
        role = "baseline" if kind == "bumble" else f"{ratio:.2f}x bumble's" + (
            f" (target <= 1.2x: {verdict(ratio <= 1.2)})" if kind == "sdk" else " (reference)")
        print(f"    {NAMES[kind]:<36} {run.cpu_per_notification * 1e6:7.1f} us CPU per notification, "
              f"{run.cpu / run.seconds:6.1%} of a core: {role}")
    print(f"    SDK process by thread: {thread_shares(runs['sdk'])}")
    if "bleak" in runs:
        report = runs["bleak"].report
        print(f"    plain decoder: bad frames {sum(report['bad_frames'])}, packages unread {sum(report['unread'])}")


def thread_shares(run: Run) -> str:
    """The SDK's threads' shares of its process's CPU in the window."""
    spent = {name: run.last["threads"][name] - run.first["threads"][name] for name in run.first["threads"]}
    rest = run.cpu - sum(spent.values())
    return ", ".join(f"{name} {cpu / run.cpu:.0%} ({cpu / run.seconds:.1%} of a core)"
                     for name, cpu in [*spent.items(), ("the rest", rest)])


NAMES = {"sdk": "SDK (Zentor -> intake -> callback)", "bumble": "bumble central, no-op handler",
         "bleak": "plain bleak + Python decoder"}


def interval_of(run: Run) -> str:
    return "/".join(sorted({f"{link['interval'] * 1e3:.1f}" for link in run.links if "interval" in link})) + " ms"


def turns(kinds: tuple[str, ...], entries: list[dict], window: float, copied: dict, **sets) -> dict[str, Run]:
    """A run of each client in turn, the SDK's first: the others copy what its init set up."""
    runs = {}
    for kind in kinds:
        runs[kind] = Run(kind, entries, window, copied, **{name: chosen for name, (chosen, kinds_of) in sets.items()
                                                            if kind in kinds_of})
        copied.update(runs[kind].copied)
    return runs


def latency_run(copied: dict) -> None:
    entries = [sensor("eeg8_universal_tav", 1)]
    window = WINDOWS["latency"]
    runs = turns(("sdk", "bleak", "bumble"), entries, window, copied, latency=({0}, ("sdk", "bleak")),
                 compare=({0}, ("sdk",)))
    print(f"1. one EEG sensor (eeg8 universal, 500 Hz, speed 1, interval {interval_of(runs['sdk'])}), {window:.0f} s")

    sdk = runs["sdk"]
    log = sdk.send_logs[0]
    sent, agrees = package_sends(sdk.truths[0], config_of(entries[0]), log)
    raw_at = {(record[1], sample[2]): sample[3]  # (data type, sample index) -> the raw value of channel 0
              for segment in sdk.truths[0] for record in segment["records"] for sample in record[7][0]}
    mapped, equal, past = [], 0, 0
    for now, t, index, raw in sdk.report["latency"][0]:
        left = sent(t, index)
        if left is not None:
            mapped.append((t, now - left))
        if (t, index) in raw_at:
            equal += raw_at[(t, index)] == raw
        else:
            past += 1
    records = len(sdk.report["latency"][0])
    print(f"  send log against the truth: packages logged x samples per package = the truth's samples up to "
          f"its last whole record {'yes' if all(agrees.values()) else 'NO'} ({len(log['packages'])} packages); "
          f"records whose last sample equals the truth's at its index: {equal} of {records - past} "
          f"({past} past the truth's last whole record); records without a logged package "
          f"{records - len(mapped)}; send log dropped {log['dropped']}")
    eeg = [lat for t, lat in mapped if t == EEG_TYPE]
    every = [lat for _, lat in mapped]

    bleak = runs["bleak"]
    bleak_log = bleak.send_logs[0]["notifications"]
    arrivals = bleak.report["arrivals"][0]
    handler = [arrived - left for (_, left), arrived in zip(bleak_log, arrivals)]
    print(f"  send to callback, plain bleak handler (baseline, per notification): {ms(handler)}; notifications "
          f"logged {len(bleak_log)}, handled {len(arrivals)}")
    print(f"  send to callback, SDK record callback (EEG records):                {ms(eeg)}")
    print(f"  send to callback, SDK record callback (every record):               {ms(every)}")
    difference, p99 = percentile(eeg, 0.5) - percentile(handler, 0.5), percentile(eeg, 0.99)
    print(f"  SDK - bleak p50: {difference * 1e3:+.2f} ms (target within 1 ms: {verdict(difference <= 1e-3)}); "
          f"SDK p99 {p99 * 1e3:.2f} ms (target under 5 ms: {verdict(p99 < 5e-3)}); SDK/bleak p50 "
          f"{percentile(eeg, 0.5) / percentile(handler, 0.5):.2f}x, p99 {p99 / percentile(handler, 0.99):.2f}x")
    print(f"  SDK records = truth: {records_match(sdk, 0)}; raw drops "
          f"{sum(sdk.report['raw_drops'])}; bleak decoder bad frames {sum(bleak.report['bad_frames'])}, "
          f"packages unread {sum(bleak.report['unread'])}")
    cpu_line("CPU per notification, 1 sensor", runs)


def cpu8_run(copied: dict) -> None:
    entries = every_preset()
    entries.append(sensor("eeg8_universal_tav", 10 + len(entries)))
    window = WINDOWS["cpu8"]
    runs = turns(("sdk", "bumble", "bleak"), entries, window, copied)
    measure_rates(runs, entries)
    print(f"2. eight sensors (every preset and a second EEG sensor, speed 1, interval {interval_of(runs['sdk'])}), "
          f"{window:.0f} s")
    cpu_line("CPU per notification, 8 sensors", runs)
    print(f"    SDK raw drops {sum(runs['sdk'].report['raw_drops'])}; dropped by bumble's central "
          f"{sum(runs['bumble'].dropped())}, by the plain bleak client {sum(runs['bleak'].dropped())}")


def loss_table(runs: dict[str, Run], entries: list[dict], compared: set[int]) -> bool:
    """Prints the table; whether the SDK's records of every compared sensor equal the truth."""
    print("  | sensor | sent/s (" + ", ".join(runs) + ") | " + " | ".join(f"{NAMES[kind]}: dropped" for kind in runs)
          + " | SDK records = truth |")
    print("  |---|---|" + "---|" * len(runs) + "---|")
    sdk = runs["sdk"]
    equal = True
    for number, entry in enumerate(entries):
        cells = [str(run.dropped()[number]) for run in runs.values()]
        if number in compared:
            truth = records_match(sdk, number)
            equal &= truth.startswith("yes")
        else:
            truth = "not compared (unpaced)"
        rate = "/".join(f"{run.sent[number] / run.seconds:,.0f}" for run in runs.values())
        print(f"  | {entry['preset']}{' (unpaced)' if entry.get('fast') else ''} | {rate} | " + " | ".join(cells)
              + f" | {truth} |")
    return equal


def measure_rates(runs: dict[str, Run], entries: list[dict]) -> None:
    """Notifications a second of each preset as the SDK subscribes it, from the SDK's run."""
    run = runs["sdk"]
    for entry, sent in zip(entries, run.sent):
        RATES.setdefault(entry["preset"], sent / run.seconds)


def every_preset() -> list[dict]:
    return [sensor(name, 10 + number) for number, name in enumerate(PRESETS)]


def loss_runs(copied: dict, long: bool, which: set[str], unpaced: int) -> None:
    if not RATES.keys() >= PRESETS.keys():
        entries = every_preset()
        measure_rates(turns(("sdk",), entries, WINDOWS["rates"], copied), entries)
    chosen = sorted(PRESETS, key=RATES.get, reverse=True)[:LOSS_PRESETS]
    entries = [sensor(name, 40 + number) for number, name in enumerate(chosen)]
    compared = set(range(len(entries)))
    window = LONG_WINDOW if long else WINDOWS["loss"]
    print(f"3. loss: the {LOSS_PRESETS} presets of the highest notification rates (at speed 1, as the SDK "
          f"subscribes them: " + ", ".join(f"{name} {RATES[name]:.0f}/s" for name in sorted(PRESETS, key=RATES.get,
                                                                                        reverse=True))
          + f"); {window:.0f} s, a dongle each")
    if "loss" in which:
        runs = turns(("sdk", "bumble", "bleak"), entries, window, copied, compare=(compared, ("sdk",)))
        print(f"  paced, interval {interval_of(runs['sdk'])}; notifications in the window "
              f"{runs['sdk'].notifications / runs['sdk'].seconds:,.0f}/s")
        equal = loss_table(runs, entries, compared)
        sdk, bumble = sum(runs["sdk"].dropped()), sum(runs["bumble"].dropped())
        print(f"  dropped: SDK {sdk}, bumble's central {bumble} (baseline); the SDK's records equal the truth: "
              f"{'yes' if equal else 'NO'}: {verdict(sdk == 0 and bumble == 0 and equal)} (none dropped by the SDK "
              f"while bumble's drops none)")
        cpu_line("CPU per notification, 4 paced sensors", runs)
    if "stress" in which:
        stressed = entries + [sensor("eeg8_universal_tav", 40 + len(entries) + number, fast=True, speed=FAST_SPEED)
                              for number in range(unpaced)]
        runs = turns(("sdk", "bleak", "bumble"), stressed, window, copied, compare=(compared, ("sdk",)))
        print(f"4. stress: the same four and {unpaced} more, unpaced (fast, {FAST_SPEED:.0f}x its rates, a hub each), "
              f"in the same client process; {window:.0f} s; the unpaced sent "
              + ", ".join(f"{sum(run.sent[len(entries):]) / run.seconds:,.0f}/s ({kind})"
                          for kind, run in runs.items()))
        equal = loss_table(runs, stressed, compared)
        for kind, run in runs.items():
            paced = sum(run.dropped()[:len(entries)])
            print(f"    {NAMES[kind]:<36} dropped of the paced four: {paced}; of all: {sum(run.dropped())}; "
                  f"{run.cpu / run.seconds:.0%} of a core")
        print(f"    SDK process by thread: {thread_shares(runs['sdk'])}")
        sdk, bleak = runs["sdk"].dropped(), runs["bleak"].dropped()
        # Records short of the truth are a loss that the raw drops miss; where bleak drops too, the drops compare.
        only = all(mine <= theirs for mine, theirs in zip(sdk, bleak)) and (equal or any(bleak[:len(entries)]))
        print(f"  dropped: SDK {sum(sdk)}, plain bleak client {sum(bleak)} (baseline), per sensor {sdk} beside "
              f"{bleak}; the SDK's records of the paced four equal the truth: {'yes' if equal else 'NO'}: "
              f"{verdict(only)} (the SDK drops only what the plain bleak client drops too)")


def main() -> None:
    parser = argparse.ArgumentParser(prog="bench_data_path.py")
    parser.add_argument("--long", action="store_true", help="the loss and stress windows 60 s")
    parser.add_argument("--unpaced", type=int, default=1, help="unpaced sensors in the stress run (1)")
    parser.add_argument("--client", nargs=2, help=argparse.SUPPRESS)
    parser.add_argument("runs", nargs="*", choices=[*RUNS, []], help="the runs (all by default)")
    args = parser.parse_args()
    if args.client:
        client_main(*args.client)
        return
    long = args.long or os.environ.get(LONG_VARIABLE) == "1"
    which = set(args.runs or RUNS)
    print(f"load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())} ({os.cpu_count()} cores)")
    copied: dict[str, dict] = {}
    started = time.monotonic()
    if "latency" in which:
        latency_run(copied)
    if "cpu8" in which:
        cpu8_run(copied)
    if which & {"loss", "stress"}:
        loss_runs(copied, long, which, args.unpaced)
    print(f"load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}; "
          f"{time.monotonic() - started:.0f} s in all")


if __name__ == "__main__":
    main()
