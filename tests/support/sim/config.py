"""A simulated sensor's configuration (JSON-compatible) and the presets the tests run.

A sensor is paced like a radio link (sim/link.py) unless `fast` is set: then answers and
data leave as soon as they are made, for tests that only check answers. Its streams run
at the sample rates its configuration gives, times `speed`."""

from __future__ import annotations

import dataclasses
import json
import math
from typing import Any

from .protocol import GATT, Kind

PHYS = ("1M", "2M")
DATA_LENGTHS = (27, 251)  # the link layer's payload, without and with data length extension

EEG_K = 0.000536441802978516
NEW_EMG_K = 0.47683721504655063 / 6
OLD_EMG_K = 1375000.0 / 1200 / 127
OLD_EMG_PREFIX = "VRAN-"  # names of old-generation EMG sensors start with it

FEATURES = {  # feature-map bits a sensor reports
    "EEG": 0x400000, "ECG": 0x800000, "IMPEDANCE": 0x1000000, "EMG": 0x2000, "GEST": 0x1000,
    "IMU": 0x2000000, "BRTH": 0x8000000, "PPG": 0x10000000, "EULER": 0x200, "QUAT": 0x400,
    "ACC": 0x40, "GYRO": 0x80, "MAGANG": 0x80000, "CONCAT_BLE": 0x80000000,
}
STREAM_SHAPES = ("eeg", "emg", "old_emg", "imu", "imu_quat", "motion", "ppg", "ecg_brth")


def raw(fs: int, resolution: int, mask: int, batch_len: int, k: float, mode: int = 0, period: int = 0) -> dict:
    return {"fs": fs, "resolution": resolution, "channel_mask": mask, "batch_len": batch_len, "K": k,
            "mode": mode, "period": period}


@dataclasses.dataclass
class SimSensorConfig:
    mac: str = "0A:1B:2C:3D:4E:5F"
    adv_name: str = "SimSensor"
    device_name: str = "SIM"
    model: str = "SIM"
    hw: str = "1.0"
    fw: str = "1.0.0"
    chip: str = "TAV"  # TAV or RFSTAR
    stream: str = "universal"  # universal, concat or plain
    shape: str = "eeg"  # the stream generator's device shape
    mtu: int = 247  # the largest ATT MTU the sensor takes
    phy: str = "1M"  # the link's PHY
    data_length: int = 251  # the link layer's payload per packet: 27, or up to 251 with data length extension
    battery: int = 87
    filters: bool = True
    app_control: bool = True
    features: list[str] = dataclasses.field(default_factory=list)
    kinds: dict[str, dict] = dataclasses.field(default_factory=dict)  # Kind name -> RawConfig fields
    emg_generation: str | None = None  # "new" or "old"
    eeg_cap: dict | None = None  # channels, fs, sample_count
    imu: dict | None = None  # cap_mask, cap_fs, cap_samples, channel_count, fs, batch_len, accK, gyroK
    speed: float = 1.0  # the sample clock's pace: 2.0 streams twice the configured rates
    fast: bool = False  # no link timing: answers and data leave at once
    chunking: str = "fill"  # framed streams: "fill" each notification, or cut at "random" sizes (split and merge)
    seed: int = 1
    stream_faults: dict[str, Any] = dataclasses.field(default_factory=dict)
    fault_window: int = 120  # stream faults fall within the first packages of each type of a stream
    faults: list[dict] = dataclasses.field(default_factory=list)
    events_kept: int = 10_000  # the newest events its log holds for the control lines

    def __post_init__(self) -> None:
        problems = []
        if len(self.adv_name.encode()) > 10:
            problems.append(f"adv_name {self.adv_name!r} is longer than 10 bytes")
        if self.chip not in GATT:
            problems.append(f"unknown chip {self.chip!r}")
        if self.stream not in ("universal", "concat", "plain"):
            problems.append(f"unknown stream {self.stream!r}")
        if self.chunking not in ("fill", "random"):
            problems.append(f"unknown chunking {self.chunking!r}")
        if self.shape not in STREAM_SHAPES:
            problems.append(f"unknown shape {self.shape!r}")
        if not 23 <= self.mtu <= 517:
            problems.append(f"mtu {self.mtu} outside 23..517")
        if self.phy not in PHYS:
            problems.append(f"unknown phy {self.phy!r}")
        if not DATA_LENGTHS[0] <= self.data_length <= DATA_LENGTHS[1]:
            problems.append(f"data_length {self.data_length} outside {DATA_LENGTHS[0]}..{DATA_LENGTHS[1]}")
        if not 1 <= self.events_kept <= 1_000_000:
            problems.append(f"events_kept {self.events_kept} outside 1..1000000")
        if not 0 <= self.fault_window <= 1_000_000:
            problems.append(f"fault_window {self.fault_window} outside 0..1000000")
        if not (isinstance(self.speed, (int, float)) and math.isfinite(self.speed) and self.speed > 0):
            problems.append(f"speed {self.speed!r} is not a positive number")
        if not 0 <= self.battery <= 100:
            problems.append(f"battery {self.battery} outside 0..100")
        if any(len(text.encode()) > 31 for text in (self.device_name, self.model, self.hw, self.fw)):
            problems.append("an info text is longer than 31 bytes")
        if self.device_name.startswith(OLD_EMG_PREFIX) != (self.emg_generation == "old"):
            problems.append(f"name {self.device_name!r} disagrees with EMG generation {self.emg_generation!r}")
        for name in self.kinds:
            if name not in Kind.__members__:
                problems.append(f"unknown kind {name!r}")
        for name in self.features:
            if name not in FEATURES:
                problems.append(f"unknown feature {name!r}")
        if len(self.mac_octets()) != 6:
            problems.append(f"bad mac {self.mac!r}")
        if problems:
            raise ValueError("; ".join(problems))

    def mac_octets(self) -> list[str]:
        return [part for part in self.mac.split(":") if len(part) == 2 and all(c in "0123456789abcdefABCDEF" for c in part)]

    @property
    def universal(self) -> bool:
        return self.stream == "universal"

    def feature_map(self) -> int:
        bits = 0
        for name in self.features:
            bits |= FEATURES[name]
        if self.stream == "concat":
            bits |= FEATURES["CONCAT_BLE"]
        return bits

    def with_settings(self, **changes: Any) -> SimSensorConfig:
        return dataclasses.replace(self, **changes)

    def to_json(self) -> dict:
        return dataclasses.asdict(self)

    @classmethod
    def from_json(cls, data: dict | str) -> SimSensorConfig:
        if isinstance(data, str):
            data = json.loads(data)
        rest = {k: v for k, v in data.items() if k != "preset"}
        unknown = sorted(set(rest) - {field.name for field in dataclasses.fields(cls)})
        if unknown:
            raise ValueError(f"unknown settings {unknown}")
        if "preset" in data:
            if data["preset"] not in PRESETS:
                raise ValueError(f"unknown preset {data['preset']!r}")
            return dataclasses.replace(PRESETS[data["preset"]], **rest)
        return cls(**rest)


PRESETS: dict[str, SimSensorConfig] = {
    "eeg8_universal_tav": SimSensorConfig(
        adv_name="SimEEG8", device_name="EEG8-SIM", model="SIM-EEG8", hw="1.2", fw="3.4.5", chip="TAV",
        stream="universal", shape="eeg", mtu=247, phy="2M", data_length=251, features=["EEG", "ECG", "IMPEDANCE"],
        kinds={"EEG": raw(500, 24, 0xFF, 10, EEG_K), "ECG": raw(500, 24, 0x1, 10, EEG_K)},
        eeg_cap={"channels": 8, "fs": 500, "sample_count": 10}),
    "emg8_new_concat_tav": SimSensorConfig(
        mac="0A:1B:2C:3D:4E:60", adv_name="SimEMG8", device_name="EMG8-SIM", model="SIM-EMG8", chip="TAV",
        stream="concat", shape="emg", mtu=185, phy="2M", data_length=251, features=["EMG", "GEST"],
        emg_generation="new", kinds={"EMG": raw(500, 0, 0xFF, 15, NEW_EMG_K)}),
    "emg8_old_plain_tav": SimSensorConfig(
        mac="0A:1B:2C:3D:4E:61", adv_name="SimEMGold", device_name="VRAN-SIM", model="SIM-EMG8O", chip="TAV",
        stream="plain", shape="old_emg", mtu=158, phy="1M", data_length=251, features=["EMG", "GEST"],
        emg_generation="old", kinds={"EMG": raw(500, 7, 0xFF, 16, OLD_EMG_K)}),
    "imu_qat6_rfstar": SimSensorConfig(
        mac="0A:1B:2C:3D:4E:62", adv_name="SimIMU", device_name="IMU-SIM", model="SIM-IMU6", chip="RFSTAR",
        stream="concat", shape="imu_quat", mtu=23, phy="1M", data_length=27, features=["IMU"],
        imu={"cap_mask": 6, "cap_fs": 100, "cap_samples": 2, "channel_count": 6, "fs": 100, "batch_len": 2,
             "accK": 1 / 8192, "gyroK": 1 / 16.4}),
    "ppg_rfstar": SimSensorConfig(
        mac="0A:1B:2C:3D:4E:63", adv_name="SimPPG", device_name="PPG-SIM", model="SIM-PPG", chip="RFSTAR",
        stream="plain", shape="ppg", mtu=65, phy="1M", data_length=27, features=["PPG", "BRTH"],
        kinds={"PPG": raw(50, 24, 0xFF, 5, 1.0, mode=1, period=1), "BRTH": raw(25, 12, 0x1, 5, 0.5)}),
    "ecg_brth_plain_rfstar": SimSensorConfig(
        mac="0A:1B:2C:3D:4E:64", adv_name="SimECG", device_name="ECG-SIM", model="SIM-ECG1", chip="RFSTAR",
        stream="plain", shape="ecg_brth", mtu=100, phy="1M", data_length=27, features=["ECG", "BRTH"],
        kinds={"ECG": raw(250, 24, 0x1, 10, EEG_K), "BRTH": raw(25, 12, 0x1, 5, 0.5)}),
    "motion_plain_tav": SimSensorConfig(
        mac="0A:1B:2C:3D:4E:65", adv_name="SimMotion", device_name="MOTION-SIM", model="SIM-MOT5", chip="TAV",
        stream="plain", shape="motion", mtu=23, phy="1M", data_length=27,
        features=["EULER", "QUAT", "ACC", "GYRO", "MAGANG"]),
}
