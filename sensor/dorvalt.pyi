import asyncio
import multiprocessing.queues
import threading
from collections.abc import Callable, Coroutine
from typing import Any

from typing_extensions import disjoint_base

from sensor.tarnik import Tarnik

_TAG: str

_Message = dict[str, Any]

@disjoint_base
class Dorvalt:
    _cmd_queue: multiprocessing.queues.Queue[Any]
    _result_queue: multiprocessing.queues.Queue[Any]
    _data_queue: multiprocessing.queues.Queue[Any]
    _tarnik: Tarnik | None
    _result_loop: asyncio.AbstractEventLoop | None
    _result_thread: threading.Thread | None
    _cmd_loop: asyncio.AbstractEventLoop | None
    _cmd_thread: threading.Thread | None
    _consume_task: asyncio.Task[None] | None
    on_scan_once_result: Callable[[_Message], object] | None
    on_scan_result: Callable[[_Message], object] | None
    on_device_message: Callable[[str | None, _Message], object] | None
    on_backend_info: Callable[[_Message], object] | None
    on_worker_ended: Callable[[], object] | None
    def __init__(self) -> None: ...
    @property
    def _started(self) -> bool: ...
    @property
    def _should_exit(self) -> bool: ...
    @property
    def _pending(self) -> dict[str, str]: ...
    def start(self) -> None: ...
    def stop(self) -> None: ...
    def scan_once(self, period: Any, scan_id: int | None = None) -> None: ...
    def start_scan(self, period: Any) -> None: ...
    def stop_scan(self) -> None: ...
    def send_command(self, cmd: _Message) -> None: ...
    def send_command_sync(self, cmd: _Message, timeout: float = 10.0) -> _Message: ...
    def send_command_async(self, cmd: _Message, timeout: float = 10.0) -> Coroutine[Any, Any, _Message]: ...
    def _handle_command_result(self, msg: _Message) -> None: ...
    def _dispatch_message(self, msg: _Message) -> None: ...
