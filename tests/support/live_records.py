"""What an end-to-end test keeps of a sensor's live run: the record keys its data callback got, and the recording
the SDK made of it."""

from __future__ import annotations

import threading

from velmora_support import record_key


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
