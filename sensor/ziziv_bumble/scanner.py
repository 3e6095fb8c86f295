"""bleak's scanner backend on the host stack."""

from __future__ import annotations

from typing import Any, Literal

from bleak.backends.scanner import AdvertisementData, AdvertisementDataCallback, BaseBleakScanner
from bumble.device import Advertisement, Device

from . import advertising
from .transport import BumbleTransportCfg, OpenTransport, TransportUser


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
        self._dev: Device | None = None
        self._names: dict[str, str] = {}  # kept per address across scan responses

    async def start(self) -> None:
        self.seen_devices = {}
        self._names = {}
        transport = await self._acquire_transport()
        device = Device.with_hci("sensor-sdk-scanner", transport.address, transport.source, transport.sink)
        device.on("advertisement", self._on_advertisement)
        self._dev = device
        await device.power_on()
        await device.start_scanning(active=self._active, filter_duplicates=False)

    async def stop(self) -> None:
        device = self._dev
        if device is not None:
            await device.stop_scanning()
            await device.power_off()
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
