"""A bleak scanner and client running on the bumble host stack (host mode).

Importing the package loads no bumble: whether host mode is possible is decided by
importing bumble itself. The scanner and the client live in the submodules `scanner`
and `client`, which do load it."""

from .transport import BumbleTransportCfg, OpenTransport, TransportInUseError, TransportScheme, transports

__all__ = ["BumbleTransportCfg", "OpenTransport", "TransportInUseError", "TransportScheme", "transports"]
