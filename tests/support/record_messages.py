"""Record messages as the worker's data loops publish them ({"type": "drovik", "device_mac", "data": a record, then
"stream" when tagged}), over the marks, MACs and record sizes the batch writer and reader must keep, and maps
that only look like them; for the tests of the worker's outbound lanes and of the proxy's intake."""

from __future__ import annotations

import pickle

from sensor.drovik import DataType, Lumet, Sample


def sample_record(mac, count, read=False):
    """A record of two channels of `count` samples; with `read`, its samples already made into Sample objects."""
    record = Lumet()
    record.deviceMac, record.dataType, record.sampleRate, record.K = mac, DataType.NTF_EEG, 500.0, 0.5
    channels = []
    for channel in range(2):
        samples = []
        for index in range(count):
            sample = Sample()
            sample.channelIndex, sample.sampleIndex, sample.rawData = channel, index, index * (channel + 3)
            sample.data, sample.isLost = index * 0.25, index == 1
            samples.append(sample)
        channels.append(samples)
    record.channelSamples = channels
    if not read:
        record = pickle.loads(pickle.dumps(record))  # its samples stay unread, as a decoded record's
    return record


def record_fields(record):
    names = ["deviceMac", "dataType", "sampleRate", "K", "lastPackageCounter"]
    return [getattr(record, name) for name in names] + [
        [(s.channelIndex, s.sampleIndex, s.rawData, s.data, s.isLost) for s in channel]
        for channel in record.channelSamples]


# Marks as the data loops give them, and what no uint64 holds; MACs long and not ASCII; states short and long.
PUBLISHED = [
    {"device_mac": "0A:1B:2C:3D:4E:5F", "data": ("0A:1B:2C:3D:4E:5F", 1), "stream": 0},
    {"device_mac": "0A:1B:2C:3D:4E:5F", "data": ("0A:1B:2C:3D:4E:5F", 60, True), "stream": 255},
    {"device_mac": "ünïcode", "data": ("ünïcode", 3), "stream": 256},
    {"device_mac": "M" * 300, "data": ("M" * 300, 3), "stream": 65536},
    {"device_mac": "0A:1B:2C:3D:4E:5F", "data": ("0A:1B:2C:3D:4E:5F", 3), "stream": 2**63},
    {"device_mac": "0A:1B:2C:3D:4E:5F", "data": ("0A:1B:2C:3D:4E:5F", 3), "stream": 2**64 - 1},
    {"device_mac": "0A:1B:2C:3D:4E:5F", "data": ("0A:1B:2C:3D:4E:5F", 3)},
]
ODD = [  # maps that are no record message as a data loop makes one: their batch is pickled as any map
    {"device_mac": "0A:1B:2C:3D:4E:5F", "data": ("0A:1B:2C:3D:4E:5F", 2), "stream": 2**64},
    {"device_mac": "0A:1B:2C:3D:4E:5F", "data": ("0A:1B:2C:3D:4E:5F", 2), "stream": -1},
    {"device_mac": "0A:1B:2C:3D:4E:5F", "data": ("0A:1B:2C:3D:4E:5F", 2), "replay": 1},  # a key of no data loop
    {"data": ("0A:1B:2C:3D:4E:5F", 2), "device_mac": "0A:1B:2C:3D:4E:5F"},
    {"device_mac": "0A:1B:2C:3D:4E:5F", "data": "not a record", "stream": 1},
]
