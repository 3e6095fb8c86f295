"""Batch record of 8 channels x 250 samples: wire round trip and pickle round trip (samples per second)."""

import pickle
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
    print(f"pickle state: {len(state) / SAMPLES:.1f} bytes per sample (target at most 64)")


if __name__ == "__main__":
    main()
