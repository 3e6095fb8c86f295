"""sensor.brisel, sensor.drovik and sensor.pallox: defaults, checks, reset/clear, pickling, the pool."""

import copy
import multiprocessing
import pickle

import pytest
from fresh_interpreter import run_python
from process_echo import echo

from sensor import brisel, drovik, pallox
from sensor.drovik import DataType, Lumet, Sample

INFO_FIELDS = ["DeviceName", "ModelName", "HardwareVersion", "FirmwareVersion"] + [
    f"{kind}{what}"
    for kind in ["Ppg", "Spo2", "Impe", "Emg", "Eeg", "Ecg", "Acc", "Gyro", "Brth", "MagAngle", "Euler", "Quat"]
    for what in ["ChannelCount", "SampleRate"]
] + ["MTUSize"]

SAMPLE_FIELDS = ["rawData", "data", "impedance", "saturation", "sampleIndex", "isLost", "timeStampInMs", "channelIndex"]


def make_record(channels=3, per_channel=250):
    record = Lumet()
    record.deviceMac = "AA:BB:CC:DD:EE:FF"
    record.dataType = DataType.NTF_EMG
    record.sampleRate = 333.3
    record.channelCount = channels
    record.channelMask = 2**64 - 1
    record.K = 0.1
    record.lastPackageCounter = -1
    for c in range(channels):
        channel = []
        for i in range(per_channel):
            sample = Sample()
            sample.timeStampInMs, sample.channelIndex, sample.sampleIndex = 1000 + i, c, i
            sample.rawData, sample.data, sample.isLost = -i, 0.1 * i + c, i % 7 == 0
            channel.append(sample)
        record.channelSamples.append(channel)
    return record


def fields(record):
    values = {name: getattr(record, name) for name in [
        "deviceMac", "dataType", "sampleRate", "channelCount", "packageSampleCount", "packageIndexLength",
        "lastPackageCounter", "lastPackageIndex", "lostPackageCount", "resolutionBits", "resolutionSigned",
        "channelMask", "minPackageSampleCount", "K"]}
    values["channelSamples"] = [[tuple(getattr(s, f) for f in SAMPLE_FIELDS) for s in ch] for ch in record.channelSamples]
    return values


@pytest.mark.parametrize(
    "enum_class, members",
    [
        (brisel.DeviceStateEx, [("Disconnected", 0), ("Connecting", 1), ("Connected", 2), ("Ready", 3),
                                ("Disconnecting", 4), ("Invalid", 5)]),
        (brisel.BLEChipType, [("Unknown", -1), ("TAV", 0), ("RFSTAR", 1)]),
        (DataType, [("NTF_ACC", 1), ("NTF_GYRO", 2), ("NTF_EULER_DATA", 4), ("NTF_QUATERNION", 5), ("NTF_GEST", 7),
                    ("NTF_EMG", 8), ("NTF_MAG_ANGLE_DATA", 13), ("NTF_EEG", 16), ("NTF_ECG", 17),
                    ("NTF_IMPEDANCE", 18), ("NTF_IMU", 19), ("NTF_ADS", 20), ("NTF_BRTH", 21),
                    ("NTF_IMPEDANCE_EXT", 22), ("NTF_SPO2", 23), ("NTF_PPG", 24)]),
    ],
)
def test_enums(enum_class, members):
    assert [(m.name, m.value) for m in enum_class] == members
    integer = enum_class is DataType
    for name, value in members:
        member = enum_class(value)
        assert member is getattr(enum_class, name)
        assert (member == value) is integer
        assert pickle.loads(pickle.dumps(member)) is member
    for bad in (0 if integer else 6, 3 if integer else 2):
        if bad not in [v for _, v in members]:
            with pytest.raises(ValueError):
                enum_class(bad)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (("n", "a", "5"), {}, "Argument 'rssi' has incorrect type (expected int, got str)"),
        ((None, "a", None), {}, "Argument 'rssi' has incorrect type (expected int, got NoneType)"),
        ((b"n", "a", 1), {}, "Argument 'name' has incorrect type (expected str, got bytes)"),
        ((None, None, 1), {}, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (("n", 5, 1), {}, "Argument 'address' has incorrect type (expected str, got int)"),
        (("n", "a"), {}, "BLEDevice() takes exactly 3 positional arguments (2 given)"),
        (("n", "a", 1), {"rsi": 1}, "BLEDevice() got an unexpected keyword argument 'rsi'"),
    ],
)
def test_ble_device_checks_in_order(args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        brisel.BLEDevice(*args, **kwargs)
    assert str(caught.value) == message


def test_ble_device_values():
    assert brisel.BLEDevice("", "", 0).RSSI == 0
    assert brisel.BLEDevice("n", "a", -60.9).RSSI == -60
    device = brisel.BLEDevice(name="n", address="AA", rssi=True)
    assert (device.Name, device.Address, device.RSSI) == ("n", "AA", 1)
    device.RSSI = "anything"
    copy = pickle.loads(pickle.dumps(device))
    assert (copy.Name, copy.Address, copy.RSSI) == ("n", "AA", "anything")


@pytest.mark.parametrize(
    "make, field, use",
    [
        (lambda: brisel.BLEDevice("n", "a", 1), "Name", repr),
        (lambda: brisel.BLEDevice("n", "a", 1), "RSSI", pickle.dumps),
        (lambda: brisel.DeviceInfo(), "MTUSize", pickle.dumps),
    ],
)
def test_deleted_device_field_is_reported_by_name(make, field, use):
    record = make()
    delattr(record, field)
    with pytest.raises(AttributeError, match=field):
        use(record)


def test_device_info_fields_and_defaults():
    info = brisel.DeviceInfo()
    assert list(info.__getstate__()) == INFO_FIELDS
    assert [getattr(info, f) for f in INFO_FIELDS] == [""] * 4 + [0] * 25
    other = brisel.DeviceInfo()
    info.MTUSize = 247
    assert other.MTUSize == 0
    with pytest.raises(TypeError):
        brisel.DeviceInfo(1)
    with pytest.raises(AttributeError):
        info.Extra = 1


def test_lumet_defaults_reset_and_clear():
    record = Lumet()
    assert record.dataType is DataType.NTF_EEG and record.packageIndexLength == 2
    assert record.lastPackageCounter == 0 and record.channelSamples == []
    assert Lumet().channelSamples is not record.channelSamples
    configured = make_record(2, 3)
    samples = configured.channelSamples
    kept = samples[0][1]
    before = fields(configured)
    configured.clear()
    assert configured.channelSamples is samples and samples == []
    after = fields(configured)
    assert (after["lastPackageCounter"], after["lastPackageIndex"], after["lostPackageCount"]) == (-1, 0, 0)
    for name in ["deviceMac", "dataType", "sampleRate", "channelCount", "channelMask", "K", "packageIndexLength"]:
        assert after[name] == before[name]
    configured.channelSamples.append([kept])
    configured.reset()
    assert configured.channelSamples is samples and samples == []
    assert fields(configured) == fields(Lumet())
    assert kept.sampleIndex == 1  # dropped samples keep their values
    with pytest.raises(AttributeError):
        configured.extra = 1
    with pytest.raises(TypeError):
        configured.reset(1)


def test_sample_reset_and_conversions():
    sample = Sample()
    sample.rawData, sample.data, sample.isLost, sample.timeStampInMs = 3.7, 2, 1, True
    assert (sample.rawData, sample.data, sample.isLost, sample.timeStampInMs) == (3, 2.0, True, 1)
    sample.reset()
    assert [getattr(sample, f) for f in SAMPLE_FIELDS] == [0, 0.0, 0.0, 0.0, 0, False, 0, 0]
    with pytest.raises(TypeError):
        sample.data = "1.0"
    with pytest.raises(TypeError):
        Sample(1)


def test_record_pickles_whole_and_compact():
    record = make_record(8, 250)
    state = pickle.dumps(record, protocol=pickle.HIGHEST_PROTOCOL)
    assert len(state) <= 64 * 2000
    for made in (pickle.loads(state), copy.copy(record), copy.deepcopy(record)):
        assert made is not record
        assert fields(made) == fields(record) and made.dataType is DataType.NTF_EMG
    odd = Lumet()
    odd.channelSamples.append([1, "x"])
    assert pickle.loads(pickle.dumps(odd)).channelSamples == [[1, "x"]]
    with pytest.raises(ValueError):
        Lumet().__setstate__(b"\x09" + state[1:])


# A record loaded from its state reads its samples when they are first asked for: whatever is done to it before
# holds as if they had been read at once. Each case gives the fields it expects, by name.
@pytest.mark.parametrize("first, expected", [
    pytest.param(lambda r: setattr(r, "K", 0.5), lambda original: {**fields(original), "K": 0.5}, id="a field set"),
    pytest.param(repr, fields, id="its repr"),
    pytest.param(lambda r: r.__setstate__(r.__getstate__()), fields, id="its own state set again"),
    pytest.param(lambda r: r.clear(), lambda original: {"channelSamples": []}, id="cleared"),
    pytest.param(lambda r: r.reset(), lambda original: {"channelSamples": []}, id="reset"),
    pytest.param(lambda r: setattr(r, "channelSamples", [[Sample()]]),
                 lambda original: {"channelSamples": [[tuple(getattr(Sample(), f) for f in SAMPLE_FIELDS)]]},
                 id="its list replaced"),
])
def test_a_loaded_record_keeps_its_samples_until_they_are_read(first, expected):
    original = make_record(4, 30)
    loaded = pickle.loads(pickle.dumps(original))
    first(loaded)
    loaded.channelSamples  # the samples first: the fields must still hold what was done to them
    wanted = expected(original)
    got = fields(loaded)
    assert {name: got[name] for name in wanted} == wanted


@pytest.mark.parametrize("spoil", [
    pytest.param(lambda state: state + b"\0", id="a byte after the samples"),
    pytest.param(lambda state: state[:-1], id="the last lost mark cut"),
    pytest.param(lambda state: state[:-1] + b"\x02", id="a lost mark neither 0 nor 1"),
])
def test_a_spoiled_state_is_refused_when_it_is_set_not_when_its_samples_are_read(spoil):
    record = make_record(4, 30)
    with pytest.raises(ValueError):
        Lumet().__setstate__(spoil(record.__getstate__()))


def test_records_cross_a_spawn_queue():
    context = multiprocessing.get_context("spawn")
    inbox, outbox = context.Queue(), context.Queue()
    child = context.Process(target=echo, args=(inbox, outbox))
    child.start()
    try:
        record, info = make_record(3, 250), brisel.DeviceInfo()
        info.DeviceName, info.EegSampleRate = "dev", 500
        inbox.put((record, info))
        copy, info_copy = outbox.get(timeout=60)
    finally:
        child.join(timeout=30)
    assert fields(copy) == fields(record) and copy.dataType is DataType.NTF_EMG
    assert [len(c) for c in copy.channelSamples] == [250, 250, 250]
    assert info_copy.__getstate__() == info.__getstate__()


class CountingPool:
    def __init__(self):
        self.acquired = 0

    def acquire_sample(self):
        self.acquired += 1
        return Sample()


@pytest.mark.parametrize("counts", [[4, 0, 2], [0, 0], [], [250, 250, 250]])
def test_wire_round_trip(counts):
    record = make_record(0, 0)
    for c, n in enumerate(counts):
        record.channelSamples.append(make_record(1, n).channelSamples[0])
    buf = record.to_flatbuffers()
    pool = CountingPool()
    target = Lumet()
    assert Lumet.from_flatbuffers_pooled(buf, target, pool) is target
    assert pool.acquired == sum(counts)
    assert [len(c) for c in target.channelSamples] == counts
    assert target.sampleRate == 333.29998779296875 and target.K == 0.1
    assert fields(Lumet.from_flatbuffers(buf)) == fields(target)


class ListSwappingPool(CountingPool):
    """Replaces the record's channel list while the record is being rebuilt."""

    def __init__(self, record):
        super().__init__()
        self.record = record

    def acquire_sample(self):
        if self.acquired == 0:
            self.record.channelSamples = []
        return super().acquire_sample()


def test_pool_may_replace_the_channel_list_while_rebuilding():
    target = Lumet()
    rebuilt = Lumet.from_flatbuffers_pooled(make_record(3, 2).to_flatbuffers(), target, ListSwappingPool(target))
    assert [len(c) for c in rebuilt.channelSamples] == [2, 2, 2]


def test_daemon_threads_inside_a_rebuild_end_quietly_at_exit():
    """The host ends daemon threads at exit by unwinding them; that must pass through every call in progress."""
    code = """
        import threading
        from sensor.drovik import Lumet, Sample
        record = Lumet()
        record.channelSamples.append([Sample()])
        buf = record.to_flatbuffers()
        inside = threading.Semaphore(0)
        class BusyPool:
            def acquire_sample(self):
                inside.release()
                while True:
                    pass
        for _ in range(8):
            threading.Thread(target=Lumet.from_flatbuffers_pooled, args=(buf, Lumet(), BusyPool()), daemon=True).start()
        for _ in range(8):
            inside.acquire()
    """
    for _ in range(3):
        assert "FATAL" not in run_python(code).stderr


def test_default_record_wire_form():
    rebuilt = Lumet.from_flatbuffers(Lumet().to_flatbuffers())
    assert fields(rebuilt) == fields(Lumet())


@pytest.mark.parametrize(
    "spoil, error",
    [
        (lambda r: setattr(r, "dataType", 272), OverflowError),
        (lambda r: setattr(r, "lastPackageCounter", 2**31), OverflowError),
        (lambda r: setattr(r, "sampleRate", 1e39), OverflowError),
        (lambda r: setattr(r.channelSamples[0][0], "rawData", -(2**31) - 1), OverflowError),
        (lambda r: r.channelSamples[0].append("x"), TypeError),
    ],
)
def test_values_that_do_not_fit_are_refused(spoil, error):
    record = make_record(1, 2)
    spoil(record)
    with pytest.raises(error):
        record.to_flatbuffers()


def test_rebuild_errors():
    buf = make_record(1, 2).to_flatbuffers()
    for call in (lambda: Lumet.from_flatbuffers(bytearray(buf)), lambda: Lumet.from_flatbuffers_pooled(memoryview(buf), Lumet())):
        with pytest.raises(TypeError, match="expected bytes"):
            call()
    zero = make_record(1, 2)
    zero.dataType = 0
    with pytest.raises(ValueError):
        Lumet.from_flatbuffers(zero.to_flatbuffers())
    for length in range(len(buf)):
        with pytest.raises(ValueError):
            Lumet.from_flatbuffers(buf[:length])


def test_pool_stock_and_order():
    pool = pallox.Pallox()
    assert (len(pool._pallox), len(pool._sample_pool), len(pool._flatbuffer_pool)) == (32, 256, 32)
    assert all(len(b) == 4096 and not any(b) for b in pool._flatbuffer_pool)
    first = pool._sample_pool[0]
    assert pool.acquire_sample() is first and len(pool._sample_pool) == 255
    record = pool.acquire_drovik()
    record.channelSamples.append([first])
    first.rawData = 5
    pool.release_drovik(record)
    assert pool._sample_pool[-1] is first and first.rawData == 0 and pool._pallox[-1] is record
    assert pool.acquire_flatbuffer() == bytearray()
    assert pool.acquire_samples(0) == [] and pool.acquire_samples(-1) == []


def test_pool_caps_and_partial_returns():
    pool = pallox.Pallox(drovik_slots=0, samples_per_slot=10.9, flatbuffer_slots=0, flatbuffer_size=8)
    assert pool._samples_per_slot == 10 and len(pool._sample_pool) == 10
    pool.acquire_sample()
    record = pool.acquire_drovik()
    samples = [Sample(), Sample(), Sample()]
    for s in samples:
        s.rawData = 9
    record.channelSamples.append(samples)
    pool.release_drovik(sd=record)
    assert [s.rawData for s in samples] == [0, 9, 9] and len(pool._pallox) == 0
    assert record.channelSamples == [] and record.lastPackageCounter == 0
    assert pool.acquire_flatbuffer() == bytearray(8)
    pool.release_drovik(None)
    pool.release_samples([None, Sample()])


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: pallox.Pallox(samples_per_slot="1"), "Argument 'samples_per_slot' has incorrect type (expected int, got str)"),
        (lambda p: p.release_samples((Sample(),)), "Argument 'samples' has incorrect type (expected list, got tuple)"),
        (lambda p: p.release_samples(None), "Argument 'samples' has incorrect type (expected list, got NoneType)"),
        (lambda p: p.release_flatbuffer(b""), "Argument 'buf' has incorrect type (expected bytearray, got bytes)"),
        (lambda p: p.acquire_samples("2"), "Argument 'count' has incorrect type (expected int, got str)"),
    ],
)
def test_pool_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call(pallox.Pallox(1, 1, 1, 1))
    assert str(caught.value) == message


def test_negative_buffer_size():
    with pytest.raises(ValueError):
        pallox.Pallox(flatbuffer_size=-1)
    pool = pallox.Pallox(flatbuffer_slots=0, flatbuffer_size=-1)
    with pytest.raises(ValueError):
        pool.acquire_flatbuffer()


def test_pooled_rebuild_takes_exactly_one_sample_each():
    pool = pallox.Pallox(samples_per_slot=1000)
    buf = make_record(3, 250).to_flatbuffers()
    target = pool.acquire_drovik()
    assert Lumet.from_flatbuffers_pooled(buf, target, pool) is target
    assert len(pool._sample_pool) == 250


def same_objects(first, second):
    first, second = list(first), list(second)
    return len(first) == len(second) and all(a is b for a, b in zip(first, second))


class DelegatingPool:
    """Not a Pallox: every sample through a Python call to the Pallox it wraps."""

    def __init__(self, pallox):
        self.pallox = pallox

    def acquire_sample(self):
        return self.pallox.acquire_sample()


class Resettable:
    """Not a Sample, as an application may queue in a pool."""

    def __init__(self, fails=False):
        self.resets, self.fails = 0, fails

    def reset(self):
        self.resets += 1
        if self.fails:
            raise RuntimeError("reset failed")


def pooled_rebuild_outcome(stock, foreign_at, through_python):
    """What rebuilding a 3 x 250 record leaves behind: the error, the record, which queued samples it holds
    (by their place in the queue), the queue's length and the resets of a foreign object."""
    pool = pallox.Pallox(samples_per_slot=stock)
    foreign = None
    if foreign_at is not None:
        foreign = Resettable(fails=foreign_at == "failing")
        pool._sample_pool.insert(1, foreign)
    queued = {id(s): i for i, s in enumerate(pool._sample_pool)}
    target = Lumet()
    error = None
    try:
        Lumet.from_flatbuffers_pooled(make_record(3, 250).to_flatbuffers(), target,
                                      DelegatingPool(pool) if through_python else pool)
    except (TypeError, RuntimeError) as caught:
        error = (type(caught), str(caught))
    taken = [queued.get(id(s)) for channel in target.channelSamples for s in channel]
    return dict(error=error, record=fields(target), taken=taken, left=len(pool._sample_pool),
                foreign_resets=foreign and foreign.resets)


@pytest.mark.parametrize(
    "stock, foreign_at, expected",
    [
        (1000, None, dict(error=None, taken=list(range(750)), left=250)),
        (100, None, dict(error=None, taken=list(range(100)) + [None] * 650, left=0)),  # new samples once it runs dry
        (10, "queued", dict(error=(TypeError, "Argument 'acquire_sample()' has incorrect type "
                                              "(expected Sample, got Resettable)"), taken=[], left=9)),
        (10, "failing", dict(error=(RuntimeError, "reset failed"), taken=[], left=9)),
    ],
    ids=["enough samples", "runs dry", "a foreign object queued", "its reset fails"],
)
def test_pooled_rebuild_with_a_pallox_matches_the_python_calls(stock, foreign_at, expected):
    direct = pooled_rebuild_outcome(stock, foreign_at, through_python=False)
    assert direct == pooled_rebuild_outcome(stock, foreign_at, through_python=True)
    assert {key: direct[key] for key in expected} == expected
    assert direct["foreign_resets"] == (foreign_at and 1)
    if direct["error"] is None:
        assert direct["record"] == fields(Lumet.from_flatbuffers(make_record(3, 250).to_flatbuffers()))
    else:
        assert direct["record"]["channelSamples"] == []  # the failure comes within the first channel


class ChannelList(list):
    pass


@pytest.mark.parametrize(
    "channel_type, foreign_at",
    [(list, None), (ChannelList, None), (list, 1)],
    ids=["list of samples", "list subclass", "list with a foreign object"],
)
def test_release_gives_a_channel_back_in_order_up_to_the_cap(channel_type, foreign_at):
    pool = pallox.Pallox(drovik_slots=0, samples_per_slot=3, flatbuffer_slots=0)
    pool.acquire_samples(3)
    items = [Sample() for _ in range(5)]
    if foreign_at is not None:
        items[foreign_at] = Resettable()
    for item in items:
        item.rawData = 7
    record = Lumet()
    record.channelSamples = [channel_type(items)]
    pool.release_drovik(record)
    assert same_objects(pool._sample_pool, items[:3])
    reset = [item.resets == 1 if isinstance(item, Resettable) else item.rawData == 0 for item in items]
    assert reset == [True, True, True, False, False]


def test_pooled_samples_go_round_through_rebuild_and_release():
    pool = pallox.Pallox(samples_per_slot=750)
    stock = list(pool._sample_pool)
    buf = make_record(3, 250).to_flatbuffers()
    target = Lumet()
    for _ in range(3):
        Lumet.from_flatbuffers_pooled(buf, target, pool)
        assert len(pool._sample_pool) == 0
        assert same_objects((s for channel in target.channelSamples for s in channel), stock)
        pool.release_drovik(target)
        assert same_objects(pool._sample_pool, stock)
        assert all(s.rawData == 0 and s.timeStampInMs == 0 for s in pool._sample_pool)
