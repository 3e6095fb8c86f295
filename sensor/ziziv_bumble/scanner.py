"""bleak's scanner backend on the host stack."""

from __future__ import annotations

from typing import Any, Literal

from bleak.backends.scanner import AdvertisementData, AdvertisementDataCallback, BaseBleakScanner
from bumble.device import Advertisement

from . import advertising
from .shared_device import DeviceHold, hold_device
from .transport import BumbleTransportCfg, OpenTransport, TransportInUseError, TransportUser


class ZizivScannerBumble(BaseBleakScanner, TransportUser):
    def __init__(
        self,
        detection_callback: AdvertisementDataCallback | None,
        service_uuids: list[str] | None,
        scanning_mode: Literal["active", "passive"] = "active",
        *,
        cfg: BumbleTransportCfg,
        host_mode: bool = True,
        **kwargs: Any,
    ) -> None:
        super().__init__(detection_callback, service_uuids)
        if not isinstance(cfg, BumbleTransportCfg):
            raise TypeError(f"cfg must be a BumbleTransportCfg, not {type(cfg).__name__}")
        self._cfg = cfg
        self._host_mode = host_mode
        self._active = scanning_mode != "passive"
        self._transport: OpenTransport | None = None
        self._dev: DeviceHold | None = None
        self._names: dict[str, str] = {}  # kept per address across scan responses

    async def start(self) -> None:
        if self._dev is not None:
            raise TransportInUseError(f"a scan already runs on transport {self._cfg.moniker}")
        self.seen_devices = {}
        self._names = {}
        transport = await self._acquire_transport()
        try:
            hold = await hold_device(transport, self)
            await hold.start_scanning(self._active, self._on_advertisement)
        except BaseException:
            await transport.let_go(self)  # the transport stays open, as after a scan
            raise
        self._dev = hold

    async def stop(self) -> None:
        hold = self._dev
        if hold is not None:
            await hold.stop_scanning()
            await hold.power_off()
        self._dev = None
        await self._close_transport()

    def _on_advertisement(self, adv: Advertisement) -> None:
        address = adv.address.to_string(False)
        data = adv.data
        name = advertising.local_name(data)
        if name is not None:
            self._names[address] = name
        name = self._names.get(address)
        uuids = advertising.service_uuids(data)
        advertisement = AdvertisementData(
            local_name=name,
            manufacturer_data=advertising.manufacturer_data(data),
            service_data=advertising.service_data(data),
            service_uuids=uuids,
            tx_power=advertising.tx_power(data),
            rssi=adv.rssi,
            platform_data=(adv,),
        )
        device = self.create_or_update_device(address, address, name, adv.address, advertisement)
        if self.is_allowed_uuid(uuids):
            self.call_detection_callbacks(device, advertisement)
