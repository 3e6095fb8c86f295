"""The simulated sensor: a sensor core that speaks our command protocol, a bumble
peripheral for it, and a hub that lets centrals reach N of them over TCP."""

from .config import PRESETS, SimSensorConfig
from .core import AttWriteError, SimSensorCore
from .hub import SimHub

__all__ = ["PRESETS", "AttWriteError", "SimHub", "SimSensorConfig", "SimSensorCore"]
