"""The CPU time a process has used, all its threads, the ended ones too."""

from __future__ import annotations

import os
import time


def cpu_seconds(pid: int) -> float:
    """The user and system CPU time of process `pid`, to the nanosecond: its CPU clock. Where that clock cannot
    be read, /proc's count in clock ticks (10 ms), too coarse for a process that uses little."""
    try:
        return time.clock_gettime(((~pid) << 3) | 2)  # the process's CPU clock (CPUCLOCK_SCHED)
    except OSError:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
