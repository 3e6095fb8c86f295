"""What an end-to-end test keeps of a sensor's live run: the record keys its data callback got, and the recording
the SDK made of it; and a run of connections whose streams are checked as they go and replayed at their end."""

from __future__ import annotations

import threading

from velmora_support import record_key

from sensor.brisel import DeviceStateEx


class Records:
    """The record keys that a profile's data callback received, in order."""

    def __init__(self) -> None:
        self.keys: list[tuple] = []
        self.changed = threading.Condition()

    def __call__(self, profile, record) -> None:
        with self.changed:
            self.keys.append(record_key(record))
            self.changed.notify_all()

    def wait_for(self, condition, timeout: float, what: str) -> None:
        with self.changed:
            assert self.changed.wait_for(lambda: condition(self.keys), timeout), what

    def more_than(self, count: int, timeout: float) -> None:
        """Waits up to `timeout` for a record past the first `count`."""
        with self.changed:
            self.changed.wait_for(lambda: len(self.keys) > count, timeout)

    def taken(self) -> list[tuple]:
        with self.changed:
            taken, self.keys = self.keys, []
            return taken


def recording_in(folder) -> str:
    recordings = list(folder.glob("*.bin"))
    assert len(recordings) == 1, recordings
    return str(recordings[0])


class StreamRun:
    """A profile's connections through the public API, each streamed and checked, then replayed against what its
    data callback got live."""

    def __init__(self, made, profile, folder, records_a_stream: int, quiet: float, wait: float) -> None:
        self.made, self.profile, self.folder = made, profile, folder
        self.records_a_stream, self.quiet, self.wait = records_a_stream, quiet, wait
        self.records = Records()
        profile.onDataCallback = self.records
        self.replayed: set = set()

    def more(self) -> None:
        """Waits for another stream's worth of records."""
        count, before = self.records_a_stream, len(self.records.keys)
        self.records.wait_for(lambda keys: len(keys) >= before + count, 3 * self.wait, f"{count} records never came")

    def connect(self) -> None:
        assert self.profile.connect() is True and self.profile.deviceState == DeviceStateEx.Ready
        assert self.profile.init(1, 0) is True

    def start_fresh(self) -> None:
        """A start begins a stream of its own: its first record's first sample is the first the decoder makes."""
        before = len(self.records.keys)
        assert self.profile.startDataNotification() is True
        self.more()
        first_sample = self.records.keys[before][6][0][0]
        assert first_sample[2] == 0, "the start went on with an earlier stream"

    def stop_quiet(self) -> None:
        """Stops a stream that runs; then, as after any stop that answered True, no record of it arrives, delivered
        or dropped."""
        if self.profile.isDataTransfering:
            assert self.profile.stopDataNotification() is True
        delivered, dropped = len(self.records.keys), self.profile._dropped_data_callbacks
        self.records.more_than(delivered, self.quiet)
        assert (len(self.records.keys), self.profile._dropped_data_callbacks) == (delivered, dropped), \
            "records came after the stop"

    def replays_as_live(self) -> None:
        """The connection over, its recording replays as the live callback got it, field for field, and no more."""
        if self.profile.deviceState != DeviceStateEx.Disconnected:
            assert self.profile.disconnect() is True
        live = self.records.taken()
        (recording,) = set(self.folder.glob("*.bin")) - self.replayed
        self.replayed.add(recording)
        assert self.made.replayBinFile(str(recording), sensor=self.profile) is self.profile
        self.records.wait_for(lambda keys: len(keys) >= len(live), 3 * self.wait, "the replay's records never came")
        self.records.more_than(len(live), self.quiet)
        replayed = self.records.taken()
        assert len(replayed) == len(live), "the replay gave other records than the live run"
        for number, (again, was) in enumerate(zip(replayed, live)):
            assert again == was, f"record {number} of {len(live)}"
