"""Run by every interpreter that tools/run-sanitized starts (it is on PYTHONPATH).

UBSan writes its reports to file descriptor 2, where a test's capture can swallow them
(pytest's own capture loses them when UBSan stops the process). Its log_path option
never takes effect: the ASan runtime's entry point of the same name shadows the one
UBSan calls with it. UBSan's own entry point, called here, sends them beside ASan's."""

import ctypes
import os


def _preloaded_ubsan():
    for path in os.environ.get("LD_PRELOAD", "").split():
        if os.path.basename(path).startswith("libubsan"):
            return path
    return None


def _ubsan_log_path():
    for option in os.environ.get("UBSAN_OPTIONS", "").split(":"):
        name, _, value = option.partition("=")
        if name == "log_path":
            return value
    return None


_runtime, _log_path = _preloaded_ubsan(), _ubsan_log_path()
if _runtime and _log_path:
    ctypes.CDLL(_runtime, mode=os.RTLD_NOLOAD).__sanitizer_set_report_path(_log_path.encode())
