"""Batch record of 8 channels x 250 samples: wire round trip and pickle round trip (samples per second), and
the rebuild into a pooled record against the plain rebuild, measured in the same run."""

import pickle
import statistics
import time

from sensor.drovik import Lumet, Sample
from sensor.pallox import Pallox

SAMPLES = 8 * 250


def make_record():
    record = Lumet()
    record.deviceMac = "AA:BB:CC:DD:EE:FF"
    for c in range(8):
        channel = []
        for i in range(250):
            s = Sample()
            s.channelIndex, s.sampleIndex, s.rawData, s.data = c, i, i, 0.5 * i
            channel.append(s)
        record.channelSamples.append(channel)
    return record


def rate(work, rounds=200):
    start = time.perf_counter()
    for _ in range(rounds):
        work()
    return rounds * SAMPLES / (time.perf_counter() - start)


def median_rates(works, rounds=5):
    """The median rate of each work, the works taking turns so that a change of load hits them alike."""
    samples = [[] for _ in works]
    for _ in range(rounds):
        for work, rates in zip(works, samples):
            rates.append(rate(work))
    return [statistics.median(rates) for rates in samples]


class PythonPool:
    """A pool that is not a Pallox: every sample through a Python call."""

    def __init__(self):
        self.pallox = Pallox(samples_per_slot=4 * SAMPLES)

    def acquire_sample(self):
        return self.pallox.acquire_sample()


def compare_rebuilds(record):
    buf = record.to_flatbuffers()
    pallox = Pallox(samples_per_slot=4 * SAMPLES)
    python_pool = PythonPool()
    target = Lumet()

    def pooled(pool, owner):
        Lumet.from_flatbuffers_pooled(buf, target, pool)
        owner.release_drovik(target)

    plain, into_pallox, into_python_pool = median_rates([
        lambda: Lumet.from_flatbuffers(buf).channelSamples,
        lambda: pooled(pallox, pallox),
        lambda: pooled(python_pool, python_pool.pallox),
    ])
    print(f"rebuild, plain (samples read):             {plain / 1e6:.2f} M samples/s")
    print(f"rebuild into a pooled record + release:    {into_pallox / 1e6:.2f} M samples/s "
          f"({into_pallox / plain:.2f}x the plain; target at least 1)")
    print(f"  the same with a pool that is not Pallox: {into_python_pool / 1e6:.2f} M samples/s "
          f"({into_python_pool / plain:.2f}x the plain)")


def main():
    record = make_record()
    pool = Pallox(samples_per_slot=4 * SAMPLES)
    target = Lumet()

    def pooled():
        Lumet.from_flatbuffers_pooled(record.to_flatbuffers(), target, pool)
        pool.release_drovik(target)

    state = pickle.dumps(record, protocol=pickle.HIGHEST_PROTOCOL)
    print(f"wire round trip (to + from, samples read): {rate(lambda: Lumet.from_flatbuffers(record.to_flatbuffers()).channelSamples) / 1e6:.2f} M samples/s (target 5)")
    print(f"wire round trip into a pooled record:      {rate(pooled) / 1e6:.2f} M samples/s (target 5)")
    print(f"pickle + unpickle:                         {rate(lambda: pickle.loads(pickle.dumps(record, protocol=5))) / 1e6:.2f} M samples/s (target 5)")
    print(f"pickle + unpickle + samples read:          {rate(lambda: pickle.loads(pickle.dumps(record, protocol=5)).channelSamples) / 1e6:.2f} M samples/s")
    compare_rebuilds(record)
    print(f"pickle state: {len(state) / SAMPLES:.1f} bytes per sample (target at most 64)")


if __name__ == "__main__":
    main()
