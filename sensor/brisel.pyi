import enum
from typing import Any, ClassVar, SupportsInt, final

class DeviceStateEx(enum.Enum):
    Disconnected = 0
    Connecting = 1
    Connected = 2
    Ready = 3
    Disconnecting = 4
    Invalid = 5
    __pybind11_native_enum__: ClassVar[bool]

class BLEChipType(enum.Enum):
    Unknown = -1
    TAV = 0
    RFSTAR = 1
    __pybind11_native_enum__: ClassVar[bool]

@final
class BLEDevice:
    Name: Any
    Address: Any
    RSSI: Any
    def __new__(cls, name: str, address: str, rssi: SupportsInt) -> BLEDevice: ...
    def __setstate__(self, state: tuple[Any, Any, Any], /) -> None: ...

@final
class DeviceInfo:
    DeviceName: Any
    ModelName: Any
    HardwareVersion: Any
    FirmwareVersion: Any
    PpgChannelCount: Any
    PpgSampleRate: Any
    Spo2ChannelCount: Any
    Spo2SampleRate: Any
    ImpeChannelCount: Any
    ImpeSampleRate: Any
    EmgChannelCount: Any
    EmgSampleRate: Any
    EegChannelCount: Any
    EegSampleRate: Any
    EcgChannelCount: Any
    EcgSampleRate: Any
    AccChannelCount: Any
    AccSampleRate: Any
    GyroChannelCount: Any
    GyroSampleRate: Any
    BrthChannelCount: Any
    BrthSampleRate: Any
    MagAngleChannelCount: Any
    MagAngleSampleRate: Any
    EulerChannelCount: Any
    EulerSampleRate: Any
    QuatChannelCount: Any
    QuatSampleRate: Any
    MTUSize: Any
    def __init__(self) -> None: ...
    def __getstate__(self) -> dict[str, Any]: ...
    def __setstate__(self, state: dict[str, Any], /) -> None: ...
