"""SimSensorCore: one simulated sensor without any BLE stack. It answers requests as
docs/device-protocol.md says, keeps the device state, makes its notification streams
(from the stream generator, as the sensor's clock reaches each package, with their ground
truth), applies the fault plan and logs events.

Its link (sim/link.py, one per connection) is its port: `att_mtu`, `answer_time(heard)` (when
an answer to a write heard at that time may leave), `wake()`, `drop_link(reason)`, `lose()` (a supervision
loss), `call_later(delay, fn)`. The link calls `on_connect`/`on_disconnect`, `on_write`,
and at each connection event `pump(now)` (make what is due) and `next_notification(now,
room)` (what leaves next)."""

from __future__ import annotations

import collections
import itertools
import random
import struct
import threading
import time
from typing import Any, Callable, Protocol

import _sensor_sim_stream as streams

from .config import FEATURES, SimSensorConfig
from .protocol import (CAPABILITY, EMG_SLOT, GATT, GESTURE_SLOT, IMU_CONFIG, IMU_CONFIG_WRITE, IMU_SLOTS,
                       PPG_MODE_SLOTS, PPG_SLOT, RAW_CONFIG, RAW_CONFIG_WRITE, SPO2_SLOT, SUBSCRIPTIONS, Kind, Op,
                       Status, hello_block, response_frame)

COMMAND_ACTIONS = ("delay", "late", "status", "drop", "duplicate", "corrupt", "wrong_seq", "att_error",
                   "disconnect_on")
LINK_ACTIONS = ("stall", "link_loss", "advertising_off")
LINK_TRIGGERS = ("hello_read",)  # what a link fault may fire on instead of a time: the nth read of the hello block
STALL_MODES = ("drop", "buffer")
LINK_LOSS_MODES = ("instant", "supervision")
LINK_LOSS_REASONS = (0x08, 0x13)  # connection timeout, remote user terminated
WRITE_NOT_PERMITTED, UNLIKELY_ERROR = 0x03, 0x0E
ATT_ERROR_NAMES = {WRITE_NOT_PERMITTED: "WRITE_NOT_PERMITTED", UNLIKELY_ERROR: "UNLIKELY_ERROR"}

SLICE = 64  # packages one generator call makes at most
SLICES_PER_PUMP = 8
BACKLOG = 32 * 1024  # bytes the sensor holds for the link; beyond, it makes nothing until they leave
# Samples of truth a stream holds (in C++, out of the collector's way) until they are taken;
# beyond, the oldest records are dropped and counted. Streams with truth left, at most:
TRUTH_SAMPLES_KEPT = 500_000
STREAMS_KEPT = 16
ALL = 1 << 62
SEND_LOG_KEPT = 100_000  # entries of each kind a send log holds until taken
DATA_MARKER = 0x55


class SensorPort(Protocol):
    att_mtu: int

    def answer_time(self, heard: float) -> float: ...
    def wake(self) -> None: ...
    def drop_link(self, reason: int) -> None: ...
    def lose(self) -> None: ...
    def call_later(self, delay: float, fn: Callable[[], None]) -> None: ...


class AttWriteError(Exception):
    """The write fails at the ATT level with `code`: the front end answers with that error."""

    def __init__(self, code: int = UNLIKELY_ERROR) -> None:
        self.code = code
        super().__init__(f"ATT error 0x{code:02X} ({ATT_ERROR_NAMES.get(code, 'UNKNOWN')})")


class CommandRule:
    """A command fault: `action` for requests of `op` ("*" for any), on the nth one or every
    one, at most `count` times. Every rule counts every request of its op, whichever rule
    fires on it; the first rule that fires on a request acts. "late" holds the answer back
    until the next request comes, and sends it ahead of that request's own: an answer that
    comes after its command was given up, whatever the clocks of a loaded machine do."""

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

    def due(self, op: int) -> bool:
        """Counts a request of `op`: whether it is one this rule may fire on."""
        if self.op is not None and op != self.op:
            return False
        self.seen += 1
        return self.nth is None or self.seen == self.nth

    def fires(self) -> bool:
        """On a request it is due on: whether it acts, which counts."""
        if self.count is not None and self.fired >= self.count:
            return False
        self.fired += 1
        return True


class SendLog:
    """When data left, on the core's clock: per data notification (its ordinal, time) and per
    package whose last byte it carried (package type, ordinal among that type's packages,
    time); ordinals count from 0 at the log's start. At most `kept` entries of each kind wait
    to be taken; beyond, the oldest are dropped and counted."""

    def __init__(self, kept: int = SEND_LOG_KEPT) -> None:
        self.notifications: collections.deque[tuple[int, float]] = collections.deque(maxlen=kept)
        self.packages: collections.deque[tuple[int, int, float]] = collections.deque(maxlen=kept)
        self.dropped = 0
        self._sent = 0
        self._of_type: dict[int, int] = {}
        self._completed: list[int] = []

    def completed(self, package_type: int) -> None:
        """A package's last byte is in the notification about to leave."""
        self._completed.append(package_type)

    def sent(self, now: float) -> None:
        self._keep(self.notifications, (self._sent, now))
        self._sent += 1
        for package_type in self._completed:
            ordinal = self._of_type.get(package_type, 0)
            self._of_type[package_type] = ordinal + 1
            self._keep(self.packages, (package_type, ordinal, now))
        self._completed.clear()

    def _keep(self, log: collections.deque, entry: tuple) -> None:
        if len(log) == log.maxlen:
            self.dropped += 1
        log.append(entry)

    def take(self, most: int) -> dict:
        """Up to `most` entries of each kind, oldest first; "more" while some are left."""
        taken = {name: [log.popleft() for _ in range(min(most, len(log)))]
                 for name, log in (("notifications", self.notifications), ("packages", self.packages))}
        return {**taken, "dropped": self.dropped, "more": bool(self.notifications or self.packages)}


class SimSensorCore:
    def __init__(self, config: SimSensorConfig, clock: Callable[[], float] = time.monotonic) -> None:
        self.config = config
        self.clock = clock
        self.port: SensorPort | None = None
        self.events: collections.deque[dict] = collections.deque(maxlen=config.events_kept)
        self._event_numbers = itertools.count()
        self._events_lock = threading.Lock()
        self.rules = [CommandRule(f) for f in config.faults if f.get("layer", "command") == "command"]
        self.link_faults = [f for f in config.faults if f.get("layer") == "link"]
        for fault in self.link_faults:
            if fault.get("action") not in LINK_ACTIONS:
                raise ValueError(f"unknown link fault {fault.get('action')!r}")
            if "on" in fault and fault["on"] not in LINK_TRIGGERS:
                raise ValueError(f"unknown link fault trigger {fault['on']!r}")
        self._hello_reads = 0
        self.write_with_response = GATT[config.chip]["write_with_response"]
        # Device state.
        self.subscription = 0
        self.function_switch = 3
        self.package_id = False
        self.filter_switch = 0
        self.mode = 0
        self.app = (0, 0, 0)
        self.kinds = {Kind[name]: dict(fields) for name, fields in config.kinds.items()}
        self.imu = dict(config.imu) if config.imu else None
        self.stream_on = False  # STREAM(1) of a non-universal sensor
        self.advertising_off_until = 0.0
        self.stalled_until = 0.0
        self.stall_mode = "buffer"
        self.on_advertising_off: Callable[[float], None] | None = None  # set by a front end that advertises
        # The stream: its generator, the pieces made and not yet sent, the answers waiting for their time.
        self._stream = None
        self._stream_number = 0
        self._stream_started = 0.0
        self._spec: dict | None = None
        self._streams: collections.deque[tuple[int, dict, Any]] = collections.deque()  # (number, spec, generator)
        self._streams_dropped = 0  # records of streams given up before their truth was taken
        self._next_indices: dict[int, int] = {}
        # [bytes, is an answer, package type]: the type is read when a piece is made, as its head may leave first.
        self._data: collections.deque[list] = collections.deque()
        self._data_bytes = 0
        self._head_started = False
        self._answers: collections.deque[tuple[float, bytes]] = collections.deque()
        self._held: list[bytes] = []  # answers held back by "late" until the next request
        self._cmd_pieces: collections.deque[bytes] = collections.deque()
        self._backlog_full = False
        self._rng = random.Random(config.seed)
        self.sent_data = 0  # notifications on the data characteristic
        self.send_log: SendLog | None = None  # off unless asked for
        self.link_stats = {"events": 0, "most_in_an_event": 0, "most_airtime": 0.0, "last_event": None}

    # ------------------------------------------------------------ events

    def log(self, event: str, when: float | None = None, **fields: Any) -> None:
        """Logs `event` at `when` on the sensor's clock, by default now."""
        with self._events_lock:
            t = self.clock() if when is None else when
            self.events.append({"n": next(self._event_numbers), "t": t, "event": event, **fields})

    def events_of(self, event: str, since: int = 0) -> list[dict]:
        with self._events_lock:
            return [e for e in self.events if e["event"] == event and e["n"] >= since]

    @property
    def event_count(self) -> int:
        """The number the next event gets."""
        with self._events_lock:
            return self.events[-1]["n"] + 1 if self.events else 0

    # ------------------------------------------------------------ link

    def hello(self) -> bytes:
        return hello_block(self.config.mac, self.config.universal)

    def read_hello(self) -> bytes:
        """The answer to a central's read of the hello block. A link fault "on" "hello_read" fires at the read
        it names ("nth", the first by default), as the answer is made."""
        self._hello_reads += 1
        self.log("hello_read")
        for fault in self.link_faults:
            if fault.get("on") == "hello_read" and fault.get("nth", 1) == self._hello_reads:
                self.link_fault(**fault)
        return self.hello()

    @property
    def advertising(self) -> bool:
        return self.port is None and self.clock() >= self.advertising_off_until

    def on_connect(self, port: SensorPort) -> None:
        self.port = port
        self.log("connected")
        for fault in self.link_faults:  # timed from the connection, unless they fire on a read
            if "on" not in fault:
                port.call_later(float(fault.get("at", 0.0)), lambda fault=fault: self.link_fault(**fault))

    def note_event(self, notifications: int, airtime: float, at: float) -> None:
        """The connection event at `at` carried `notifications` taking `airtime` seconds."""
        stats = self.link_stats
        stats["events"] += 1
        stats["last_event"] = at
        stats["most_in_an_event"] = max(stats["most_in_an_event"], notifications)
        stats["most_airtime"] = max(stats["most_airtime"], airtime)

    # ------------------------------------------------------------ link faults

    def link_fault(self, action: str, layer: str = "link", at: float = 0.0, on: str | None = None,
                   nth: int | None = None, **arguments: Any) -> None:
        """Fires one link fault from a config entry ({"layer": "link", "action": ..., "at": s or "on": trigger,
        ...})."""
        if action not in LINK_ACTIONS:
            raise ValueError(f"unknown link fault {action!r}")
        getattr(self, action)(**arguments)

    def stall(self, seconds: float, mode: str = "buffer") -> None:
        """No data leaves for `seconds`; what is made meanwhile is kept ("buffer") or lost ("drop").
        Answers still leave."""
        if mode not in STALL_MODES:
            raise ValueError(f"unknown stall mode {mode!r}")
        self.stalled_until = self.clock() + seconds
        self.stall_mode = mode
        self.log("fault", action="stall", seconds=seconds, mode=mode)

    def link_loss(self, reason: int = 0x08, mode: str = "instant") -> None:
        """The link ends: at once with `reason`, or ("supervision") silent both ways until the
        supervision time-out ends it with 0x08."""
        if reason not in LINK_LOSS_REASONS:
            raise ValueError(f"link loss reason 0x{reason:02X} is not 0x08 or 0x13")
        if mode not in LINK_LOSS_MODES:
            raise ValueError(f"unknown link loss mode {mode!r}")
        if mode == "supervision" and reason != 0x08:
            raise ValueError("a supervision loss ends with 0x08")
        self.log("fault", action="link_loss", reason=reason, mode=mode)
        if self.port is not None:
            self.port.lose() if mode == "supervision" else self.port.drop_link(reason)

    def advertising_off(self, seconds: float) -> None:
        self.advertising_off_until = self.clock() + seconds
        self.log("fault", action="advertising_off", seconds=seconds)
        if self.on_advertising_off is not None:
            self.on_advertising_off(seconds)

    def on_disconnect(self, reason: int) -> None:
        self.log("disconnected", reason=reason)
        self.port = None
        self.subscription = 0
        self.stream_on = False
        self._restream("link")
        self._data.clear()
        self._data_bytes = 0
        self._head_started = False
        self._answers.clear()
        self._held.clear()
        self._cmd_pieces.clear()

    # ------------------------------------------------------------ requests

    def on_write(self, request: bytes) -> None:
        if len(request) < 2:
            self.log("ignored", request=request.hex())
            return
        op, seq = request[0], request[1]
        # Its answer is due in the event one interval after the one that carried it, however long a starved
        # host takes to make the answer.
        heard = self.clock()
        self.log("command", when=heard, op=op, seq=seq, request=request.hex())
        for frame in self._held:  # late answers leave ahead of this request's own
            self._respond(frame, heard)
        self._held.clear()
        due = [r for r in self.rules if r.due(op)]
        rule = next((r for r in due if r.fires()), None)
        if rule is not None:
            self.log("fault", action=rule.action, op=op, seq=seq)
            if rule.action == "att_error":
                raise AttWriteError(UNLIKELY_ERROR)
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
            elif rule.action == "late":
                self._held.append(frame)
                return
        self._respond(frame, heard)
        if op == Op.STREAM and status == Status.OK and not self.config.universal:
            self.stream_on = request[2] == 1
            self._restream("command")

    def _respond_later(self, delay: float, frame: bytes) -> None:
        if self.port is not None:
            self.port.call_later(delay, lambda: self._respond(frame, self.clock()))

    def _respond(self, frame: bytes, heard: float) -> None:
        if self.port is None:
            return
        due = self.port.answer_time(heard)
        self.log("response", frame=frame.hex(), due=due)
        self._answers.append((due, frame))
        self.port.wake()

    def answer(self, request: bytes) -> tuple[int, bytes]:
        """The status and data of the response to one request (no faults)."""
        code, args = request[0], request[2:]
        if code not in Op._value2member_map_:
            return Status.UNKNOWN_OP, b""
        op = Op(code)
        if len(request) != op.request_length:
            return Status.BAD_REQUEST, b""
        result = self.handler(op)(args)
        return (result, b"") if isinstance(result, int) else (Status.OK, result)

    def handler(self, op: Op) -> Callable[[bytes], int | bytes]:
        """What answers `op`: the method `_on_<its name in lower case>`, which returns the status or, for OK,
        the data."""
        name = "_on_" + op.name.lower()
        if not hasattr(self, name):
            raise NotImplementedError(f"the simulated sensor has no handler {name} for {op.name} (0x{op:02X})")
        return getattr(self, name)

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
        self._restream("subscription")
        return Status.OK

    def _on_set_function_switch(self, args: bytes) -> int:
        if args[0] > 3:
            return Status.BAD_REQUEST
        if self.config.emg_generation != "new":
            return Status.NOT_SUPPORTED
        self.function_switch = args[0]
        self._restream("function switch")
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
            if mode not in PPG_MODE_SLOTS or (period == 0 and SPO2_SLOT in PPG_MODE_SLOTS[mode]):
                return Status.BAD_REQUEST
            fields.update(fs=fs, mode=mode, period=period)
            self._restream("configuration")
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
        if fs == 0 or batch_len == 0:
            return Status.BAD_REQUEST
        before = dict(self.imu)
        self.imu.update(channel_count=channel_count, fs=fs, batch_len=batch_len)
        if not self._packages_fit():
            self.imu = before
            return Status.BAD_REQUEST
        self._restream("configuration")
        return Status.OK

    def _on_stream(self, args: bytes) -> int:
        if args[0] > 1:
            return Status.BAD_REQUEST
        if args[0] == 1 and self.config.stream == "plain":
            limit = (self.port.att_mtu if self.port else 23) - 3
            layouts = self._layouts()
            if any((layouts[slot]["package_size"] or 0) > limit for slot in self.subscribed_slots()):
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

    def layout_changes(self) -> dict[int, dict[str, float]]:
        """What the configuration writes change in the generator's templates."""
        shape = streams.layouts(self.config.shape, self.config.stream)
        changes: dict[int, dict[str, float]] = {}
        ppg = self.kinds.get(Kind.PPG)
        if ppg is not None:
            if PPG_SLOT in shape:
                changes[PPG_SLOT] = {"rate": float(ppg["fs"])}
            if SPO2_SLOT in shape and ppg["period"]:  # seconds between SpO2 packages
                changes[SPO2_SLOT] = {"rate": 1.0 / ppg["period"]}
        if self.imu is not None:
            for slot in IMU_SLOTS:
                if slot in shape:
                    changes[slot] = {"rate": float(self.imu["fs"]), "samples_per_package": float(self.imu["batch_len"])}
        return changes

    def _layouts(self) -> dict:
        return streams.layouts(self.config.shape, self.config.stream, self.layout_changes())

    def _packages_fit(self) -> bool:
        """Every package fits a frame (255 bytes) or, plain, the largest notification (512)."""
        largest = 512 if self.config.stream == "plain" else 255
        try:
            return all((layout["package_size"] or 0) <= largest for layout in self._layouts().values())
        except ValueError:  # a layout the generator refuses
            return False

    def subscribed_slots(self) -> list[int]:
        """The generator's template slots that the subscription sends on this sensor."""
        present = streams.layouts(self.config.shape, self.config.stream)
        features = self.config.feature_map()
        slots: set[int] = set()
        for bit, (feature, bit_slots) in SUBSCRIPTIONS.items():
            if self.subscription & bit and features & FEATURES[feature]:  # kinds the sensor lacks are ignored
                slots.update(s for s in bit_slots if s in present)
        ppg = self.kinds.get(Kind.PPG)
        if ppg is not None:
            slots -= {PPG_SLOT, SPO2_SLOT} - set(PPG_MODE_SLOTS.get(ppg["mode"], ()))
        if self.config.emg_generation == "new":
            if not self.function_switch & 2:
                slots.discard(EMG_SLOT)
            if not self.function_switch & 1:
                slots.discard(GESTURE_SLOT)
        return sorted(slots)

    @property
    def streaming(self) -> bool:
        return self._stream is not None

    @property
    def busy(self) -> bool:
        """Something is made, queued or waiting to leave."""
        return self._stream is not None or bool(self._data or self._answers or self._cmd_pieces)

    @property
    def truth_left(self) -> int:
        """Records not yet taken."""
        return sum(stream.records_left() for _, _, stream in self._streams)

    @property
    def truth_dropped(self) -> int:
        """Records dropped because nobody took them in time."""
        return self._streams_dropped + sum(stream.records_dropped() for _, _, stream in self._streams)

    @property
    def idle(self) -> bool:
        """Not streaming and everything made has left."""
        return not self.busy

    def stream_spec(self) -> dict | None:
        """The current (or last) stream: what `sim.decode` needs to decode what it sent."""
        return self._spec

    def _restream(self, why: str) -> None:
        """Starts, restarts or stops the stream as the state now says. A restart keeps the
        package indexes going; what was made before a stop still leaves."""
        on = bool(self.subscription) if self.config.universal else self.stream_on
        slots = self.subscribed_slots() if on and self.port is not None else []
        spec = None
        if slots:
            c = self.config
            spec = {"shape": c.shape, "kind": c.stream, "mac": c.mac, "slots": slots, "layouts": self.layout_changes()}
        if self._stream is not None and spec == self._spec:
            return
        if self._stream is not None:
            if why != "link":
                # What the sensor's clock reached before the stop is made, however late the last event was served.
                self.pump(self.clock())
            self._next_indices.update(self._stream.next_indices())
            self._stream.finish()  # its truth stays until taken
            self._stream = None
            self.log("stream_stop", why=why, stream=self._stream_number, sent=self.sent_data)
        if spec is None:
            return
        self._stream_number += 1
        self._spec = spec
        c = self.config
        self._stream = streams.live_stream(c.shape, c.stream, c.mac, slots, spec["layouts"], c.stream_faults,
                                           c.seed + self._stream_number - 1, c.fault_window, self._next_indices,
                                           TRUTH_SAMPLES_KEPT)
        self._streams.append((self._stream_number, spec, self._stream))
        if len(self._streams) > STREAMS_KEPT:
            self._streams_dropped += self._streams.popleft()[2].records_left()
        self._stream_started = self.clock()
        self.log("stream_start", why=why, stream=self._stream_number, slots=slots)
        if self.port is not None:
            self.port.wake()

    def pump(self, now: float) -> None:
        """Makes what the sensor's clock has reached, in slices, while the backlog has room."""
        stalled = now < self.stalled_until
        if stalled and self.stall_mode == "drop":
            self._drop_queued_data()
        if self._stream is None:
            return
        until = (now - self._stream_started) * self.config.speed
        for _ in range(SLICES_PER_PUMP):
            if self._data_bytes >= BACKLOG:
                if not self._backlog_full:
                    self.log("backlog_full", bytes=self._data_bytes)
                self._backlog_full = True
                break
            self._backlog_full = False
            pieces = self._stream.advance(until, SLICE)
            if stalled and self.stall_mode == "drop":
                if pieces:
                    self.log("stall_dropped", pieces=len(pieces))
            else:
                for _, piece in pieces:
                    self._data.append([piece, False, self._package_type(piece)])
                    self._data_bytes += len(piece)
            if len(pieces) < SLICE:
                break

    def take_truth(self, most_samples: int | None = None) -> list[dict]:
        """The records a correct decoder makes of what was sent, not yet taken, by stream:
        [{"stream": n, "spec": ..., "records": [...]}, ...] (each stream's records in slot
        order); with `most_samples`, up to about that many samples (the rest at the next
        call). A decoder starts anew with each stream."""
        segments: list[dict] = []
        budget = ALL if most_samples is None else most_samples
        for number, spec, stream in list(self._streams):
            if budget <= 0:
                break
            records = stream.take_records(budget)
            budget -= sum(len(channel) for record in records for channel in record[7])
            if records:
                segments.append({"stream": number, "spec": spec, "records": records})
            if stream is not self._stream and not stream.records_left():
                self._streams.remove((number, spec, stream))
        return segments

    def _drop_queued_data(self) -> None:
        kept: collections.deque[list] = collections.deque()
        dropped = 0
        for position, item in enumerate(self._data):
            if item[1] or (position == 0 and self._head_started):
                kept.append(item)
            else:
                dropped += 1
                self._data_bytes -= len(item[0])
        if dropped:
            self._data = kept
            self.log("stall_dropped", pieces=dropped)

    def next_notification(self, now: float, room: int) -> tuple[str, bytes] | None:
        """What leaves next, in at most `room` bytes, or None: answers first (on a universal
        sensor at the next frame boundary of the data stream), then data; a notification that
        does not fit (a plain package, an answer's piece, a full one) or a stall waits for a
        later event."""
        port = self.port
        if port is None:
            return None
        limit = port.att_mtu - 3
        while self._answers and self._answers[0][0] <= now + 1e-6:
            frame = self._answers.popleft()[1]
            self.log("answer_sent", at=now, frame=frame.hex())
            if self.config.universal:
                self._data.insert(1 if self._head_started else 0, [frame, True, None])
                self._data_bytes += len(frame)
            else:
                self._cmd_pieces.extend(frame[at : at + limit] for at in range(0, len(frame), limit))
        if self._cmd_pieces:
            if len(self._cmd_pieces[0]) > room:
                return None
            return "cmd", self._cmd_pieces.popleft()
        if not self._data:
            return None
        stalled = now < self.stalled_until
        if self.config.stream == "plain":
            if stalled or len(self._data[0][0]) > room:
                return None
            piece, _, package_type = self._data.popleft()
            self._data_bytes -= len(piece)
            self._completed(package_type)
            return self._sent_data(piece)
        if stalled and not (self._data[0][1] and not self._head_started):
            return None
        if self.config.chunking == "fill":  # whole notifications as full as the queue allows
            size = min(limit, self._data_bytes)
            if size > room:
                return None
        else:
            size = self._rng.randint(1, room)
        chunk = bytearray()
        while self._data and len(chunk) < size:
            head = self._data[0]
            if stalled and not head[1]:
                break
            take = min(size - len(chunk), len(head[0]))
            chunk += head[0][:take]
            self._data_bytes -= take
            if take == len(head[0]):
                self._data.popleft()
                self._completed(head[2])
                self._head_started = False
            else:
                head[0] = head[0][take:]
                self._head_started = True
        return self._sent_data(bytes(chunk))

    def _sent_data(self, data: bytes) -> tuple[str, bytes]:
        self.sent_data += 1
        if self.send_log is not None:
            self.send_log.sent(self.clock())
        return "data", data

    # ------------------------------------------------------------ the send log

    def start_send_log(self, kept: int = SEND_LOG_KEPT) -> None:
        """A new send log: its ordinals count from what leaves next."""
        self.send_log = SendLog(kept)

    def stop_send_log(self) -> None:
        self.send_log = None

    def take_send_log(self, most: int = ALL) -> dict | None:
        return None if self.send_log is None else self.send_log.take(most)

    def _package_type(self, piece: bytes) -> int | None:
        """The type of the package a piece carries: the piece itself on a plain stream, else a
        data frame (marker, length, payload, check value); None for stray bytes."""
        if self.config.stream == "plain":
            return piece[0] & 0x7F if piece else None
        check = 2 if self.config.universal else 1
        if len(piece) > 3 and piece[0] == DATA_MARKER and len(piece) == piece[1] + 2 + check:
            return piece[2] & 0x7F
        return None

    def _completed(self, package_type: int | None) -> None:
        if self.send_log is not None and package_type is not None:
            self.send_log.completed(package_type)
