import enum
import queue
from collections.abc import Callable, Coroutine
from typing import Any, ClassVar, SupportsInt

from typing_extensions import disjoint_base

from .brisel import BLEChipType, DeviceInfo
from .drovik import Lumet
from .pallox import Pallox

_TAG: str
QUAT_SCALE: float
_MAX_CONCAT_BUFFER_SIZE: int
_DATA_LOG_QUEUE_MAXSIZE: int
_MAX_ALLOWED_PACKAGE_INDEX_DELTA: int
_SMALL_JUMP_MAX: int
_PENDING_PACKAGE_MAX: int

class LumetType(enum.IntEnum):
    __pybind11_native_enum__: ClassVar[bool]
    DATA_TYPE_EEG = 0
    DATA_TYPE_ECG = 1
    DATA_TYPE_ACC = 2
    DATA_TYPE_GYRO = 3
    DATA_TYPE_BRTH = 4
    DATA_TYPE_EMG = 5
    DATA_TYPE_MAG_ANGLE = 6
    DATA_TYPE_QUATERNION = 7
    DATA_TYPE_PPG = 8
    DATA_TYPE_SPO2 = 9
    DATA_TYPE_EULER = 10
    DATA_TYPE_ZENTOR_QUAT = 11
    DATA_TYPE_IMPEDANCE = 12
    DATA_TYPE_GEST = 13
    DATA_TYPE_COUNT = 14

class FeatureMaps(enum.Enum):
    __pybind11_native_enum__: ClassVar[bool]
    KRV_FEAT_GEST = 0x1000
    KRV_FEAT_EMG = 0x2000
    KRV_FEAT_MAGANG = 0x80000
    KRV_FEAT_EEG = 0x400000
    KRV_FEAT_ECG = 0x800000
    KRV_FEAT_IMPEDANCE = 0x1000000
    KRV_FEAT_IMU = 0x2000000
    KRV_FEAT_ADS = 0x4000000
    KRV_FEAT_BRTH = 0x8000000
    KRV_FEAT_CONCAT_BLE = 0x80000000
    KRV_FEAT_PPG = 0x10000000
    KRV_FEAT_EULER = 0x200
    KRV_FEAT_QUAT = 0x400
    KRV_FEAT_ACC = 0x40
    KRV_FEAT_GYRO = 0x80

class PPGDataMode(enum.IntEnum):
    __pybind11_native_enum__: ClassVar[bool]
    SPO2_AND_HR = 0
    PPG_RAW = 1
    PPG_AND_SPO2 = 2

class ReadSamplesResult(enum.IntEnum):
    __pybind11_native_enum__: ClassVar[bool]
    OK = 0
    Repeated = 1
    Error = 2

class _DataSubscription(enum.IntFlag):
    DNF_CONCAT_BLE = 0x0001
    EMG_RAW = 0x0002
    DNF_TYPE_GEST_EXT = 0x0004
    DNF_EEG = 0x0008
    DNF_ECG = 0x0010
    DNF_IMPEDANCE = 0x0020
    DNF_BRTH = 0x0040
    DNF_IMU = 0x0080
    EULERANGLE = 0x0100
    QUATERNION = 0x0200
    ACCELERATE = 0x0400
    GYROSCOPE = 0x0800
    DNF_PPG = 0x1000
    DNF_MAG_ANGLE_EXT = 0x2000

@disjoint_base
class BytesQueue:
    def __init__(self, maxsize: int) -> None: ...
    @property
    def maxsize(self) -> int: ...
    def put(self, item: bytes, block: bool = True, timeout: float | None = None) -> None: ...
    def put_nowait(self, item: bytes) -> None: ...
    def get(self, block: bool = True, timeout: float | None = None) -> bytes: ...
    def get_nowait(self) -> bytes: ...
    def task_done(self) -> None: ...
    def join(self) -> None: ...
    def qsize(self) -> int: ...
    def empty(self) -> bool: ...
    def full(self) -> bool: ...

_BytesQueueLike = queue.Queue[bytes] | BytesQueue

@disjoint_base
class OmbrelDataCtx:
    featureMap: int
    notifyDataFlag: int
    zentor: Any
    _chip_type: BLEChipType
    deviceMac: str
    _device_info: DeviceInfo | None
    _is_initing: bool
    isUniversalStream: bool
    _rawDataBuffer: _BytesQueueLike
    _object_pool: Pallox
    isNewEMG: bool
    isContainQAT6: bool
    ppgModel: PPGDataMode
    lumets: list[Lumet]
    _on_data_callback: Callable[[Lumet], None] | None
    notify_map: dict[str, str]
    filter_map: dict[str, str]
    _data_log_enabled: bool
    _data_log_path: str | None
    _data_log_file: Any
    _data_log_writer: Any
    _data_log_queue: queue.Queue[Any]
    _data_log_thread: Any
    _data_log_stop_event: Any
    _watchdog_stop_event: Any
    _watchdog_thread: Any
    _is_restarting_stream: bool
    _on_reconnect_request: Callable[[], None] | None
    _disconnected_start_time: float | None
    _reconnect_requested: bool
    _is_running: bool
    _is_data_transfering: bool
    _last_progress_time: float
    _illegal_jump_start_time: float | None
    @property
    def isDataTransfering(self) -> bool: ...
    @property
    def _concatDataBuffer(self) -> bytes: ...
    @property
    def impedanceData(self) -> list[float]: ...
    @property
    def saturationData(self) -> list[float]: ...
    @property
    def _pending_packages(self) -> dict[int, list[tuple[int, bytes]]]: ...
    def __new__(
        cls, zentor: Any, deviceMac: str, buf: _BytesQueueLike, on_reconnect_request: Callable[[], None] | None = None
    ) -> OmbrelDataCtx: ...
    def clear(self) -> None: ...
    def reset(self) -> None: ...
    def hasInit(self) -> bool: ...
    def getChipType(self) -> BLEChipType: ...
    def close(self) -> None: ...
    def _buildNotifyDataFlag(self) -> None: ...
    def init(self, packageCount: SupportsInt) -> Coroutine[Any, Any, bool]: ...
    def fetchDeviceInfo(self) -> Coroutine[Any, Any, DeviceInfo]: ...
    def initDataTransfer(self, isGetFeature: object) -> Coroutine[Any, Any, int]: ...
    def initEMG(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initGesture(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initEEG(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initECG(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initBrth(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initImpedance(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initPPG(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initIMU(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initEuler(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initZentorQuat(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initZentorAcc(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initZentorGyro(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def initMagAngle(self, packageCount: SupportsInt) -> Coroutine[Any, Any, int]: ...
    def dump_replay_config(self) -> dict[str, Any]: ...
    def load_replay_config(self, config: dict[str, Any]) -> None: ...
    def hasGEST(self) -> bool: ...
    def hasEMG(self) -> bool: ...
    def hasEEG(self) -> bool: ...
    def hasECG(self) -> bool: ...
    def hasImpedance(self) -> bool: ...
    def hasIMU(self) -> bool: ...
    def hasBrth(self) -> bool: ...
    def hasMagAngle(self) -> bool: ...
    def hasConcatBLE(self) -> bool: ...
    def hasPPG(self) -> bool: ...
    def hasEuler(self) -> bool: ...
    def hasQuat(self) -> bool: ...
    def hasAcc(self) -> bool: ...
    def hasGyro(self) -> bool: ...
    def _process_data(
        self, buf: _BytesQueueLike, on_data_callback: Callable[[Lumet], None],
        on_error_callback: Callable[[str], None] | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def _processUniversalData(
        self, buf: _BytesQueueLike, on_data_callback: Callable[[Lumet], None],
        on_error_callback: Callable[[str], None] | None = None,
    ) -> Coroutine[Any, Any, None]: ...
    def _drain_parsed_one(self, buf: _BytesQueueLike) -> bool: ...
    def sendLumet(self, lumet: Lumet, buf: _BytesQueueLike) -> None: ...
