"""The simulated sensor: a sensor core that speaks our command protocol, a link model that
paces it like a radio, a bumble peripheral for it, and a hub that lets centrals reach N of
them over TCP."""

from .config import PRESETS, SimSensorConfig
from .core import AttWriteError, SimSensorCore
from .truth import by_slot, decode, records_of, through_json

__all__ = ["PRESETS", "AttWriteError", "SimHub", "SimSensorConfig", "SimSensorCore", "by_slot", "decode",
           "records_of", "through_json"]


def __getattr__(name):
    # The hub pulls in bumble, a long import that users of the core alone (over the fake bleak backend) skip.
    if name == "SimHub":
        from .hub import SimHub

        return SimHub
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
