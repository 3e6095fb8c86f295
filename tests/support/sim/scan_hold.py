"""The process that a discovery's start stops (SIGSTOP), when asked: its central held as the discovery begins, at
once, where a poll of the rig may come too late to see a short discovery run."""

from __future__ import annotations

import os
import signal


class StopAtScan:
    def __init__(self) -> None:
        self._pid: int | None = None

    def arm(self, pid: int) -> None:
        """The next discovery's start stops process `pid`; once."""
        self._pid = pid

    def scan_started(self) -> None:
        pid, self._pid = self._pid, None
        if pid is not None:
            os.kill(pid, signal.SIGSTOP)
