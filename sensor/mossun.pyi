import asyncio
import concurrent.futures
import threading
from collections.abc import Awaitable, Coroutine, Sequence
from typing import Any, SupportsIndex, TypeVar

_T = TypeVar("_T")

_TAG: str
_terminated: bool
_TIMEOUT: int
_ble_backend_name: str
ZIZIV_RESULT_QUEUE_MAXSIZE: int
ZIZIV_DATA_QUEUE_MAXSIZE: int
running_tasks: set[concurrent.futures.Future[Any]]
_runloop: asyncio.AbstractEventLoop | None
_event_thread: threading.Thread | None
_needCloseRunloop: bool

crc8Table: tuple[int, ...]
auchCRCHi: tuple[int, ...]
auchCRCLo: tuple[int, ...]

def start_loop(loop: asyncio.AbstractEventLoop, close_when_stopped: bool = False) -> None: ...
def checkRunLoop() -> None: ...
def Terminate() -> None: ...
def _cancel_tasks() -> None: ...
def sync_call(
    function: Awaitable[_T], _timeout: float = 10, runloop: asyncio.AbstractEventLoop | None = None
) -> _T | None: ...
def async_call(
    function: Awaitable[_T], _timeout: float = 10, runloop: asyncio.AbstractEventLoop | None = None
) -> Coroutine[Any, Any, _T | None]: ...
def async_exec(function: Coroutine[Any, Any, Any], runloop: asyncio.AbstractEventLoop | None = None) -> None: ...
def calc_crc8(data: Sequence[SupportsIndex]) -> int: ...
def crc16_cal(data: Sequence[SupportsIndex], iLen: SupportsIndex) -> int: ...
