"""A data callback slower than its sensors, end to end on both stacks through the public API: every record that a
stream hands on reaches the callback or is counted as dropped, those a stop gives up on included, and the stop's
line says how many went which way."""

from __future__ import annotations

import re
import struct
import threading
import time

import pytest
from bin_recording import parse_records
from controller_rig import WAIT, controller, found, log_folder  # noqa: F401 (fixtures)
from profile_rig import InThread
from proxy_rig import log  # noqa: F401 (fixture)
from waiting import wait_until
from worker_hook import STACKS


EEG = "eeg8_universal_tav"
SENSORS = [f"0A:1B:2C:3D:4E:B{i}" for i in range(4)]
STREAM_RECORD = 4
STOP_MARK = struct.Struct("<BQ")  # event 2 (a stop), the records its stream handed on
STOP_LINE = re.compile(r"stopDataNotification: (\d+) records of (\S+) were handed on: (\d+) reached the data "
                       r"callback, (\d+) were dropped while streaming and (\d+) at the stop")


def slow(received: list):
    """A data callback that takes 20 ms a record, far slower than a sensor streams; it keeps each in `received`."""

    def callback(_profile, record) -> None:
        received.append(record)
        time.sleep(0.020)

    return callback


def handed_on(made, folder) -> dict[str, int]:
    """By MAC, the records that each recording's first stream handed on, as its stop mark says."""
    counts = {}
    for path in folder.glob("*.bin"):
        marks = [STOP_MARK.unpack(payload) for kind, _, payload, _ in parse_records(path.read_bytes())
                 if kind == STREAM_RECORD and len(payload) == STOP_MARK.size]
        counts[made.getBinFileInfo(str(path))["device_mac"]] = next(records for event, records in marks if event == 2)
    return counts


# Four full-rate streams of simulated sensors: beside busy processes a start's command ran past its 3 s. Measured on
# the host stack, the time went to the simulated sensors' hub (one process for every sensor and dongle), which,
# starved of CPU, heard commands 2.8-8.0 s late, while the worker's loop used at most 0.22 core at eight sensors.
@pytest.mark.quiet
@pytest.mark.long(seconds=20)
@pytest.mark.parametrize("stack", STACKS)
def test_every_record_a_stream_hands_on_is_delivered_or_counted_as_dropped(controller, log_folder, log, stack):
    made = controller(worker=None, presets=[{"preset": EEG, "mac": mac} for mac in SENSORS], stack=stack)
    devices = found(made, SENSORS)
    profiles = [made.requireSensor(devices[mac]) for mac in SENSORS]
    received = [[] for _ in profiles]
    for profile, records in zip(profiles, received):
        profile.onDataCallback = slow(records)
        assert profile.connect() is True and profile.init(1, 0) is True
    assert all(profile.startDataNotification() is True for profile in profiles)
    # Each backlog overflows, and a stop finds more queued than the callback gets through in its wait.
    wait_until(lambda: all(profile._dropped_data_callbacks > 0 for profile in profiles), 3 * WAIT,
               "no backlog ever overflowed")
    stops = [InThread(profile.stopDataNotification) for profile in profiles]
    assert [stop.result() for stop in stops] == [True] * len(profiles)

    # The next stream's first record follows every record of the stopped one through the intake and the data
    # thread: once it arrived, the stopped stream's are all delivered or dropped. One sensor streams at a time, so
    # that a start's command does not go to simulated sensors that carry three other full-rate streams meanwhile.
    dropped = []
    for profile in profiles:
        first = threading.Event()
        profile.onDataCallback = lambda _profile, _record, first=first: first.set()
        assert profile.startDataNotification() is True
        assert first.wait(WAIT), "the next stream's records never came"
        dropped.append(profile._dropped_data_callbacks)
        assert profile.stopDataNotification() is True
    assert all(profile.disconnect() is True for profile in profiles)  # the recordings are complete

    sent = handed_on(made, log_folder)
    counts = {mac: (len(records), drops, sent[mac]) for mac, records, drops in zip(SENSORS, received, dropped)}
    short = [f"{mac}: {delivered} delivered + {drops} dropped of {total} handed on"
             for mac, (delivered, drops, total) in counts.items() if delivered + drops != total]
    assert not short, "\n".join(short)
    lines = {match[2]: [int(n) for n in match.group(1, 3, 4, 5)]
             for match in (STOP_LINE.search(line) for line in log.lines) if match}
    for mac, (delivered, drops, total) in counts.items():
        assert mac in lines, f"{mac}: no stop line in {log.lines}"
        told_total, told_delivered, while_streaming, at_stop = lines[mac]
        assert (told_total, told_delivered, while_streaming + at_stop) == (total, delivered, drops), mac
        assert while_streaming > 0 and at_stop > 0, lines[mac]
