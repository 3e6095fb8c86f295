"""init against the scripted device: call order, templates and DeviceInfo for
each kind of sensor, exact error texts, and the state a failed or cancelled
init leaves behind."""

from __future__ import annotations

import asyncio
import logging
import queue
import re

import _sensor_sim_stream as streams

import pytest
from fake_zentor import DataSubscription, EegRawDataCap, ImuRawDataConfig, RawDataConfig, ScriptedZentor
from velmora_support import MAC, Collector, new_context
from waiting import WAIT

from sensor import brisel, velmora, zentor

F = {m.name: m.value for m in velmora.FeatureMaps}
LT = velmora.LumetType
Chip = brisel.BLEChipType


def features(*names: str) -> int:
    return sum(F["KRV_FEAT_" + n] for n in names)


@pytest.fixture
def device():
    zentor = ScriptedZentor(chip=Chip.RFSTAR)
    yield zentor
    zentor.close()


@pytest.fixture
def linux(monkeypatch):
    monkeypatch.setattr("platform.system", lambda: "Linux")


def run(ctx, package_count=16):
    return asyncio.run(ctx.init(package_count))


def names(zentor) -> list[str]:
    return [c.name for c in zentor.calls if c.name != "get_chip_type"]


def layout(record) -> tuple:
    return (int(record.dataType), record.sampleRate, record.resolutionBits, record.resolutionSigned,
            record.channelCount, record.channelMask, record.packageIndexLength, record.minPackageSampleCount,
            record.packageSampleCount, record.K, record.lastPackageCounter, record.deviceMac)


# A sensor that offers every data type: init runs every row.
FULL_SENSOR = {
    "get_device_name": "Full", "get_feature_map": features("EMG", "GEST", "EEG", "ECG", "IMPEDANCE", "BRTH",
                                                            "IMU", "PPG", "MAGANG", "CONCAT_BLE"),
    "get_emg_raw_data_config": lambda: RawDataConfig(fs=1000, channel_mask=15, batch_len=16),
    "get_eeg_raw_data_config": lambda: RawDataConfig(fs=250, resolution=24, channel_mask=255, batch_len=10, K=0.5),
    "get_eeg_raw_data_cap": lambda: EegRawDataCap(channel_count=8),
    "get_ecg_raw_data_config": lambda: RawDataConfig(fs=250, resolution=24, channel_mask=1, batch_len=10, K=0.5),
    "get_brth_raw_data_config": lambda: RawDataConfig(fs=50, resolution=24, channel_mask=1, batch_len=5, K=1.0),
    "get_ppg_raw_data_config": lambda: RawDataConfig(batch_len=4),
    "get_imu_cap_data_config": (6, 100, 0),
    "get_imu_raw_data_config": lambda: ImuRawDataConfig(channel_count=6, fs=100, batch_len=2, accK=0.5, gyroK=0.25),
}


def test_call_order_and_device_info_of_a_full_sensor(device, linux):
    device.results.update(FULL_SENSOR)
    ctx = new_context(device)
    try:
        assert run(ctx) is True
        assert names(device) == [
            "get_device_name", "get_model_number", "get_hardware_revision", "get_firmware_revision", "get_feature_map",
            "get_emg_raw_data_config", "set_function_switch", "set_emg_raw_data_config", "set_package_id",
            "get_eeg_raw_data_config", "get_eeg_raw_data_cap", "get_ecg_raw_data_config", "get_brth_raw_data_config",
            "get_imu_cap_data_config", "set_imu_raw_data_config", "get_imu_raw_data_config",
            "get_ppg_raw_data_config", "set_ppg_raw_data_config", "set_subscription", "write_bin_config"]
        info = ctx._device_info
        got = {name: getattr(info, name) for name in info.__getstate__()}
        assert got == {
            "DeviceName": "Full", "ModelName": "SC-1", "HardwareVersion": "1.0", "FirmwareVersion": "1.0.0",
            "PpgChannelCount": 2, "PpgSampleRate": 50.0, "Spo2ChannelCount": 2, "Spo2SampleRate": 1.0,
            "ImpeChannelCount": 17, "ImpeSampleRate": 1, "EmgChannelCount": 8, "EmgSampleRate": 500.0,
            "EegChannelCount": 8, "EegSampleRate": 250.0, "EcgChannelCount": 1, "EcgSampleRate": 250.0,
            "AccChannelCount": 3, "AccSampleRate": 100.0, "GyroChannelCount": 3, "GyroSampleRate": 100.0,
            "BrthChannelCount": 1, "BrthSampleRate": 50.0, "MagAngleChannelCount": 1, "MagAngleSampleRate": 40.0,
            "EulerChannelCount": 3, "EulerSampleRate": 100.0, "QuatChannelCount": 4, "QuatSampleRate": 100.0,
            "MTUSize": 0}
        assert layout(ctx.lumets[LT.DATA_TYPE_EEG]) == (16, 250.0, 24, 1, 8, 255, 2, 16, 10, 0.5, -1, MAC)
        assert layout(ctx.lumets[LT.DATA_TYPE_IMPEDANCE]) == (18, 250.0, 0, 0, 17, 1 << 16, 2, 1, 1, 1.0, -1, MAC)
        assert layout(ctx.lumets[LT.DATA_TYPE_PPG]) == (24, 50.0, 24, 0, 2, 255, 2, 16, 4, 1.0, -1, MAC)
        assert layout(ctx.lumets[LT.DATA_TYPE_SPO2]) == (23, 1.0, 17, 1, 2, 255, 2, 1, 1, 1.0, -1, MAC)
        assert layout(ctx.lumets[LT.DATA_TYPE_QUATERNION])[:10] == (5, 100.0, 31, 1, 4, 14, 2, 1, 2, velmora.QUAT_SCALE)
        assert layout(ctx.lumets[LT.DATA_TYPE_EULER])[:10] == (4, 100.0, 0, 1, 3, 7, 0, 1, 2, 1.0)
        assert ctx.isContainQAT6 is True and ctx.isNewEMG is True and ctx.hasInit()
        (flags,) = device.calls_of("set_subscription")[0].args
        assert flags == ctx.notifyDataFlag and flags & DataSubscription.DNF_CONCAT_BLE and flags & DataSubscription.DNF_IMU
        assert device.bin_configs == [ctx.dump_replay_config()]
        (ppg,) = device.calls_of("set_ppg_raw_data_config")[0].args
        assert (ppg.mode, ppg.period, ppg.fs) == (velmora.PPGDataMode.PPG_AND_SPO2, 1, 50)
    finally:
        ctx.close()


@pytest.mark.parametrize("name, concat, chip, old, per_package, switch", [
    ("VRAN-2", False, Chip.TAV, True, 16, None),
    ("Savric", True, Chip.RFSTAR, True, 16, None),
    ("vran-2", True, Chip.RFSTAR, False, 15, 3),
    ("ULK7", False, Chip.TAV, False, 8, 3),
])
def test_emg_generations(name, concat, chip, old, per_package, switch, linux):
    device = ScriptedZentor(chip=chip)
    device.results.update({"get_device_name": name, "get_feature_map": features("EMG", "GEST", *(["CONCAT_BLE"] * concat)),
                           "get_emg_raw_data_config": lambda: RawDataConfig(fs=1000, channel_mask=15, batch_len=16)})
    ctx = new_context(device)
    try:
        assert run(ctx, 7)
        emg = ctx.lumets[LT.DATA_TYPE_EMG]
        want_k = 9.02230971128609 if old else 0.0794728691744251
        assert (emg.packageIndexLength, emg.resolutionBits, emg.channelMask, emg.packageSampleCount) == \
            ((1, 7, 15, per_package) if old else (2, 0, 15, per_package))
        assert emg.K == pytest.approx(want_k, abs=1e-15) and emg.minPackageSampleCount == 7
        assert ctx.isNewEMG is (not old)
        sent = [c.args[0] for c in device.calls_of("set_function_switch")]
        assert sent == ([] if old else [switch])
        (config,) = device.calls_of("set_emg_raw_data_config")[0].args
        assert (config.resolution, config.fs, config.channel_mask, config.batch_len) == (8, 500, 255, 128)
        assert config.fs is zentor.SamplingRate.HZ_500
        assert device.calls_of("set_package_id")[0].args == (True,)
        assert (ctx.filter_map == {}) is old
        gest = ctx.lumets[LT.DATA_TYPE_GEST]
        assert gest.sampleRate == 15.625 and gest.packageIndexLength == (1 if old else 2)
        # old: gesture off while EMG is on; new on TAV: gesture and motion off
        assert ctx.notify_map["NTF_GEST"] == ("OFF" if old or chip == Chip.TAV else "ON")
    finally:
        ctx.close()
        device.close()


@pytest.mark.parametrize("chip, motion_on", [(Chip.RFSTAR, True), (Chip.TAV, False), (Chip.Unknown, False)])
def test_chip_kinds_and_the_motion_switches(chip, motion_on, linux):
    device = ScriptedZentor(chip=chip)
    device.results["get_feature_map"] = features("ACC")
    ctx = new_context(device)
    try:
        assert run(ctx)
        keys = ["NTF_IMU", "NTF_ZENTOR_ACC", "NTF_ZENTOR_GYRO", "NTF_ZENTOR_QUAT", "NTF_ZENTOR_EULER"]
        assert [ctx.notify_map[k] for k in keys] == ["ON" if motion_on else "OFF"] * 5
        assert bool(ctx.notifyDataFlag & DataSubscription.ACCELERATE) is motion_on
    finally:
        ctx.close()
        device.close()


@pytest.mark.parametrize("chip, extra, capability, imu_flag, quat", [
    (Chip.RFSTAR, (), (6, 100, 0), True, True),
    (Chip.RFSTAR, (), (3, 100, 0), True, False),
    (Chip.TAV, ("EEG",), (3, 100, 0), False, False),
    (Chip.TAV, ("EEG", "PPG"), (3, 100, 0), True, False),
])
def test_imu_capabilities(chip, extra, capability, imu_flag, quat):
    device = ScriptedZentor(chip=chip)
    device.results.update({"get_imu_cap_data_config": capability,
                           "get_imu_raw_data_config": lambda: ImuRawDataConfig(6, 100, 2, 0.5, 0.25)})
    ctx = new_context(device)
    ctx.featureMap = features("IMU", *extra)
    ctx._device_info = brisel.DeviceInfo()
    try:
        assert asyncio.run(ctx.initIMU(1)) == 6
        (sent,) = device.calls_of("set_imu_raw_data_config")[0].args
        batch = 2 if chip == Chip.TAV else 1
        assert (sent.channel_count, sent.fs, sent.batch_len) == (capability[0], 100, batch)
        assert type(sent) is zentor.ImuRawDataConfig
        assert ctx.isContainQAT6 is quat
        assert bool(int(ctx.notifyDataFlag) & int(DataSubscription.DNF_IMU)) is imu_flag
        assert layout(ctx.lumets[LT.DATA_TYPE_ACC])[:10] == (1, 100.0, 16, 1, 3, 255, 2, batch, 2, 0.5)
        assert (ctx.lumets[LT.DATA_TYPE_QUATERNION].channelCount == 4) is quat
        assert (ctx._device_info.QuatChannelCount, ctx._device_info.AccSampleRate) == ((4 if quat else 0), 100)
    finally:
        ctx.close()
        device.close()


@pytest.mark.parametrize("capability, text", [
    ((6, 100), "not enough values to unpack (expected 3, got 2)"),
    ((6, 100, 0, 1), "too many values to unpack (expected 3)"),
])
def test_a_malformed_imu_capability_fails_init_before_any_configuration(device, linux, capability, text):
    device.results.update({"get_device_name": "Imu", "get_feature_map": features("IMU"),
                           "get_imu_cap_data_config": capability})
    ctx = new_context(device)
    ctx.isContainQAT6 = True
    try:
        with pytest.raises(RuntimeError) as failure:
            run(ctx)
        assert str(failure.value) == "Init Imu fail: " + text
        # The failed init puts back what it changed; initIMU alone leaves the flag at its final value.
        assert device.calls_of("set_imu_raw_data_config") == [] and ctx.isContainQAT6 is True
        assert ctx._is_initing is False and ctx.lumets[LT.DATA_TYPE_ACC].channelCount == 0
        ctx.featureMap = features("IMU")
        with pytest.raises(ValueError, match=re.escape(text)):
            asyncio.run(ctx.initIMU(1))
        assert ctx.isContainQAT6 is False
    finally:
        ctx.close()


def test_no_imu_and_no_configuration_read_back(device, caplog):
    ctx = new_context(device)
    ctx.isContainQAT6 = True
    try:
        with caplog.at_level(logging.DEBUG, logger="sensor_sdk"):
            assert asyncio.run(ctx.initIMU(1)) == -1
        assert "[OmbrelDataCtx] IMU not supported" in caplog.text and ctx.isContainQAT6 is False
        ctx.featureMap = features("IMU")
        device.results["get_imu_cap_data_config"] = (6, 100, 0)
        assert asyncio.run(ctx.initIMU(1)) == -1
        assert ctx.isContainQAT6 is True and ctx.lumets[LT.DATA_TYPE_ACC].channelCount == 0
    finally:
        ctx.close()


@pytest.mark.parametrize("mode, ppg_rate, spo2_rate", [
    (velmora.PPGDataMode.SPO2_AND_HR, 1.0, 0),
    (velmora.PPGDataMode.PPG_RAW, 50.0, 1.0),
    (velmora.PPGDataMode.PPG_AND_SPO2, 50.0, 1.0),
])
def test_ppg_modes(device, linux, mode, ppg_rate, spo2_rate):
    device.results.update({"get_feature_map": features("PPG"), "get_ppg_raw_data_config": lambda: RawDataConfig(batch_len=4)})
    ctx = new_context(device)
    ctx.ppgModel = mode
    try:
        assert run(ctx)
        info = ctx._device_info
        assert (info.PpgChannelCount, info.Spo2ChannelCount, info.PpgSampleRate, info.Spo2SampleRate) == \
            (2, 2, ppg_rate, spo2_rate)
        assert device.calls_of("set_ppg_raw_data_config")[0].args[0].mode == mode
    finally:
        ctx.close()


def test_universal_stream_is_not_subscribed_by_init(linux):
    device = ScriptedZentor(chip=Chip.RFSTAR, universal=True)
    device.results["get_feature_map"] = features("EEG")
    device.results["get_eeg_raw_data_config"] = lambda: RawDataConfig(fs=250, resolution=24, channel_mask=3, batch_len=5, K=1)
    device.results["get_eeg_raw_data_cap"] = lambda: EegRawDataCap(channel_count=2)
    ctx = new_context(device)
    try:
        assert run(ctx) and device.calls_of("set_subscription") == [] and ctx.hasInit()
    finally:
        ctx.close()
        device.close()


@pytest.mark.parametrize("system, mtu", [("Linux", 0), ("Darwin", 247), ("Windows", 247)])
def test_mtu_is_read_except_on_linux(device, monkeypatch, system, mtu):
    monkeypatch.setattr("platform.system", lambda: system)
    device.client.mtu_size = 247
    ctx = new_context(device)
    try:
        assert run(ctx) and ctx._device_info.MTUSize == mtu
    finally:
        ctx.close()


@pytest.mark.parametrize("failing, name", [("get_device_name", "Unknown"), ("get_feature_map", "Scripted"),
                                           ("get_eeg_raw_data_cap", "Scripted")])
def test_a_failed_init_names_the_device_and_resets_the_flag(device, linux, failing, name):
    device.results.update({"get_feature_map": features("EEG"),
                           "get_eeg_raw_data_config": lambda: RawDataConfig(fs=250, channel_mask=3, batch_len=5, K=1)})
    device.fail(failing, OSError("link lost"))
    ctx = new_context(device)
    try:
        with pytest.raises(RuntimeError) as failure:
            run(ctx)
        assert str(failure.value) == f"Init {name} fail: link lost"
        assert ctx._is_initing is False and ctx.lumets[LT.DATA_TYPE_EEG].channelCount == 0
    finally:
        ctx.close()


# Where an init of an initialised context may fail: its first read, a row part way (after EMG and EEG stored their
# templates), after the sensor took the IMU configuration, and its last request.
@pytest.mark.parametrize("failing", ["get_device_name", "get_ecg_raw_data_config", "get_imu_raw_data_config",
                                     "set_subscription"])
def test_a_failed_init_puts_back_the_configuration_it_began_with(linux, failing):
    device = ScriptedZentor(chip=Chip.TAV)  # init switches motion entries off on this chip
    device.results.update(FULL_SENSOR)
    ctx = new_context(device)
    try:
        assert run(ctx, 16) is True
        ctx.notify_map["NTF_IMU"] = "ON"
        ctx._buildNotifyDataFlag()
        maps = (ctx.notify_map, ctx.filter_map)
        before = (ctx.featureMap, ctx.notifyDataFlag, dict(ctx.notify_map), dict(ctx.filter_map), ctx.isNewEMG,
                  ctx.isContainQAT6)
        info, templates = ctx._device_info, list(ctx.lumets)
        device.results["get_device_name"] = "Other"
        device.fail(failing, OSError("link lost"))
        with pytest.raises(RuntimeError, match="fail: link lost"):
            run(ctx, 4)
        assert (ctx.featureMap, ctx.notifyDataFlag, dict(ctx.notify_map), dict(ctx.filter_map), ctx.isNewEMG,
                ctx.isContainQAT6) == before
        assert ctx._device_info is info and (ctx.notify_map, ctx.filter_map) == maps
        assert [now is was for now, was in zip(ctx.lumets, templates)] == [True] * len(templates)
        assert ctx.hasInit() and ctx._is_initing is False
        assert run(ctx, 4) is True and ctx.lumets[LT.DATA_TYPE_EEG].minPackageSampleCount == 4
    finally:
        ctx.close()
        device.close()


def test_a_context_without_a_device(linux):
    ctx = new_context()
    try:
        with pytest.raises(RuntimeError) as failure:
            run(ctx)
        assert str(failure.value) == "Init Unknown fail: 'NoneType' object has no attribute 'get_device_name'"
        assert ctx._device_info is None and ctx._is_initing is False
    finally:
        ctx.close()


@pytest.mark.parametrize("config, fault", [
    (RawDataConfig(fs=250, channel_mask=3, batch_len=5000, K=1), "packageSampleCount 5000 out of range 1..4096"),
    (RawDataConfig(fs=250, channel_mask=3, batch_len=0, K=1), "packageSampleCount 0 out of range 1..4096"),
])
def test_device_numbers_outside_the_decoder_bounds_fail_init(device, linux, config, fault):
    device.results.update({"get_feature_map": features("EEG"), "get_eeg_raw_data_config": lambda: config,
                           "get_eeg_raw_data_cap": lambda: EegRawDataCap(channel_count=2)})
    ctx = new_context(device)
    try:
        with pytest.raises(RuntimeError) as failure:
            run(ctx)
        assert str(failure.value) == "Init Scripted fail: EEG template: " + fault
        assert ctx.lumets[LT.DATA_TYPE_EEG].channelCount == 0
    finally:
        ctx.close()


def test_cancellation_passes_through_and_a_second_init_is_refused(device, linux):
    async def main():
        started = asyncio.Event()
        release = asyncio.Event()

        async def slow_name():
            started.set()
            await release.wait()
            return "Slow"

        device.results["get_device_name"] = None
        original = device._call

        async def call(name, *args):
            if name == "get_device_name":
                return await slow_name()
            return await original(name, *args)

        device._call = call
        ctx = new_context(device)
        try:
            first = asyncio.ensure_future(ctx.init(1))
            await asyncio.wait_for(started.wait(), 5)
            assert ctx._is_initing is True
            assert await ctx.init(1) is False
            first.cancel()
            with pytest.raises(asyncio.CancelledError):
                await first
            assert ctx._is_initing is False and ctx.hasInit() is False
        finally:
            ctx.close()

    asyncio.run(asyncio.wait_for(main(), 10))


# An init beside a running stream: the decoder keeps the templates it had while init runs, takes the new ones
# whole after the notifications queued when init ends (a failed init puts back the ones it began with, and the
# decoder keeps them), and follows the context's own changes again afterwards.
@pytest.mark.parametrize("fails", [False, True], ids=["done", "failed"])
def test_an_init_beside_a_stream_reaches_the_decoder_where_it_ends(device, linux, fails):
    eeg_only = [int(LT.DATA_TYPE_EEG)]
    items = streams.generate("eeg", "plain", MAC, eeg_only, 60, {}, 3, 120, truth=False)["notifications"]
    layout = streams.device_config("eeg", "plain", MAC, eeg_only, {})["templates"][int(LT.DATA_TYPE_EEG)]
    device.results.update({
        "get_feature_map": features("EEG"),
        "get_eeg_raw_data_config": lambda: RawDataConfig(fs=int(layout["sampleRate"]), resolution=24,
                                                         channel_mask=255, batch_len=layout["packageSampleCount"],
                                                         K=layout["K"]),
        "get_eeg_raw_data_cap": lambda: EegRawDataCap(channel_count=layout["channelCount"]),
    })
    per_package = layout["packageSampleCount"]
    ctx = new_context(device, raw=velmora.BytesQueue(4000))
    collector = Collector()

    async def main():
        assert await ctx.init(5) is True
        ctx._is_data_transfering = True
        ctx.clear()
        intake = asyncio.ensure_future(ctx._process_data(queue.Queue(4000), collector.data, collector.error))

        async def put_and_decode(part):
            for item in part:
                ctx._rawDataBuffer.put(item)
            while ctx._rawDataBuffer.qsize() > 0:  # a burst is taken and decoded in one step of the loop
                assert not intake.done(), intake
                await asyncio.sleep(0.001)

        async def subscribe_while_the_stream_runs(flags):
            # The EEG template of the new package count is stored by now.
            assert ctx.lumets[LT.DATA_TYPE_EEG].minPackageSampleCount == per_package
            await put_and_decode(items[10:20])
            if fails:
                raise OSError("link lost")

        try:
            await put_and_decode(items[:10])
            device.set_subscription = subscribe_while_the_stream_runs
            if fails:
                with pytest.raises(RuntimeError):
                    await ctx.init(per_package)
            else:
                assert await ctx.init(per_package) is True
            await put_and_decode(items[20:40])
            ctx.lumets[LT.DATA_TYPE_EEG].minPackageSampleCount = 2
            await put_and_decode(items[40:])
        finally:
            intake.cancel()
            await asyncio.gather(intake, return_exceptions=True)

    try:
        asyncio.run(asyncio.wait_for(main(), WAIT))
        cuts = [record.minPackageSampleCount for record in collector.records]
        after_init = [5] * (20 * per_package // 5) if fails else [per_package] * 20
        per_record = [5] * (20 * per_package // 5) + after_init + [2] * (20 * per_package // 2)
        assert cuts == per_record
    finally:
        ctx.close()


def test_write_bin_config_failure_is_logged_and_init_succeeds(device, linux, caplog):
    device.fail("write_bin_config", ValueError("disk full"))
    ctx = new_context(device)
    try:
        with caplog.at_level(logging.ERROR, logger="sensor_sdk"):
            assert run(ctx) is True
        assert "[OmbrelDataCtx] Write bin replay config failed: disk full" in caplog.text
        assert "Traceback" in caplog.text
    finally:
        ctx.close()


@pytest.mark.parametrize("value", ["8", None, [1]])
def test_package_count_must_be_a_number(device, value):
    ctx = new_context(device)
    try:
        with pytest.raises(TypeError, match="packageCount"):
            ctx.init(value)
        assert ctx._is_initing is False
        assert asyncio.run(ctx.initEuler(2.7)) == 3
    finally:
        ctx.close()
