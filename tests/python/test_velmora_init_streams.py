"""init and decoding meet: after init against a simulated sensor, the stream that
sensor sends decodes, through the templates init built, to the generator's truth,
compared sample by sample (record_truth.py). The sensor streams at twenty times
its rates (on the plain build), until its fault window has passed.
"""

from __future__ import annotations

import asyncio
import queue

import _sensor_sim_stream as streams

import pytest
from fake_zentor import ScriptedZentor
from record_truth import SampleCount, assert_matches_truth, samples_by_type
from velmora_support import Collector, record_key, run_until, truth_key
from waiting import TIME_SCALE

from sensor import velmora
from sim import PRESETS, SimSensorCore

PACKAGES = 64  # of each type, past the fault window
FAULTS = {"small_losses": 2, "large_losses": 1, "reorders": 2, "duplicates": 2, "index_resets": 1,
          "wrong_lengths": 1}
FRAMED_FAULTS = {"bad_checks": 1, "junk": 3}  # only framed streams can carry them
# Twenty times the sensor's rates on the plain build; a build that runs slower gets a stream as much slower, or
# its intake falls seconds behind and the data context's stall watchdog clears the raw queue.
SPEED = 20.0 / TIME_SCALE


def sensor_for(preset: str) -> ScriptedZentor:
    config = PRESETS[preset]
    faults = FAULTS if config.stream == "plain" else {**FAULTS, **FRAMED_FAULTS}
    return ScriptedZentor.on_sim(SimSensorCore(config.with_settings(speed=SPEED, fault_window=PACKAGES - 4,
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


class Truth:
    """The sensor's truth as it comes, up to where every data type has gone past the fault window."""

    def __init__(self, device: ScriptedZentor) -> None:
        self.device = device
        self.records: list[tuple] = []
        self._counted = SampleCount()
        self.enough: dict[int, int] = {}  # channel-0 samples per data type of `records`, once they suffice

    def take(self) -> dict[int, int]:
        if self.enough:
            return self.enough
        sim = self.device.sim
        with sim._lock:
            for segment in sim.core.take_truth():
                self.records += segment["records"]
            spec = sim.core.stream_spec()
        counts = self._counted.take_new(self.records, lambda record: (record[1], len(record[7][0])))
        if spec is None:
            return {}
        layouts = streams.layouts(spec["shape"], spec["kind"], spec["layouts"])
        needed = {layouts[slot]["data_type"]: PACKAGES * layouts[slot]["samples_per_package"]
                  for slot in spec["slots"] if layouts[slot]["package_size"] is not None}
        if all(counts.get(t, 0) >= n for t, n in needed.items()):
            self.enough = dict(counts)
        return self.enough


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
            got = SampleCount()

            # Counts only: the wait shares the intake's loop, and keying every sample as it comes would hold the
            # loop from the intake for seconds on a loaded machine.
            def done() -> bool:
                have = got.take_new(collector.records, lambda record: (int(record.dataType),
                                                                       len(record.channelSamples[0])))
                enough = truth.take()
                return bool(enough) and all(have.get(t, 0) >= n for t, n in enough.items())

            intake = (ctx._processUniversalData if ctx.isUniversalStream else ctx._process_data)(
                queue_kind(2000), collector.data, collector.error)
            await run_until(intake, done)
            return samples_by_type(truth_key(record) for record in truth.records)

        want = asyncio.run(main())
        assert_matches_truth(samples_by_type([record_key(r) for r in collector.records]), want)
        assert collector.errors == []
    finally:
        ctx.close()
        device.close()
