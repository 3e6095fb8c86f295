"""dump_replay_config / load_replay_config: the round trip, the conversions on
reading, malformed entries skipped with their log line, and random maps."""

from __future__ import annotations

import logging
import random

import pytest
from velmora_support import MAC, new_context

from sensor import brisel, velmora
from sensor.drovik import Lumet
from sensor.quillet import decode_bin_config, encode_bin_config

LT = velmora.LumetType
LINE = "[OmbrelDataCtx] Unexpected error loading replay sensor data config"
FIELDS = ["dataType", "sampleRate", "channelCount", "packageSampleCount", "minPackageSampleCount",
          "packageIndexLength", "resolutionBits", "resolutionSigned", "channelMask", "K"]


def configured(record_fields: dict) -> Lumet:
    record = Lumet()
    for name, value in record_fields.items():
        setattr(record, name, value)
    return record


def entry(**changes) -> dict:
    base = {"type_index": 0, "data_type": 16, "sample_rate": 250.0, "channel_count": 8, "package_sample_count": 10,
            "min_package_sample_count": 16, "package_index_length": 2, "resolution_bits": 24,
            "resolution_signed": 1, "channel_mask": 255, "k": 0.5}
    base.update(changes)
    return {k: v for k, v in base.items() if v is not ...}


@pytest.fixture
def ctx():
    context = new_context()
    yield context
    context.close()


def config_of(record) -> tuple:
    return tuple(getattr(record, name) for name in FIELDS)


def test_a_fresh_context_dumps_empty_parts(ctx):
    dump = ctx.dump_replay_config()
    assert list(dump) == ["version", "device_mac", "device_name", "chip_type", "is_universal_stream", "feature_map",
                          "notify_data_flag", "is_new_emg", "is_contain_qat6", "ppg_model", "device_info", "droviks"]
    assert dump == {"version": 1, "device_mac": MAC, "device_name": "", "chip_type": -1, "is_universal_stream": False,
                    "feature_map": 0, "notify_data_flag": 0, "is_new_emg": False, "is_contain_qat6": False,
                    "ppg_model": 2, "device_info": {}, "droviks": []}


def test_dump_then_load_reproduces_every_template_and_flag(ctx):
    ctx.featureMap = 0x1000 | 0x80
    ctx.notifyDataFlag = 0x0003
    ctx.isNewEMG = True
    ctx.isContainQAT6 = True
    ctx.ppgModel = velmora.PPGDataMode.SPO2_AND_HR
    ctx._chip_type = brisel.BLEChipType.RFSTAR
    info = brisel.DeviceInfo()
    info.DeviceName, info.MTUSize, info.EegSampleRate = "Dev", 247, 250
    ctx._device_info = info
    ctx.lumets[LT.DATA_TYPE_EEG] = configured({"dataType": 16, "sampleRate": 250.0, "channelCount": 8,
                                               "packageSampleCount": 10, "minPackageSampleCount": 16,
                                               "resolutionBits": 24, "resolutionSigned": 1, "channelMask": 255,
                                               "K": 0.5})
    ctx.lumets[LT.DATA_TYPE_EULER] = configured({"dataType": 4, "sampleRate": 100.0, "channelCount": 3,
                                                 "packageSampleCount": 2, "minPackageSampleCount": 1,
                                                 "packageIndexLength": 0, "channelMask": 7, "K": 1.0})
    ctx.lumets[LT.DATA_TYPE_ECG] = configured({"dataType": 17, "channelCount": 1})  # no package size: not dumped
    dump = ctx.dump_replay_config()
    assert [e["type_index"] for e in dump["droviks"]] == [0, 10]
    assert list(dump["device_info"]) == list(brisel.DeviceInfo().__getstate__())

    other = new_context()
    try:
        other.load_replay_config(dump)
        for slot in (LT.DATA_TYPE_EEG, LT.DATA_TYPE_EULER):
            assert config_of(other.lumets[slot]) == config_of(ctx.lumets[slot])
            assert other.lumets[slot].lastPackageCounter == -1 and other.lumets[slot].deviceMac == MAC
        assert (other.featureMap, other.notifyDataFlag, other.isNewEMG, other.isContainQAT6, other.ppgModel,
                other._chip_type) == (0x1080, 3, True, True, velmora.PPGDataMode.SPO2_AND_HR, brisel.BLEChipType.RFSTAR)
        assert other._device_info.__getstate__() == info.__getstate__()
        assert other._is_initing is False and other._is_data_transfering is True and other.hasInit()
        assert other.dump_replay_config() == dump
    finally:
        other.close()


def test_an_empty_map(ctx):
    ctx.isUniversalStream = True
    before = [config_of(r) for r in ctx.lumets]
    ctx.load_replay_config({})
    assert (ctx.featureMap, ctx.notifyDataFlag, ctx.isNewEMG, ctx.isContainQAT6, ctx.ppgModel, ctx._chip_type) == \
        (0, 0, False, False, velmora.PPGDataMode.PPG_AND_SPO2, brisel.BLEChipType.Unknown)
    assert ctx.isUniversalStream is True and ctx._device_info.__getstate__() == brisel.DeviceInfo().__getstate__()
    assert [config_of(r) for r in ctx.lumets] == before
    assert ctx._is_data_transfering is True and ctx.hasInit() is False


@pytest.mark.parametrize("key, value, field, want", [
    ("feature_map", 3.9, "featureMap", 3),
    ("feature_map", True, "featureMap", 1),
    ("feature_map", " 12 ", "featureMap", 12),
    ("notify_data_flag", "7", "notifyDataFlag", 7),
    ("is_new_emg", "no", "isNewEMG", True),
    ("is_new_emg", [], "isNewEMG", False),
    ("is_contain_qat6", 0.0, "isContainQAT6", False),
    ("chip_type", "1", "_chip_type", brisel.BLEChipType.RFSTAR),
    ("chip_type", 7, "_chip_type", brisel.BLEChipType.Unknown),
    ("chip_type", "tav", "_chip_type", brisel.BLEChipType.Unknown),
    ("ppg_model", 1.5, "ppgModel", velmora.PPGDataMode.PPG_RAW),
])
def test_conversions_on_reading(ctx, key, value, field, want):
    ctx.load_replay_config({key: value})
    assert getattr(ctx, field) == want
    assert type(getattr(ctx, field)) is type(want)


@pytest.mark.parametrize("config, error", [
    ({"ppg_model": 7}, ValueError),
    ({"feature_map": "x"}, ValueError),
    ({"feature_map": None}, ValueError),
    ({"device_info": [1]}, TypeError),
    ({"device_info": {1: 2}}, TypeError),
    ({"droviks": {"a": 1}}, TypeError),
])
def test_failures_outside_the_entry_guard_reach_the_caller(ctx, config, error):
    with pytest.raises(error):
        ctx.load_replay_config({"notify_data_flag": 5, **config})
    assert ctx._is_data_transfering is False


@pytest.mark.parametrize("value", [None, [("feature_map", 1)], "config"])
def test_load_refuses_anything_but_a_dict(ctx, value):
    with pytest.raises(TypeError) as failure:
        ctx.load_replay_config(value)
    assert str(failure.value) == f"Argument 'config' has incorrect type (expected dict, got {type(value).__name__})"


def test_device_info_keys(ctx):
    ctx.load_replay_config({"device_info": {"MTUSize": 185, "Unrelated": 1}})
    assert ctx._device_info.MTUSize == 185 and not hasattr(ctx._device_info, "Unrelated")


@pytest.mark.parametrize("bad, logged", [
    (entry(type_index=14), False),
    (entry(type_index=-1), False),
    (entry(type_index=...), True),
    (entry(type_index="x"), True),
    (entry(data_type=3), True),
    (entry(data_type=...), True),
    (entry(sample_rate="fast"), True),
    (entry(channel_count=10**6), True),
    (entry(package_sample_count=10**9), True),
    (entry(min_package_sample_count=2**40), True),
    (entry(channel_mask=2**70), True),
    ("not a map", True),
])
def test_malformed_entries_are_skipped(ctx, caplog, bad, logged):
    with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
        ctx.load_replay_config({"droviks": [bad, entry(type_index=1, data_type=17, channel_count=1)]})
    assert (LINE in caplog.text) is logged
    assert ctx.lumets[LT.DATA_TYPE_EEG].channelCount == 0
    assert ctx.lumets[LT.DATA_TYPE_ECG].dataType == 17 and ctx._is_data_transfering is True


def test_entry_conversions_and_the_later_duplicate_wins(ctx):
    ctx.load_replay_config({"droviks": [entry(channel_count=4), entry(sample_rate="500", channel_count=8.9, k=True,
                                                                        package_index_length=...)]})
    record = ctx.lumets[LT.DATA_TYPE_EEG]
    assert (record.sampleRate, record.channelCount, record.K, record.packageIndexLength) == (500.0, 8, 1.0, 0)


def test_the_recording_codec_carries_the_dump(ctx):
    ctx.lumets[LT.DATA_TYPE_EEG] = configured({"dataType": 16, "sampleRate": 250.0, "channelCount": 8,
                                               "packageSampleCount": 10, "minPackageSampleCount": 16,
                                               "channelMask": 255, "K": 0.5})
    dump = ctx.dump_replay_config()
    other = new_context()
    try:
        other.load_replay_config(decode_bin_config(encode_bin_config(dump)))
        assert config_of(other.lumets[LT.DATA_TYPE_EEG]) == config_of(ctx.lumets[LT.DATA_TYPE_EEG])
    finally:
        other.close()


def test_random_maps_never_break_the_context(ctx):
    rng = random.Random(13)
    values = [None, 0, -1, 1, 13, 14, 2**63, -(2**70), 0.5, float("nan"), float("inf"), "", "7", "x", True, [], {},
              [1, 2], {"a": 1}, b"\x00"]
    keys = list(entry()) + ["feature_map", "droviks", "device_info", "chip_type"]
    for _ in range(300):
        item = {rng.choice(keys): rng.choice(values) for _ in range(rng.randrange(12))}
        try:
            ctx.load_replay_config({"droviks": [item, entry(**{k: v for k, v in item.items() if k in entry()})]})
        except (TypeError, ValueError, OverflowError):
            pass
        for record in ctx.lumets:
            assert 0 <= record.channelCount <= 64 and 0 <= record.packageSampleCount <= 4096
