"""init and decoding meet: after init against a simulated sensor, the stream that
sensor sends decodes, through the templates init built, to the generator's truth.

init chooses the record cut (`packageCount`), the generator its own, so records
are compared sample by sample. With a cut of one, every package's samples leave
in records cut right after it, so the record holding the last sample of a truth
record carries the loss count that truth record was cut with. The truth holds
whole records only, so a tail that never filled one is not compared. The sensor
streams at twenty times its rates, until its fault window has passed.
"""

from __future__ import annotations

import asyncio
import queue

import _sensor_sim_stream as streams

import pytest
from fake_zentor import ScriptedZentor
from velmora_support import Collector, record_key, run_until, truth_key

from sensor import velmora
from sim import PRESETS, SimSensorCore

PACKAGES = 64  # of each type, past the fault window
FAULTS = {"small_losses": 2, "large_losses": 1, "reorders": 2, "duplicates": 2, "index_resets": 1,
          "wrong_lengths": 1}
FRAMED_FAULTS = {"bad_checks": 1, "junk": 3}  # only framed streams can carry them


def sensor_for(preset: str) -> ScriptedZentor:
    config = PRESETS[preset]
    faults = FAULTS if config.stream == "plain" else {**FAULTS, **FRAMED_FAULTS}
    return ScriptedZentor.on_sim(SimSensorCore(config.with_settings(speed=20.0, fault_window=PACKAGES - 4,
                                                                    stream_faults=faults)))


async def start_transfer(ctx: velmora.OmbrelDataCtx, device: ScriptedZentor) -> None:
    """As starting a stream does: transferring, cleared, then the universal
    subscription or the device's own start."""
    ctx._is_data_transfering = True
    ctx.clear()
    if ctx.isUniversalStream:
        device.sim.feed(ctx._rawDataBuffer)
        await device.set_subscription(ctx.notifyDataFlag)
    else:
        assert await device.start_streaming(ctx._rawDataBuffer) is True


def samples_by_type(keys: list[tuple]) -> dict[int, tuple[tuple, list[list[tuple]], list[tuple[int, int]]]]:
    """Per data type: the record header, the samples of each channel in order, and
    for every record the position of its last channel-0 sample with its loss count."""
    out: dict = {}
    for data_type, mac, rate, channels, _per_record, lost, samples in keys:
        header, flat, ends = out.setdefault(data_type, ((data_type, mac, rate, channels), [[] for _ in range(channels)], []))
        assert (data_type, mac, rate, channels) == header
        for channel, channel_samples in zip(flat, samples):
            channel.extend(channel_samples)
        ends.append((len(flat[0]) - 1, lost))
    return out


def loss_counts_at(ends: list[tuple[int, int]], positions: list[int]) -> list[int]:
    """The loss count of the record that holds each channel-0 sample position."""
    counts, record = [], 0
    for position in positions:
        while ends[record][0] < position:
            record += 1
        counts.append(ends[record][1])
    return counts


def has_all_of(got: dict, want: dict) -> bool:
    return all(data_type in got and all(len(mine) >= len(theirs) for mine, theirs in zip(got[data_type][1], flat))
               for data_type, (_, flat, _) in want.items())


class Truth:
    """The sensor's truth as it comes, and whether it has gone past the fault window."""

    def __init__(self, device: ScriptedZentor) -> None:
        self.device = device
        self.records: list[tuple] = []

    def take(self) -> dict:
        sim = self.device.sim
        with sim._lock:
            for segment in sim.core.take_truth():
                self.records += segment["records"]
            spec = sim.core.stream_spec()
        per_type = samples_by_type([truth_key(r) for r in self.records])
        if spec is None:
            return {}
        layouts = streams.layouts(spec["shape"], spec["kind"], spec["layouts"])
        enough = {layouts[slot]["data_type"]: PACKAGES * layouts[slot]["samples_per_package"]
                  for slot in spec["slots"] if layouts[slot]["package_size"] is not None}
        if all(t in per_type and len(per_type[t][1][0]) >= n for t, n in enough.items()):
            return per_type
        return {}


@pytest.mark.parametrize("queue_kind", [queue.Queue, velmora.BytesQueue])
@pytest.mark.parametrize("preset", list(PRESETS))
def test_the_stream_decodes_to_its_truth_through_the_templates_init_built(preset, queue_kind):
    device = sensor_for(preset)
    ctx = velmora.OmbrelDataCtx(device, PRESETS[preset].mac, queue_kind(2000))
    collector = Collector()
    try:
        async def main():
            assert await ctx.init(1) is True
            await start_transfer(ctx, device)
            truth = Truth(device)
            want: dict = {}

            def done() -> bool:
                nonlocal want
                want = want or truth.take()
                return bool(want) and has_all_of(samples_by_type([record_key(r) for r in collector.records]), want)

            intake = (ctx._processUniversalData if ctx.isUniversalStream else ctx._process_data)(
                queue_kind(2000), collector.data, collector.error)
            await run_until(intake, done)
            return want

        want = asyncio.run(main())
        got = samples_by_type([record_key(r) for r in collector.records])
        assert want, "the sensor streamed nothing"
        assert got.keys() == want.keys()
        for data_type, (header, flat, ends) in want.items():
            got_header, got_flat, got_ends = got[data_type]
            assert got_header == header
            assert [mine[: len(theirs)] for mine, theirs in zip(got_flat, flat)] == flat
            assert loss_counts_at(got_ends, [end for end, _ in ends]) == [lost for _, lost in ends]
        assert collector.errors == []
    finally:
        ctx.close()
        device.close()
