"""The recording of a connection: every data notification in order (also with a full raw
queue, of each kind), the CONFIG record, the STREAM marks, the back-filled header at each
kind of end, flushing, names; a BytesQueue that Zentor fills from C++ behaves as one filled
from Python."""

from __future__ import annotations

import os
import queue
import re
import threading
import time

import pytest
from log_capture import capture
from waiting import wait_until
from zentor_rig import PATHS, WAIT, Rig

from sensor import quillet, zentor
from sensor.velmora import BytesQueue

HEADER, CONFIG, DATA, STREAM = 3, 1, 2, 4
MARKED = (STREAM, b"\x00")  # the recording marks its streams, and none runs yet
EEG = zentor.DataSubscription.DNF_EEG


@pytest.fixture
def log_dir(monkeypatch, tmp_path):
    from sensor.ketril import Ketril
    monkeypatch.setattr(Ketril, "get_log_dir", classmethod(lambda cls: str(tmp_path)))
    return tmp_path


@pytest.fixture(autouse=True)
def roomy_commands(monkeypatch):
    """The commands that start and stop a stream wait as long as the rig does: the stop's answer comes after every
    notification sent before it, which a loaded machine, running sensor and central in this one process, may take
    seconds to go through."""
    monkeypatch.setattr(zentor, "COMMAND_TIMEOUT", WAIT)


# On the host stack the sensor streams in real time to a central in this same process, and a stop's answer comes
# after every notification sent before it: on a machine at several times its cores both fall behind, and the stop
# waited out its 10 s once.
@pytest.fixture(params=[pytest.param(path, marks=[pytest.mark.quiet] if path == "host" else []) for path in PATHS])
def rig(request, log_dir):
    made = Rig(request.param, "eeg8_universal_tav")
    yield made
    made.close()


@pytest.fixture
def platform_rig(log_dir):
    made = Rig("platform", "eeg8_universal_tav")
    yield made
    made.close()


class CountingBytesQueue(BytesQueue):
    """Not exactly a BytesQueue: its own put_nowait must be the one called."""

    def __init__(self, maxsize: int) -> None:
        super().__init__(maxsize)
        self.puts = 0

    def put_nowait(self, item: bytes) -> None:
        self.puts += 1
        super().put_nowait(item)


def stream_all(rig, device, raw, taken=lambda: 0, notifications: int = 60) -> list[bytes]:
    """Streams EEG until the sensor has sent `notifications`, stops it, and waits until what it
    sent is all in the raw queue, counted as dropped there, or `taken()` from it (it is
    recorded before)."""
    sent = rig.tap_data()
    rig.run(device.set_subscription(EEG))
    wait_until(lambda: len(sent) >= notifications)
    rig.run(device.set_subscription(0))
    wait_until(lambda: rig.on_sensor(lambda: rig.core.idle))
    wait_until(lambda: device.stats["raw_drops"] + raw.qsize() + taken() == len(sent))
    return sent


def records(path: str) -> list[tuple[int, int, bytes]]:
    with quillet.iter_bin_records(path) as items:
        return list(items)


def header_times(rows) -> tuple[int, int]:
    payload = rows[0][2]
    return int.from_bytes(payload[:8], "little"), int.from_bytes(payload[8:], "little")


RAW_QUEUES = [queue.Queue, BytesQueue, CountingBytesQueue]


@pytest.mark.parametrize("maxsize", [5, 10_000], ids=["overflowing", "roomy"])
@pytest.mark.parametrize("kind", RAW_QUEUES, ids=[kind.__name__ for kind in RAW_QUEUES])
def test_every_notification_is_recorded_and_queued_in_order(rig, kind, maxsize):
    lines = capture("sensor_sdk")
    raw = kind(maxsize)
    started = time.monotonic()
    device = rig.connected(raw)
    sent = stream_all(rig, device, raw)
    path = device.stats["recording_path"]
    rig.shared.run(device.disconnect())
    took = time.monotonic() - started
    rows = records(path)
    assert rows[0][0] == HEADER and (rows[1][0], rows[1][2]) == MARKED
    assert [payload for kind, _, payload in rows[2:]] == sent  # the response frames included
    assert {kind for kind, _, _ in rows[2:]} == {DATA}
    queued = [raw.get_nowait() for _ in range(raw.qsize())]
    assert queued == sent[:maxsize]
    assert device.stats["raw_drops"] == len(sent) - len(queued)
    if kind is CountingBytesQueue:
        assert raw.puts == len(sent)
    warnings = [m for m in lines.messages if m.startswith("[Zentor] Raw queue full")]
    if len(sent) <= maxsize:
        assert warnings == []
        return
    # The first drop at once, then at most one line per 5 s with the drops since the last, and
    # the rest when the link ends: every drop is said.
    pattern = rf"\[Zentor\] Raw queue full, dropped (\d+) notifications for {re.escape(rig.config.mac)}"
    counts = [int(re.fullmatch(pattern, m).group(1)) for m in warnings]
    assert counts[:1] == [1] and sum(counts) == device.stats["raw_drops"]
    assert len(counts) <= 2 + took // 5


def test_a_bytes_queue_filled_from_cxx_wakes_its_getter_and_counts_every_task(platform_rig):
    raw = BytesQueue(10_000)
    device = platform_rig.connected(raw)
    first = []
    getter = threading.Thread(target=lambda: first.append(raw.get(timeout=10)))
    getter.start()  # nothing was notified yet: it waits
    sent = stream_all(platform_rig, device, raw, taken=lambda: len(first))
    getter.join(10)
    assert first == sent[:1]
    rest = [raw.get(timeout=5) for _ in sent[1:]]
    assert first + rest == sent and raw.empty()
    joined = threading.Event()
    joiner = threading.Thread(target=lambda: (raw.join(), joined.set()), daemon=True)
    joiner.start()
    for _ in sent[1:]:
        raw.task_done()
    assert not joined.wait(0.05)  # one taken item is still unfinished
    raw.task_done()
    assert joined.wait(10)
    joiner.join(10)
    with pytest.raises(ValueError):
        raw.task_done()


@pytest.mark.parametrize("end", ["disconnect", "link loss", "close_all_recordings"])
def test_the_header_is_back_filled_at_every_end(rig, end):
    ended = threading.Event()
    raw = queue.Queue(2000)
    device = rig.connected(raw, on_disconnect=lambda client: ended.set())
    stream_all(rig, device, raw)
    path = device.stats["recording_path"]
    if end == "disconnect":
        rig.shared.run(device.disconnect())
    elif end == "link loss":
        rig.on_sensor(lambda: rig.core.link_loss(0x08))
        assert ended.wait(5.0)
    else:
        assert zentor.close_all_recordings() == 1
        assert zentor.close_all_recordings() == 0
    rows = records(path)
    data_times = [ts for kind, ts, _ in rows if kind == DATA]
    assert header_times(rows) == (data_times[0], data_times[-1])
    assert device.stats["recording_failures"] == 0


def test_the_config_record_follows_write_bin_config(rig):
    device = rig.connected()
    config = {"device_mac": rig.config.mac, "chip_type": 0, "feature_map": 7}
    device.write_bin_config(config)
    rig.run(device.get_battery_level())
    device.write_bin_config(config)
    path = device.stats["recording_path"]
    rig.shared.run(device.disconnect())
    kinds = [kind for kind, _, _ in records(path)]
    # the battery's response frame travels in the universal data stream, between the two
    assert kinds == [HEADER, STREAM, CONFIG, DATA, CONFIG]
    assert quillet.read_bin_config(path) == quillet.decode_bin_config(quillet.encode_bin_config(config))
    with pytest.raises(TypeError):
        device.write_bin_config([1, 2])  # the encoder's error reaches the caller
    device.write_bin_config(config)  # no recording any more: nothing happens


def test_stream_marks_carry_a_start_s_switches_and_a_stop_s_records(rig):
    device = rig.connected()
    path = device.stats["recording_path"]
    device._mark_stream(1, 0, 0x2301)
    device._mark_stream(2, 7)
    device._mark_stream(1, 0)  # a start without switches, as a context that holds none marks it
    for bad, text in [(0x4000, "switches must be a set of stream switches, or None, not 16384"),
                      (-1, "switches must be a set of stream switches, or None, not -1")]:
        with pytest.raises(ValueError, match=re.escape(text)):
            device._mark_stream(1, 0, bad)
    rig.shared.run(device.disconnect())
    marks = [(kind, payload) for kind, _, payload in records(path) if kind == STREAM]
    assert marks == [MARKED, (STREAM, b"\x01\x01\x23"), (STREAM, b"\x02" + (7).to_bytes(8, "little")),
                     (STREAM, b"\x01")]


def test_a_recording_is_flushed_within_its_period(rig, monkeypatch):
    monkeypatch.setattr(zentor, "RECORDING_FLUSH_PERIOD", 0.1)
    device = rig.connected()
    path = device.stats["recording_path"]
    header_only = os.path.getsize(path)
    rig.run(device.get_battery_level())  # one DATA record, far below the 64 of a flush by count
    wait_until(lambda: os.path.getsize(path) > header_only)


def test_taken_names_get_a_suffix_and_all_taken_turns_recording_off(log_dir):
    rig = Rig("platform", "eeg8_universal_tav")
    try:
        stem = rig.config.mac.replace(":", "")
        stamps = {time.strftime("%Y%m%d_%H%M%S", time.localtime(time.time() + s)) for s in range(3)}
        for stamp in stamps:
            for name in [f"{stem}_{stamp}.bin", f"{stem}-1_{stamp}.bin"]:
                (log_dir / name).write_bytes(b"taken")
        device = rig.connected()
        name = os.path.basename(device.stats["recording_path"])
        assert re.fullmatch(rf"{stem}-2_\d{{8}}_\d{{6}}\.bin", name)
        assert re.fullmatch(r"^.+_\d{8}_\d{6}\.bin$", name)
        rig.shared.run(device.disconnect())

        for stamp in stamps:
            for suffix in ["", *(f"-{n}" for n in range(1, 10))]:
                (log_dir / f"{stem}{suffix}_{stamp}.bin").write_bytes(b"taken")
        lines = capture("sensor_sdk")
        device = rig.connected()
        assert device.stats["recording_path"] is None
        assert rig.run(device.get_battery_level()) == rig.config.battery  # the link works without a recording
        assert [m for m in lines.messages if "Recording for" in m] == [
            f"[Zentor] Recording for {stem} is off: every recording name for {stem} at this second is taken"]
    finally:
        rig.close()
