"""Decoded records against the generator's truth, sample by sample.

The decoder's record cut (init's package count) differs from the generator's, so records are
flattened per data type into each channel's samples in order, with every record's last channel-0
position and its loss count. With a cut of one, every package's samples leave in records cut right
after it, so the record that holds the last sample of a truth record carries the loss count that
truth record was cut with. The truth holds whole records only: a tail that never filled one is not
compared."""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

FAULTS = {"small_losses": 2, "large_losses": 1, "reorders": 2, "duplicates": 2, "index_resets": 1,
          "wrong_lengths": 1}
FRAMED_FAULTS = {"bad_checks": 1, "junk": 3}  # only framed streams can carry them
# Slow streams run at twenty times their rates; the 500 Hz ones at their own, which a worker must keep up with
# however busy the machine (faster, a starved worker on the platform stack, where the simulated sensor shares its
# process, overflows its raw queue, and the records never catch up).
SPEEDS = {"eeg8_universal_tav": 1.0, "emg8_new_concat_tav": 1.0, "emg8_old_plain_tav": 1.0}


def with_loss_plan(preset: str, truth_records: int) -> dict:
    """A simulated sensor of `preset` whose stream carries every fault it can within its first truth records,
    leaving the last 8 of `truth_records` clean."""
    from sim import PRESETS
    faults = FAULTS if PRESETS[preset].stream == "plain" else {**FAULTS, **FRAMED_FAULTS}
    return {"preset": preset, "speed": SPEEDS.get(preset, 20.0), "fault_window": truth_records - 8,
            "stream_faults": faults}


Flat = dict[int, tuple[tuple, list[list[tuple]], list[tuple[int, int]]]]


class SampleCount:
    """Samples per data type of records that keep coming, each counted once: a wait on a growing stream looks at
    what came since its last look, and counts without making every sample's key."""

    def __init__(self) -> None:
        self.counts: dict[int, int] = {}
        self.taken = 0  # of the list `take_new` looks at

    def take_new(self, items: list, count: Callable[[Any], tuple[int, int]]) -> dict[int, int]:
        """Adds (data type, samples) of each item that `items`, a list that only grows, got since the last call."""
        new = items[self.taken:]
        self.taken += len(new)
        for data_type, samples in map(count, new):
            self.counts[data_type] = self.counts.get(data_type, 0) + samples
        return self.counts


def samples_by_type(keys: Iterable[tuple]) -> Flat:
    """Per data type: the record header, the samples of each channel in order, and for every record
    the position of its last channel-0 sample with its loss count."""
    flat: Flat = {}
    for data_type, mac, rate, channels, _per_record, lost, samples in keys:
        header, by_channel, ends = flat.setdefault(data_type, ((data_type, mac, rate, channels),
                                                               [[] for _ in range(channels)], []))
        assert (data_type, mac, rate, channels) == header
        for channel, channel_samples in zip(by_channel, samples):
            channel.extend(channel_samples)
        ends.append((len(by_channel[0]) - 1, lost))
    return flat


def loss_counts_at(ends: list[tuple[int, int]], positions: list[int]) -> list[int]:
    """The loss count of the record that holds each channel-0 sample position."""
    counts, record = [], 0
    for position in positions:
        while ends[record][0] < position:
            record += 1
        counts.append(ends[record][1])
    return counts


def has_all_of(got: Flat, want: Flat) -> bool:
    """Whether `got` holds at least as many samples of every channel as `want`."""
    return all(data_type in got and all(len(mine) >= len(theirs) for mine, theirs in zip(got[data_type][1], flat))
               for data_type, (_, flat, _) in want.items())


def assert_matches_truth(got: Flat, want: Flat) -> None:
    """`got` starts with `want`, sample by sample, and its records carry the truth's loss counts."""
    assert want, "the sensor streamed nothing"
    assert got.keys() == want.keys()
    for data_type, (header, flat, ends) in want.items():
        got_header, got_flat, got_ends = got[data_type]
        assert got_header == header
        assert [mine[: len(theirs)] for mine, theirs in zip(got_flat, flat)] == flat
        assert loss_counts_at(got_ends, [end for end, _ in ends]) == [lost for _, lost in ends]
