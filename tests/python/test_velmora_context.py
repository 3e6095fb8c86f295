"""The data context's object: construction, its fields, clear/reset/hasInit/close,
the feature tests and the rebuild of the subscription flags."""

from __future__ import annotations

import collections.abc
import enum
import gc
import queue
import threading
import weakref

import pytest
from fake_zentor import DataSubscription, ScriptedZentor
from velmora_support import MAC, new_context

from sensor import brisel, velmora
from sensor.drovik import Lumet

DS = DataSubscription
NOTIFY_KEYS = ["NTF_GEST", "NTF_EMG", "NTF_EEG", "NTF_ECG", "NTF_IMU", "NTF_BRTH", "NTF_MAG_ANGLE", "NTF_IMPEDANCE",
               "NTF_PPG", "NTF_SPO2", "NTF_ZENTOR_EULER", "NTF_ZENTOR_QUAT", "NTF_ZENTOR_ACC", "NTF_ZENTOR_GYRO"]


def watchdogs() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name.startswith("DataWatchdog-")]


@pytest.fixture
def ctx():
    context = new_context()
    yield context
    context.close()


@pytest.fixture
def zentor():
    device = ScriptedZentor(universal=True)
    yield device
    device.close()


def test_enums_and_constants():
    assert issubclass(velmora.LumetType, enum.IntEnum)
    assert [m.name for m in velmora.LumetType][-1] == "DATA_TYPE_COUNT" and velmora.LumetType.DATA_TYPE_COUNT == 14
    assert velmora.LumetType.DATA_TYPE_ZENTOR_QUAT == 11
    assert not issubclass(velmora.FeatureMaps, int)
    assert [m.value for m in velmora.FeatureMaps] == [
        0x1000, 0x2000, 0x80000, 0x400000, 0x800000, 0x1000000, 0x2000000, 0x4000000, 0x8000000,
        0x80000000, 0x10000000, 0x200, 0x400, 0x40, 0x80]
    assert [(m.name, m.value) for m in velmora.PPGDataMode] == [("SPO2_AND_HR", 0), ("PPG_RAW", 1), ("PPG_AND_SPO2", 2)]
    assert [(m.name, m.value) for m in velmora.ReadSamplesResult] == [("OK", 0), ("Repeated", 1), ("Error", 2)]
    assert velmora._TAG == "OmbrelDataCtx"
    assert velmora.QUAT_SCALE == 2.0**-30
    assert (velmora._MAX_CONCAT_BUFFER_SIZE, velmora._DATA_LOG_QUEUE_MAXSIZE, velmora._MAX_ALLOWED_PACKAGE_INDEX_DELTA,
            velmora._SMALL_JUMP_MAX, velmora._PENDING_PACKAGE_MAX) == (65536, 1000, 100, 3, 16)


def test_fresh_context_fields(ctx):
    assert ctx.featureMap == 0 and ctx.notifyDataFlag == 0
    assert ctx.zentor is None and ctx.getChipType() is brisel.BLEChipType.Unknown and ctx.isUniversalStream is False
    assert ctx.deviceMac == MAC and ctx._device_info is None and ctx._is_initing is False
    assert ctx._is_running is True and ctx._is_data_transfering is False and ctx.isDataTransfering is False
    assert ctx._concatDataBuffer == b"" and ctx.impedanceData == [] and ctx.saturationData == []
    assert ctx.ppgModel is velmora.PPGDataMode.PPG_AND_SPO2 and ctx.isNewEMG is False and ctx.isContainQAT6 is False
    assert len(ctx.lumets) == 14 and len({id(r) for r in ctx.lumets}) == 14
    assert all(type(r) is Lumet and r.packageIndexLength == 2 and r.lastPackageCounter == 0 for r in ctx.lumets)
    assert list(ctx.notify_map) == NOTIFY_KEYS
    assert list(ctx.filter_map) == ["FILTER_50HZ", "FILTER_60HZ", "FILTER_HPF", "FILTER_LPF"]
    assert set(ctx.notify_map.values()) == set(ctx.filter_map.values()) == {"ON"}
    assert ctx._data_log_queue.maxsize == 1000 and not ctx._data_log_stop_event.is_set()
    assert ctx._illegal_jump_start_time is None and ctx._pending_packages == {} and ctx._on_reconnect_request is None
    assert ctx.hasInit() is False
    with pytest.raises(AttributeError):
        ctx.isDataTransfering = True


@pytest.mark.parametrize("name", ["_is_running", "_is_data_transfering", "_last_progress_time",
                                  "_illegal_jump_start_time", "_is_restarting_stream", "_disconnected_start_time",
                                  "_reconnect_requested", "_fixed_clock"])
def test_state_kept_in_cxx_refuses_deletion(ctx, name):
    with pytest.raises(AttributeError) as raised:
        delattr(ctx, name)
    assert str(raised.value) == f"cannot delete {name}"


def test_watchdog_thread_is_named_daemon_and_stops_at_close():
    ctx = new_context()
    thread = ctx._watchdog_thread
    assert thread.name == "DataWatchdog-" + MAC and thread.daemon and thread.is_alive()
    ctx.close()
    assert not thread.is_alive() and ctx._is_running is False and ctx._watchdog_stop_event.is_set()
    ctx.close()  # a second close finds nothing to stop
    assert ctx._is_running is False


def test_device_object_answers_chip_and_stream_kind_once(zentor):
    ctx = velmora.OmbrelDataCtx(zentor, MAC, queue.Queue(), on_reconnect_request=print)
    try:
        assert ctx.getChipType() is brisel.BLEChipType.TAV and ctx.isUniversalStream is True
        assert [c.name for c in zentor.calls] == ["get_chip_type"]
        assert ctx._on_reconnect_request is print
    finally:
        ctx.close()


class NoStreamKind:
    def get_chip_type(self):
        return brisel.BLEChipType.TAV


class FailingChip:
    _is_universal_stream = False

    def get_chip_type(self):
        raise RuntimeError("chip unknown")


@pytest.mark.parametrize("args, error, text", [
    ((None, b"AA", queue.Queue()), TypeError, "Argument 'deviceMac' has incorrect type (expected str, got bytes)"),
    ((None, 7, queue.Queue()), TypeError, "Argument 'deviceMac' has incorrect type (expected str, got int)"),
    ((None, None, queue.Queue()), TypeError, "Argument 'deviceMac' has incorrect type (expected str, got NoneType)"),
    ((FailingChip(), MAC, queue.Queue()), RuntimeError, "chip unknown"),
    ((NoStreamKind(), MAC, queue.Queue()), AttributeError, "_is_universal_stream"),
    ((None, MAC), TypeError, "OmbrelDataCtx() takes at least 3 positional arguments (2 given)"),
])
def test_construction_failures_leave_no_thread(args, error, text):
    before = watchdogs()
    with pytest.raises(error) as raised:
        velmora.OmbrelDataCtx(*args)
    assert text in str(raised.value)
    assert watchdogs() == before


def configured(ctx):
    for i, record in enumerate(ctx.lumets):
        record.dataType = 16
        record.sampleRate = 250.0 + i
        record.channelCount = 2
        record.channelMask = 3
        record.resolutionBits = 24
        record.packageIndexLength = 2
        record.packageSampleCount = 5
        record.minPackageSampleCount = 10
        record.K = 0.5
    return [(r.dataType, r.sampleRate, r.channelCount, r.channelMask, r.resolutionBits, r.packageIndexLength,
             r.packageSampleCount, r.minPackageSampleCount, r.K) for r in ctx.lumets]


def test_clear_keeps_configuration_flags_and_queue_identity(ctx):
    config = configured(ctx)
    records = list(ctx.lumets)
    raw = ctx._rawDataBuffer
    for item in (b"\x10\x00\x00", b"\x10\x01\x00"):
        raw.put(item)
    ctx.featureMap, ctx.notifyDataFlag = 0x400000, DS.DNF_EEG
    ctx._illegal_jump_start_time = 12.5
    ctx.clear()
    assert [(r.dataType, r.sampleRate, r.channelCount, r.channelMask, r.resolutionBits, r.packageIndexLength,
             r.packageSampleCount, r.minPackageSampleCount, r.K) for r in ctx.lumets] == config
    assert all(a is b for a, b in zip(records, ctx.lumets))
    assert all(r.lastPackageCounter == -1 and r.channelSamples == [] for r in ctx.lumets)
    assert ctx._rawDataBuffer is raw and raw.empty() and raw.unfinished_tasks == 0
    assert ctx.notifyDataFlag == DS.DNF_EEG and ctx.hasInit() and ctx._illegal_jump_start_time == 12.5


def test_reset_clears_the_flags_then_clears(ctx):
    ctx.featureMap, ctx.notifyDataFlag = 0x400000, DS.DNF_EEG
    ctx.lumets[0].lastPackageCounter = 7
    ctx.reset()
    assert ctx.notifyDataFlag == 0 and ctx.hasInit() is False and ctx.lumets[0].lastPackageCounter == -1


@pytest.mark.parametrize("initing, feature_map, flags, expected", [
    (False, 0, 0, False),
    (False, 0x400000, 0, False),
    (False, 0, DS.DNF_EEG, False),
    (False, 0x400000, DS.DNF_EEG, True),
    (True, 0x400000, DS.DNF_EEG, False),
])
def test_has_init(ctx, initing, feature_map, flags, expected):
    ctx._is_initing, ctx.featureMap, ctx.notifyDataFlag = initing, feature_map, flags
    assert ctx.hasInit() is expected


TESTS = [("hasGEST", 0x1000), ("hasEMG", 0x2000), ("hasEEG", 0x400000), ("hasECG", 0x800000),
         ("hasImpedance", 0x1000000), ("hasIMU", 0x2000000), ("hasBrth", 0x8000000), ("hasMagAngle", 0x80000),
         ("hasConcatBLE", 0x80000000), ("hasPPG", 0x10000000), ("hasEuler", 0x200), ("hasQuat", 0x400),
         ("hasAcc", 0x40), ("hasGyro", 0x80)]


@pytest.mark.parametrize("name, bit", TESTS)
def test_each_feature_test_reads_its_bit_alone(ctx, name, bit):
    ctx.featureMap = bit
    assert {n for n, _ in TESTS if getattr(ctx, n)()} == {name}


@pytest.mark.parametrize("name", [n for n, _ in TESTS])
def test_a_feature_test_refuses_arguments_in_its_own_name(ctx, name):
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes exactly 0 positional arguments \(1 given\)$"):
        getattr(ctx, name)(1)


def test_ads_bit_alone_passes_no_test(ctx):
    ctx.featureMap = 0x4000000
    assert not any(getattr(ctx, n)() for n, _ in TESTS)


ALL_FEATURES = sum(bit for _, bit in TESTS)


@pytest.mark.parametrize("features, switches, expected", [
    (0, {}, DS(0)),
    (0x80000000, {k: "OFF" for k in NOTIFY_KEYS}, DS.DNF_CONCAT_BLE),
    (ALL_FEATURES, {}, DS.DNF_CONCAT_BLE | DS.EMG_RAW | DS.DNF_TYPE_GEST_EXT | DS.DNF_EEG | DS.DNF_ECG
     | DS.DNF_IMPEDANCE | DS.DNF_BRTH | DS.DNF_IMU | DS.EULERANGLE | DS.QUATERNION | DS.ACCELERATE
     | DS.GYROSCOPE | DS.DNF_PPG | DS.DNF_MAG_ANGLE_EXT),
    (0x10000000, {"NTF_PPG": "OFF", "NTF_SPO2": "ON"}, DS.DNF_PPG),
    (0x10000000, {"NTF_PPG": "ON", "NTF_SPO2": "OFF"}, DS.DNF_PPG),
    (0x10000000, {"NTF_PPG": "OFF", "NTF_SPO2": "OFF"}, DS(0)),
    (0x400000, {"NTF_IMU": "ON"}, DS.DNF_EEG),
    (0x400000, {"NTF_EEG": "on"}, DS(0)),
    (0x400000, {"NTF_EEG": None}, DS(0)),
    (0x2000000, {"NTF_IMU": "OFF"}, DS(0)),
    (0x4000000, {}, DS(0)),
])
def test_flag_rebuild(ctx, features, switches, expected):
    ctx.featureMap = features
    ctx.notifyDataFlag = DS.DNF_IMU  # added by init; the rebuild starts from nothing
    for key, value in switches.items():
        if value is None:
            del ctx.notify_map[key]
        else:
            ctx.notify_map[key] = value
    ctx._buildNotifyDataFlag()
    assert ctx.notifyDataFlag == expected and type(ctx.notifyDataFlag) is DS


def test_template_edits_reach_the_decoding_and_counts_come_back():
    # An in-place edit of a template record and a replaced record both take
    # effect at the next burst: the edited EEG layout decodes a package the old
    # layout would refuse, and the decoder's package count shows on the record.
    import asyncio

    from velmora_support import Collector, run_until

    ctx = new_context()
    try:
        ctx.featureMap = 0x400000
        ctx._is_data_transfering = True
        eeg = ctx.lumets[velmora.LumetType.DATA_TYPE_EEG]
        for name, value in dict(dataType=16, sampleRate=100.0, channelCount=1, channelMask=1, resolutionBits=8,
                                packageSampleCount=1, minPackageSampleCount=1, K=1.0).items():
            setattr(eeg, name, value)
        eeg.clear()
        collector = Collector()
        parsed = queue.Queue(2000)

        async def run(packages, count):
            for p in packages:
                ctx._rawDataBuffer.put(p)
            await run_until(ctx._process_data(parsed, collector.data), lambda: len(collector.records) >= count)

        asyncio.run(run([b"\x10\x00\x00\x05"], 1))
        assert eeg.lastPackageCounter == 1 and collector.records[0].channelSamples[0][0].rawData == 5
        eeg.sampleRate = 250.0
        eeg.resolutionBits = 16
        asyncio.run(run([b"\x10\x01\x00\x06\x00"], 2))
        assert collector.records[1].sampleRate == 250.0 and eeg.lastPackageCounter == 2
        fresh = Lumet()
        for name in ("dataType", "sampleRate", "channelCount", "channelMask", "resolutionBits", "packageSampleCount",
                     "minPackageSampleCount", "K"):
            setattr(fresh, name, getattr(eeg, name))
        fresh.sampleRate = 500.0
        fresh.clear()
        ctx.lumets[velmora.LumetType.DATA_TYPE_EEG] = fresh
        asyncio.run(run([b"\x10\x07\x00\x07\x00"], 3))
        assert collector.records[2].sampleRate == 500.0 and fresh.lastPackageCounter == 1 and eeg.lastPackageCounter == 2
    finally:
        ctx.close()


# --- the fields the C++ reads at every burst, seen from Python ------------------

PPG = 0x10000000


class Switches(collections.abc.MutableMapping):
    """A notify_map that is no dict."""

    def __init__(self, items):
        self.items_ = dict(items)

    def __getitem__(self, key):
        return self.items_[key]

    def __setitem__(self, key, value):
        self.items_[key] = value

    def __delitem__(self, key):
        del self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


class SwitchDict(dict):
    pass


def rebuilt(ctx):
    ctx._buildNotifyDataFlag()
    return ctx.notifyDataFlag


def both_ppg_off(m):
    m["NTF_PPG"] = m["NTF_SPO2"] = "OFF"


def assigned_then_changed(make):
    def change(ctx):
        m = make({"NTF_PPG": "ON"})
        ctx.notify_map = m
        assert ctx.notify_map is m and rebuilt(ctx) == DS.DNF_PPG
        m["NTF_PPG"] = "OFF"
    return change


def added_back(ctx):
    for key in ("NTF_PPG", "NTF_SPO2"):
        del ctx.notify_map[key]
    assert rebuilt(ctx) == DS(0)
    ctx.notify_map.setdefault("NTF_SPO2", "ON")


# Each change follows a rebuild that read the switches, so a change the C++ did
# not see would leave the PPG flag as it was.
@pytest.mark.parametrize("change, expected", [
    (lambda ctx: both_ppg_off(ctx.notify_map), DS(0)),
    (lambda ctx: [ctx.notify_map.pop(k) for k in ("NTF_PPG", "NTF_SPO2")], DS(0)),
    (lambda ctx: ctx.notify_map.update(NTF_PPG="OFF", NTF_SPO2="no"), DS(0)),
    (lambda ctx: ctx.notify_map.__ior__({"NTF_PPG": "OFF", "NTF_SPO2": "OFF"}), DS(0)),
    (lambda ctx: ctx.notify_map.clear(), DS(0)),
    (lambda ctx: [ctx.notify_map.popitem() for _ in range(len(ctx.notify_map))], DS(0)),
    (lambda ctx: dict.__init__(ctx.notify_map, NTF_PPG="OFF", NTF_SPO2="OFF"), DS(0)),
    (lambda ctx: setattr(ctx, "notify_map", {}), DS(0)),
    (lambda ctx: setattr(ctx, "notify_map", {"NTF_SPO2": "ON"}), DS.DNF_PPG),
    (added_back, DS.DNF_PPG),
    (assigned_then_changed(dict), DS(0)),
    (assigned_then_changed(SwitchDict), DS(0)),
    (assigned_then_changed(Switches), DS(0)),
], ids=["item", "pop", "update", "ior", "clear", "popitem", "init", "replaced", "replaced-on", "setdefault",
        "assigned-dict", "assigned-dict-subclass", "assigned-mapping"])
def test_a_switch_change_takes_effect_at_the_next_read(ctx, change, expected):
    ctx.featureMap = PPG
    assert rebuilt(ctx) == DS.DNF_PPG
    change(ctx)
    assert rebuilt(ctx) == expected and type(ctx.notifyDataFlag) is DS


def test_a_map_shared_with_another_context_changes_for_both(ctx):
    other = new_context()
    try:
        ctx.featureMap = other.featureMap = PPG
        other.notify_map = ctx.notify_map
        assert rebuilt(ctx) == rebuilt(other) == DS.DNF_PPG
        both_ppg_off(other.notify_map)
        assert rebuilt(ctx) == rebuilt(other) == DS(0)
    finally:
        other.close()


@pytest.mark.parametrize("value, has_ppg, truth", [
    (PPG, True, True),
    ((1 << 64) | PPG, True, True),  # a long int: the bits below 64 decide
    (1 << 64, False, True),  # true, though no bit below 64 is set
    (-1, True, True),  # every bit set, as Python's & sees a negative int
    (True, False, True),  # an int: bit 0
    (DS.DNF_PPG, False, True),  # an IntFlag: its value's bits
    (0, False, False),
])
def test_feature_map_keeps_its_object_and_tests_bits_as_python_does(ctx, value, has_ppg, truth):
    ctx.featureMap = value
    ctx.notifyDataFlag = DS.DNF_EEG
    assert ctx.featureMap is value
    assert ctx.hasPPG() is has_ppg and ctx.hasInit() is truth


def test_feature_map_of_no_int_is_tested_by_python(ctx):
    ctx.featureMap = 2.5
    assert ctx.featureMap == 2.5
    with pytest.raises(TypeError, match="unsupported operand"):
        ctx.hasEEG()


class BadBool:
    def __bool__(self):
        raise ValueError("no truth")


@pytest.mark.parametrize("name", ["isContainQAT6", "_data_log_enabled"])
def test_boolean_fields_read_back_as_bool(ctx, name):
    for value, read in ((1, True), ("", False), ([0], True), (None, False), (True, True)):
        setattr(ctx, name, value)
        assert getattr(ctx, name) is read
    with pytest.raises(ValueError, match="no truth"):
        setattr(ctx, name, BadBool())
    assert getattr(ctx, name) is True


@pytest.mark.parametrize("name", ["featureMap", "notifyDataFlag", "notify_map", "isContainQAT6", "_data_log_enabled",
                                  "_rawDataBuffer"])
def test_fields_refuse_deletion(ctx, name):
    before = getattr(ctx, name)
    with pytest.raises(AttributeError, match="cannot delete " + name):
        delattr(ctx, name)
    assert getattr(ctx, name) is before


class Back:
    """A field's value that holds its context: a reference cycle through the field."""


@pytest.mark.parametrize("name", ["featureMap", "notifyDataFlag", "notify_map", "_rawDataBuffer"])
def test_a_cycle_through_a_field_is_collected(name):
    ctx = new_context()
    ctx.close()
    back = Back()
    back.ctx = ctx
    setattr(ctx, name, back)
    gone = weakref.ref(back)
    del ctx, back
    gc.collect()
    assert gone() is None
