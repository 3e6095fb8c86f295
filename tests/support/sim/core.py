"""SimSensorCore: one simulated sensor without any BLE stack. It answers requests as
docs/device-protocol.md says, keeps the device state, produces the notification streams
(from the stream generator, with its ground truth), applies the fault plan and logs events.

It talks out through a port (the front end): notify_cmd(bytes), notify_data(bytes),
drop_link(reason), call_later(delay, fn) and the current att_mtu. The front end calls
on_connect/on_disconnect, on_write, and pump() about every 10 ms while connected."""

from __future__ import annotations

import collections
import random
import struct
import threading
import time
from typing import Any, Callable, Protocol

import _sensor_sim_stream as streams

from .config import SimSensorConfig
from .protocol import (CAPABILITY, IMU_CONFIG, IMU_CONFIG_WRITE, RAW_CONFIG, RAW_CONFIG_WRITE, REQUEST_LENGTH,
                       SUBSCRIPTION_SLOTS, Kind, Op, Status, frame_pieces, hello_block, response_frame)

RESPONSE_DUE = float("-inf")  # responses go ahead of any data
COMMAND_ACTIONS = ("delay", "status", "drop", "duplicate", "corrupt", "wrong_seq", "att_error", "disconnect_on")
LINK_ACTIONS = ("stall", "link_loss", "advertising_off")
STALL_MODES = ("drop", "buffer")
LINK_LOSS_REASONS = (0x08, 0x13)  # connection timeout, remote user terminated


class SensorPort(Protocol):
    att_mtu: int

    def notify_cmd(self, data: bytes) -> None: ...
    def notify_data(self, data: bytes) -> None: ...
    def drop_link(self, reason: int) -> None: ...
    def call_later(self, delay: float, fn: Callable[[], None]) -> None: ...


class AttWriteError(Exception):
    """The write fails at the ATT level (the `att_error` fault): the front end answers 0x0E."""


class CommandRule:
    """A command fault: `action` for requests of `op` ("*" for any), on the nth one or every
    one, at most `count` times."""

    def __init__(self, spec: dict) -> None:
        self.action = spec["action"]
        if self.action not in COMMAND_ACTIONS:
            raise ValueError(f"unknown command fault {self.action!r}")
        op = spec.get("op", "*")
        self.op = None if op == "*" else (Op[op] if isinstance(op, str) else Op(op))
        self.nth = spec.get("nth")
        self.count = spec.get("count")
        self.value = spec.get("value")
        self.seen = 0
        self.fired = 0

    def fires(self, op: int) -> bool:
        if self.op is not None and op != self.op:
            return False
        self.seen += 1
        if self.nth is not None and self.seen != self.nth:
            return False
        if self.count is not None and self.fired >= self.count:
            return False
        self.fired += 1
        return True


class SimSensorCore:
    def __init__(self, config: SimSensorConfig, clock: Callable[[], float] = time.monotonic) -> None:
        self.config = config
        self.clock = clock
        self.port: SensorPort | None = None
        self.events: list[dict] = []
        self._events_lock = threading.Lock()
        self.rules = [CommandRule(f) for f in config.faults if f.get("layer", "command") == "command"]
        self.link_faults = [f for f in config.faults if f.get("layer") == "link"]
        for fault in self.link_faults:
            if fault.get("action") not in LINK_ACTIONS:
                raise ValueError(f"unknown link fault {fault.get('action')!r}")
        # Device state.
        self.subscription = 0
        self.function_switch = 3
        self.package_id = False
        self.filter_switch = 0
        self.mode = 0
        self.app = (0, 0, 0)
        self.kinds = {Kind[name]: dict(fields) for name, fields in config.kinds.items()}
        self.imu = dict(config.imu) if config.imu else None
        self.streaming = False
        self.advertising_off_until = 0.0
        self.stalled_until = 0.0
        self.stall_mode = "buffer"
        self.on_advertising_off: Callable[[float], None] | None = None  # set by a front end that advertises
        # Stream engine: queued pieces (frames, junk, packages) with their due times.
        self._queue: collections.deque[list] = collections.deque()
        self._head_started = False
        self._truth: list = []
        self._slots: list[int] = []
        self._rng = random.Random(config.seed)
        self.sent_data = 0

    # ------------------------------------------------------------ events

    def log(self, event: str, **fields: Any) -> None:
        with self._events_lock:
            self.events.append({"t": self.clock(), "event": event, **fields})

    def events_of(self, event: str) -> list[dict]:
        with self._events_lock:
            return [e for e in self.events if e["event"] == event]

    # ------------------------------------------------------------ link

    def hello(self) -> bytes:
        return hello_block(self.config.mac, self.config.universal)

    @property
    def advertising(self) -> bool:
        return self.port is None and self.clock() >= self.advertising_off_until

    def on_connect(self, port: SensorPort) -> None:
        self.port = port
        self.log("connected")
        for fault in self.link_faults:  # timed from the connection
            port.call_later(float(fault.get("at", 0.0)), lambda fault=fault: self.link_fault(**fault))

    # ------------------------------------------------------------ link faults

    def link_fault(self, action: str, layer: str = "link", at: float = 0.0, **arguments: Any) -> None:
        """Fires one link fault from a config entry ({"layer": "link", "action": ..., "at": s, ...})."""
        if action not in LINK_ACTIONS:
            raise ValueError(f"unknown link fault {action!r}")
        getattr(self, action)(**arguments)

    def stall(self, seconds: float, mode: str = "buffer") -> None:
        """No data leaves for `seconds`; what falls due meanwhile is kept ("buffer") or lost ("drop").
        Command responses are never lost."""
        if mode not in STALL_MODES:
            raise ValueError(f"unknown stall mode {mode!r}")
        self.stalled_until = self.clock() + seconds
        self.stall_mode = mode
        self.log("fault", action="stall", seconds=seconds, mode=mode)

    def link_loss(self, reason: int = 0x08) -> None:
        if reason not in LINK_LOSS_REASONS:
            raise ValueError(f"link loss reason 0x{reason:02X} is not 0x08 or 0x13")
        self.log("fault", action="link_loss", reason=reason)
        if self.port is not None:
            self.port.drop_link(reason)

    def advertising_off(self, seconds: float) -> None:
        self.advertising_off_until = self.clock() + seconds
        self.log("fault", action="advertising_off", seconds=seconds)
        if self.on_advertising_off is not None:
            self.on_advertising_off(seconds)

    def on_disconnect(self, reason: int) -> None:
        self.log("disconnected", reason=reason)
        self.port = None
        self._stop_stream("link")
        self.subscription = 0

    # ------------------------------------------------------------ requests

    def on_write(self, request: bytes) -> None:
        if len(request) < 2:
            self.log("ignored", request=request.hex())
            return
        op, seq = request[0], request[1]
        self.log("command", op=op, seq=seq, request=request.hex())
        rule = next((r for r in self.rules if r.fires(op)), None)
        if rule is not None:
            self.log("fault", action=rule.action, op=op, seq=seq)
            if rule.action == "att_error":
                raise AttWriteError(op)
            if rule.action == "drop":
                return
            if rule.action == "disconnect_on":
                if self.port is not None:
                    self.port.drop_link(0x13)
                return
        if rule is not None and rule.action == "status":
            status, data = int(rule.value), b""
        else:
            status, data = self.answer(request)
        frame = response_frame(op, seq, status, data)
        if rule is not None:
            if rule.action == "corrupt":
                frame = frame[:-1] + bytes((frame[-1] ^ 0xFF,))
            elif rule.action == "wrong_seq":
                frame = response_frame(op, (seq + 1) & 0xFF, status, data)
            elif rule.action == "duplicate":
                self._respond_later(0.0, frame)
            elif rule.action == "delay":
                self._respond_later(float(rule.value), frame)
                return
        self._respond(frame)
        if op == Op.STREAM and status == Status.OK and not self.config.universal:
            self._start_stream() if request[2] == 1 else self._stop_stream("command")

    def _respond_later(self, delay: float, frame: bytes) -> None:
        if self.port is not None:
            self.port.call_later(delay, lambda: self._respond(frame))

    def _respond(self, frame: bytes) -> None:
        if self.port is None:
            return
        self.log("response", frame=frame.hex())
        if self.config.universal:
            # At the next frame boundary, ahead of data still queued.
            self._queue.insert(1 if self._head_started else 0, [RESPONSE_DUE, frame])
            self.pump()
        else:
            size = self.port.att_mtu - 3
            for at in range(0, len(frame), size):
                self.port.notify_cmd(frame[at : at + size])

    def answer(self, request: bytes) -> tuple[int, bytes]:
        """The status and data of the response to one request (no faults)."""
        op, args = request[0], request[2:]
        if op not in REQUEST_LENGTH:
            return Status.UNKNOWN_OP, b""
        if len(request) != REQUEST_LENGTH[Op(op)]:
            return Status.BAD_REQUEST, b""
        handler = getattr(self, "_on_" + Op(op).name.lower())
        result = handler(args)
        return (result, b"") if isinstance(result, int) else (Status.OK, result)

    def _on_get_info(self, args: bytes) -> int | bytes:
        if args[0] > 3:
            return Status.BAD_REQUEST
        c = self.config
        return (c.device_name, c.model, c.hw, c.fw)[args[0]].encode()

    def _on_get_feature_map(self, args: bytes) -> bytes:
        return struct.pack("<I", self.config.feature_map())

    def _on_get_battery(self, args: bytes) -> bytes:
        return bytes((self.config.battery,))

    def _on_set_subscription(self, args: bytes) -> int:
        self.subscription = struct.unpack("<I", args)[0]
        self.log("subscription", flags=self.subscription)
        if self.config.universal:
            self._start_stream() if self.subscription else self._stop_stream("subscription")
        return Status.OK

    def _on_set_function_switch(self, args: bytes) -> int:
        if args[0] > 3:
            return Status.BAD_REQUEST
        if self.config.emg_generation != "new":
            return Status.NOT_SUPPORTED
        self.function_switch = args[0]
        return Status.OK

    def _on_set_package_id(self, args: bytes) -> int:
        if args[0] > 1:
            return Status.BAD_REQUEST
        self.package_id = bool(args[0])
        return Status.OK

    def _on_set_filter_switch(self, args: bytes) -> int:
        if args[0] > 15:
            return Status.BAD_REQUEST
        if not self.config.filters:
            return Status.REFUSED
        self.filter_switch = args[0]
        return Status.OK

    def _on_get_raw_config(self, args: bytes) -> int | bytes:
        if args[0] > Kind.PPG:
            return Status.BAD_REQUEST
        fields = self.kinds.get(Kind(args[0]))
        if fields is None:
            return Status.NOT_SUPPORTED
        return RAW_CONFIG.pack(fields["fs"], fields["resolution"], fields["channel_mask"], fields["batch_len"],
                               fields["K"], fields["mode"], fields["period"])

    def _on_set_raw_config(self, args: bytes) -> int:
        if args[0] not in (Kind.EMG, Kind.PPG):
            return Status.BAD_REQUEST
        fields = self.kinds.get(Kind(args[0]))
        if fields is None:
            return Status.NOT_SUPPORTED
        fs, resolution, mask, batch_len, mode, period = RAW_CONFIG_WRITE.unpack(args[1:])
        if fs == 0 or batch_len == 0 or mask == 0:
            return Status.BAD_REQUEST
        if args[0] == Kind.PPG:  # PPG writes take effect; EMG writes change no layout
            fields.update(fs=fs, mode=mode, period=period)
        self.log("raw_config", kind=args[0], fs=fs, mode=mode, period=period)
        return Status.OK

    def _on_get_cap(self, args: bytes) -> int | bytes:
        if args[0] == Kind.EEG:
            cap = self.config.eeg_cap
            return Status.NOT_SUPPORTED if cap is None else CAPABILITY.pack(cap["channels"], cap["fs"], cap["sample_count"])
        if args[0] == Kind.IMU:
            imu = self.imu
            return Status.NOT_SUPPORTED if imu is None else CAPABILITY.pack(imu["cap_mask"], imu["cap_fs"], imu["cap_samples"])
        return Status.BAD_REQUEST

    def _on_get_imu_config(self, args: bytes) -> int | bytes:
        imu = self.imu
        if imu is None:
            return Status.NOT_SUPPORTED
        return IMU_CONFIG.pack(imu["channel_count"], imu["fs"], imu["batch_len"], imu["accK"], imu["gyroK"])

    def _on_set_imu_config(self, args: bytes) -> int:
        if self.imu is None:
            return Status.NOT_SUPPORTED
        channel_count, fs, batch_len = IMU_CONFIG_WRITE.unpack(args)
        self.imu.update(channel_count=channel_count, fs=fs, batch_len=batch_len)
        return Status.OK

    def _on_stream(self, args: bytes) -> int:
        if args[0] > 1:
            return Status.BAD_REQUEST
        if args[0] == 1 and not self.config.universal and self.config.stream == "plain":
            limit = (self.port.att_mtu if self.port else 23) - 3
            if any(len(piece) > limit for piece in self._generate(packages=2, slots=None)[0]):
                return Status.DEVICE_ERROR
        return Status.OK

    def _on_app_control(self, args: bytes) -> int:
        if any(a > 1 for a in args):
            return Status.BAD_REQUEST
        if not self.config.app_control:
            return Status.REFUSED
        self.app = tuple(args)
        return Status.OK

    def _on_set_mode(self, args: bytes) -> int:
        if not self.config.app_control:
            return Status.REFUSED
        self.mode = args[0]
        return Status.OK

    # ------------------------------------------------------------ streams

    def subscribed_slots(self) -> list[int]:
        layouts = streams.layouts(self.config.shape, self.config.stream)
        slots: set[int] = set()
        for bit, bit_slots in SUBSCRIPTION_SLOTS.items():
            if self.subscription & bit:
                slots.update(s for s in bit_slots if s in layouts)
        if self.config.emg_generation == "new":
            if not self.function_switch & 2:
                slots.discard(5)
            if not self.function_switch & 1:
                slots.discard(13)
        return sorted(slots)

    def _generate(self, packages: int, slots: list[int] | None) -> tuple[list[bytes], list]:
        generated = streams.generate(self.config.shape, self.config.stream, self.config.mac, slots,
                                     packages, self.config.stream_faults, self.config.seed, 10_000)
        notifications = generated["notifications"]
        if self.config.stream == "plain":
            return notifications, generated["truth"]
        return frame_pieces(b"".join(notifications), self.config.universal), generated["truth"]

    def _start_stream(self) -> None:
        self._stop_stream("restart")
        self._slots = self.subscribed_slots()
        if not self._slots:
            return
        pieces, self._truth = self._generate(self.config.packages, self._slots)
        layouts = streams.layouts(self.config.shape, self.config.stream)
        main = layouts[self._slots[0]]
        duration = self.config.packages * main["samples_per_package"] / main["rate"]
        start = self.clock()
        step = 0.0 if self.config.speed == 0 else duration / self.config.speed / max(1, len(pieces))
        for i, piece in enumerate(pieces):
            self._queue.append([start + i * step, piece])
        self.streaming = True
        self.log("stream_start", slots=self._slots, pieces=len(pieces), duration=duration)

    def _stop_stream(self, why: str) -> None:
        if self.streaming:
            self.log("stream_stop", why=why, sent=self.sent_data)
        self.streaming = False
        self._queue = collections.deque(item for item in self._queue if item[0] == RESPONSE_DUE)  # responses stay
        self._head_started = False

    def truth(self) -> list:
        """The records a correct decoder makes of the current stream (slots as the generator numbers them)."""
        return self._truth

    def stream_slots(self) -> list[int]:
        return self._slots

    def pump(self) -> None:
        """Sends what is due: framed streams as notifications of up to ATT_MTU - 3 bytes,
        plain streams one package per notification."""
        port = self.port
        if port is None:
            return
        now = self.clock()
        limit = port.att_mtu - 3
        queue = self._queue
        if now < self.stalled_until:
            if self.stall_mode == "drop":
                self._drop_due_data(now)
            now = RESPONSE_DUE  # only responses leave
        if self.config.stream == "plain":
            while queue and queue[0][0] <= now:
                port.notify_data(queue.popleft()[1])
                self.sent_data += 1
            return
        chunk = bytearray()
        size = self._chunk_size(limit)
        while queue and queue[0][0] <= now:
            head = queue[0]
            take = min(size - len(chunk), len(head[1]))
            chunk += head[1][:take]
            if take == len(head[1]):
                queue.popleft()
                self._head_started = False
            else:
                head[1] = head[1][take:]
                self._head_started = True
            if len(chunk) == size:
                port.notify_data(bytes(chunk))
                self.sent_data += 1
                chunk.clear()
                size = self._chunk_size(limit)
        if chunk:
            port.notify_data(bytes(chunk))
            self.sent_data += 1

    def _chunk_size(self, limit: int) -> int:
        return limit if self.config.chunking == "fill" else self._rng.randint(1, limit)

    def _drop_due_data(self, now: float) -> None:
        kept = collections.deque()
        dropped = 0
        for item in self._queue:
            if item[0] == RESPONSE_DUE or item[0] > now:
                kept.append(item)
            else:
                dropped += 1
        if dropped:
            self._queue = kept
            self._head_started = False
            self.log("stall_dropped", pieces=dropped)
