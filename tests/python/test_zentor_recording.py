"""The recording of a connection: every data notification in order (also with a full raw
queue), the CONFIG record, the back-filled header at each kind of end, flushing, names."""

from __future__ import annotations

import os
import queue
import re
import threading
import time

import pytest
from log_capture import capture
from zentor_rig import PATHS, Rig

from sensor import quillet, zentor

HEADER, CONFIG, DATA = 3, 1, 2
EEG = zentor.DataSubscription.DNF_EEG


@pytest.fixture
def log_dir(monkeypatch, tmp_path):
    from sensor.ketril import Ketril
    monkeypatch.setattr(Ketril, "get_log_dir", classmethod(lambda cls: str(tmp_path)))
    return tmp_path


@pytest.fixture(params=PATHS)
def rig(request, log_dir):
    made = Rig(request.param, "eeg8_universal_tav")
    yield made
    made.close()


def tap_notifications(rig) -> list[bytes]:
    """Everything the sensor notifies on its data characteristic from now on."""
    sent: list[bytes] = []

    def tap():
        port = rig.core.port
        original = port.notify_data
        port.notify_data = lambda data: (sent.append(bytes(data)), original(data))

    rig.on_sensor(tap)
    return sent


def stream_all(rig, device) -> list[bytes]:
    """Subscribes EEG and waits until the sensor has sent its whole stream."""
    sent = tap_notifications(rig)
    rig.run(device.set_subscription(EEG))
    deadline = time.monotonic() + 10.0
    while rig.on_sensor(lambda: bool(rig.core._queue)) or not sent:
        assert time.monotonic() < deadline
        time.sleep(0.01)
    time.sleep(0.1)  # the last notifications cross the link
    return sent


def records(path: str) -> list[tuple[int, int, bytes]]:
    with quillet.iter_bin_records(path) as items:
        return list(items)


def header_times(rows) -> tuple[int, int]:
    payload = rows[0][2]
    return int.from_bytes(payload[:8], "little"), int.from_bytes(payload[8:], "little")


def test_every_notification_is_recorded_in_order_while_the_raw_queue_overflows(rig):
    lines = capture("sensor_sdk")
    raw = queue.Queue(maxsize=5)
    device = rig.connected(raw)
    sent = stream_all(rig, device)
    path = device.stats["recording_path"]
    rig.shared.run(device.disconnect())
    rows = records(path)
    assert rows[0][0] == HEADER
    assert [payload for kind, _, payload in rows[1:]] == sent  # the response frames included
    assert {kind for kind, _, _ in rows[1:]} == {DATA}
    assert raw.qsize() == 5 and device.stats["raw_drops"] == len(sent) - 5
    mac = rig.config.mac
    warnings = [m for m in lines.messages if m.startswith("[Zentor] Raw queue full")]
    assert warnings == [f"[Zentor] Raw queue full, dropped 1 notifications for {mac}"]  # one per 5 s


@pytest.mark.parametrize("end", ["disconnect", "link loss", "close_all_recordings"])
def test_the_header_is_back_filled_at_every_end(rig, end):
    ended = threading.Event()
    device = rig.connected(on_disconnect=lambda client: ended.set())
    stream_all(rig, device)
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
    assert kinds == [HEADER, CONFIG, DATA, CONFIG]
    assert quillet.read_bin_config(path) == quillet.decode_bin_config(quillet.encode_bin_config(config))
    with pytest.raises(TypeError):
        device.write_bin_config([1, 2])  # the encoder's error reaches the caller
    device.write_bin_config(config)  # no recording any more: nothing happens


def test_a_recording_is_flushed_within_its_period(rig, monkeypatch):
    monkeypatch.setattr(zentor, "RECORDING_FLUSH_PERIOD", 0.1)
    device = rig.connected()
    path = device.stats["recording_path"]
    header_only = os.path.getsize(path)
    rig.run(device.get_battery_level())  # one DATA record, far below the 64 of a flush by count
    deadline = time.monotonic() + 2.0
    while os.path.getsize(path) == header_only:
        assert time.monotonic() < deadline, "not flushed"
        time.sleep(0.02)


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
