import enum
from typing import Any, ClassVar, final

class DataType(enum.IntEnum):
    NTF_ACC = 1
    NTF_GYRO = 2
    NTF_EULER_DATA = 4
    NTF_QUATERNION = 5
    NTF_GEST = 7
    NTF_EMG = 8
    NTF_MAG_ANGLE_DATA = 13
    NTF_EEG = 16
    NTF_ECG = 17
    NTF_IMPEDANCE = 18
    NTF_IMU = 19
    NTF_ADS = 20
    NTF_BRTH = 21
    NTF_IMPEDANCE_EXT = 22
    NTF_SPO2 = 23
    NTF_PPG = 24
    __pybind11_native_enum__: ClassVar[bool]

@final
class Sample:
    rawData: int
    data: float
    impedance: float
    saturation: float
    sampleIndex: int
    isLost: bool
    timeStampInMs: int
    channelIndex: int
    def __init__(self) -> None: ...
    def reset(self) -> None: ...
    def __getstate__(self) -> bytes: ...
    def __setstate__(self, state: bytes, /) -> None: ...

@final
class Lumet:
    deviceMac: str
    dataType: DataType | int
    sampleRate: float
    channelCount: int
    packageSampleCount: int
    packageIndexLength: int
    channelSamples: list[list[Sample]]
    lastPackageCounter: int
    lastPackageIndex: int
    lostPackageCount: int
    resolutionBits: int
    resolutionSigned: int
    channelMask: int
    minPackageSampleCount: int
    K: float
    def __init__(self) -> None: ...
    def reset(self) -> None: ...
    def clear(self) -> None: ...
    def to_flatbuffers(self) -> bytes: ...
    @classmethod
    def from_flatbuffers(cls, buf: bytes) -> Lumet: ...
    @classmethod
    def from_flatbuffers_pooled(cls, buf: bytes, data: Lumet, pool: Any = None) -> Lumet: ...
    def __getstate__(self) -> bytes | tuple[bytes, list[Any]]: ...
    def __setstate__(self, state: bytes | tuple[bytes, list[Any]], /) -> None: ...
