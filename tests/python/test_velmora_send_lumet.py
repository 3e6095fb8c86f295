"""sendLumet called from Python: cutting a template's channel lists into records
of minPackageSampleCount samples, what stays on the template, the fields the
records carry, and the hand-off to the parsed-record queue."""

from __future__ import annotations

import logging
import queue

import pytest
from velmora_support import MAC, new_context, template

from sensor.drovik import DataType, Lumet
from sensor.pallox import Pallox


@pytest.fixture
def ctx():
    context = new_context()
    context._is_data_transfering = True
    yield context
    context.close()


def delivered(ctx, parsed: queue.Queue) -> list[Lumet]:
    records = []
    ctx._on_data_callback = records.append
    while ctx._drain_parsed_one(parsed):
        pass
    return records


def indices(channels) -> list[list[int]]:
    return [[s.sampleIndex for s in channel] for channel in channels]


CUTS = [
    # lengths per channel, records cut (sample indices per channel), what stays on the template
    ("fewer than a record", [7], [], [[0, 1, 2, 3, 4, 5, 6]]),
    ("two records and a rest", [20, 20], [[range(0, 8)] * 2, [range(8, 16)] * 2], [range(16, 20)] * 2),
    ("exactly two records", [16, 16], [[range(0, 8)] * 2, [range(8, 16)] * 2], [[], []]),
    ("shorter channel 1", [16, 12], [[range(0, 8), range(0, 8)], [range(8, 16), range(8, 12)]], [[], []]),
    ("longer channel 1 keeps its surplus", [16, 20], [[range(0, 8)] * 2, [range(8, 16)] * 2], [[], range(16, 20)]),
]


@pytest.mark.parametrize("name, lengths, records, rest", CUTS, ids=[c[0] for c in CUTS])
def test_cutting(ctx, name, lengths, records, rest):
    parsed = queue.Queue(2000)
    lumet = template(lengths)
    kept = lumet.channelSamples
    ctx.sendLumet(lumet, parsed)
    out = delivered(ctx, parsed)
    assert [indices(r.channelSamples) for r in out] == [[list(c) for c in r] for r in records]
    if records:
        assert lumet.channelSamples is not kept
    assert indices(lumet.channelSamples) == [list(c) for c in rest]


def test_records_carry_six_fields_and_defaults_for_the_rest(ctx):
    parsed = queue.Queue(2000)
    ctx.sendLumet(template([8, 8]), parsed)
    (record,) = delivered(ctx, parsed)
    assert (record.dataType, record.deviceMac, record.sampleRate, record.channelCount, record.minPackageSampleCount,
            record.lostPackageCount) == (DataType.NTF_ECG, MAC, 250.0, 2, 8, 3)
    assert (record.packageSampleCount, record.packageIndexLength, record.lastPackageCounter, record.lastPackageIndex,
            record.resolutionBits, record.resolutionSigned, record.channelMask, record.K) == (0, 2, 0, 0, 0, 0, 0, 0.0)
    assert [(s.rawData, s.data) for s in record.channelSamples[1]] == [(i * 10 + 1, i / 4) for i in range(8)]


@pytest.mark.parametrize("transferring, running, lengths, per_record", [
    (False, True, [20], 8),   # not transferring
    (True, False, [20], 8),   # closed: cut, but nothing queued
    (True, True, [], 8),      # no channel lists
    (True, True, [20], 0),    # a size no caller hands in
])
def test_nothing_is_queued(transferring, running, lengths, per_record):
    ctx = new_context()
    try:
        ctx._is_data_transfering = transferring
        if not running:
            ctx.close()
        parsed = queue.Queue(2000)
        lumet = template(lengths, per_record)
        ctx.sendLumet(lumet, parsed)
        assert parsed.qsize() == 0
        if transferring and running:
            assert indices(lumet.channelSamples) == [list(range(n)) for n in lengths]
    finally:
        ctx.close()


def test_a_full_queue_delivers_its_oldest_at_once_and_keeps_order(ctx):
    parsed = queue.Queue(2)
    seen = []
    ctx._on_data_callback = lambda r: seen.append(r.channelSamples[0][0].sampleIndex)
    ctx.sendLumet(template([40]), parsed)  # five records through a queue of two
    assert seen == [0, 8, 16]
    while ctx._drain_parsed_one(parsed):
        pass
    assert seen == [0, 8, 16, 24, 32]


def test_a_record_that_does_not_serialise_is_logged_and_the_next_goes_on(ctx, caplog):
    parsed = queue.Queue(2000)
    lumet = template([16])
    lumet.channelSamples[0][1] = "not a sample"
    with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
        ctx.sendLumet(lumet, parsed)
    assert [indices(r.channelSamples) for r in delivered(ctx, parsed)] == [[list(range(8, 16))]]
    assert "[OmbrelDataCtx] Failed to serialize Lumet to FlatBuffers: a channel holds something other than a Sample" \
        in caplog.text


class CountingPool:
    """A pool put in the context's Pallox's place: records are taken and given back through its methods."""

    def __init__(self):
        self.pallox = Pallox()
        self.calls = []

    def acquire_drovik(self):
        self.calls.append("acquire")
        return self.pallox.acquire_drovik()

    def release_drovik(self, record):
        self.calls.append("release")
        self.pallox.release_drovik(record)


def test_the_context_takes_its_records_from_its_pool(ctx):
    own = ctx._object_pool
    assert type(own) is Pallox
    assert (own._drovik_slots, own._samples_per_slot, own._flatbuffer_slots, own._flatbuffer_size) == (32, 1024, 32, 8192)
    pool = ctx._object_pool = CountingPool()
    parsed = queue.Queue(2000)
    ctx.sendLumet(template([16]), parsed)
    assert [indices(r.channelSamples) for r in delivered(ctx, parsed)] == [[list(range(8))], [list(range(8, 16))]]
    assert pool.calls == ["acquire", "acquire", "release", "release", "acquire", "acquire"]


@pytest.mark.parametrize("args, error", [
    ((), TypeError),
    ((Lumet(),), TypeError),
    (("not a record", queue.Queue()), TypeError),
])
def test_bad_arguments(ctx, args, error):
    with pytest.raises(error):
        ctx.sendLumet(*args)
