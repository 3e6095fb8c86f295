"""A Zentor on one simulated sensor, over either BLE path:

- "platform": bleak's real front end on the fake backend over a SimSensorCore;
- "host": bleak's real front end on the host-mode adapter, over bumble's TCP
  transport to a SimHub (one virtual dongle per client).

The rig runs the shared loop ("zentor_event") and a command loop on daemon
threads, as the worker does, and tells the sensor's core which command fault
to fire next."""

from __future__ import annotations

import asyncio
import queue
from typing import Any, Callable

from sensor import zentor
from sim import PRESETS, SimHub, SimSensorCore
from sim.core import CommandRule
from sim.fake_bleak import FakeBleakBackend
from waiting import bound
from sim.protocol import GATT
from waiting import LoopThread, wait_until

PATHS = ("platform", "host")
WAIT = bound(10.0)


class HostSensor:
    """One SimHub with one sensor and the BLEDevice a host-mode scan found for it."""

    def __init__(self, config, shared: LoopThread) -> None:
        from sensor.ziziv_bumble import BumbleTransportCfg, TransportScheme
        self.hub = SimHub([config]).start_in_thread()
        self.core = self.hub.cores[0]
        self.cfg = BumbleTransportCfg(TransportScheme.TCP_CLIENT, f"{self.hub.host}:{self.hub.port}")
        self.device = shared.run(self._scan(config.adv_name))

    async def _scan(self, name: str):
        from bleak import BleakScanner
        from sensor.ziziv_bumble.scanner import ZizivScannerBumble
        found = asyncio.get_running_loop().create_future()

        def on_advertisement(device, advertisement) -> None:
            if advertisement.local_name == name and not found.done():
                found.set_result(device)

        scanner = BleakScanner(on_advertisement, backend=ZizivScannerBumble, cfg=self.cfg, host_mode=True)
        await scanner.start()
        try:
            return await asyncio.wait_for(found, 3.0)
        finally:
            await scanner.stop()

    def client_kwargs(self) -> dict:
        from sensor.ziziv_bumble.client import ZizivClientBumble
        return {"backend": ZizivClientBumble, "cfg": self.cfg, "host_mode": True}

    def close(self) -> None:
        from sensor.ziziv_bumble import transports
        for transport in list(transports.values()):
            asyncio.run(transport.close())
        transports.clear()
        self.hub.close()


class Rig:
    """Makes Zentors on one simulated sensor and drives its faults."""

    def __init__(self, path: str, preset: str, **settings: Any) -> None:
        self.path = path
        self.config = PRESETS[preset].with_settings(**settings)
        self.gatt = GATT[self.config.chip]
        self.shared = LoopThread("zentor_event")
        self.commands = LoopThread("cmd_event")
        self.host: HostSensor | None = None
        if path == "host":
            self.host = HostSensor(self.config, self.shared)
            self.core = self.host.core
        else:
            self.core = SimSensorCore(self.config)
        self.made: list[zentor.Zentor] = []

    def on_sensor(self, fn: Callable[[], Any]) -> Any:
        """Runs fn where the sensor's core runs (the hub's loop on the host path)."""
        return self.host.hub.call(fn) if self.host else self.shared.call(fn)

    def link_ended_on_both_sides(self) -> None:
        """Until the central sees the sensor advertise again: what the end of its link was to deliver to the
        central (ahead of that advertisement, on the host path over the same transport) has been delivered."""
        if self.host:
            self.shared.run(self.host._scan(self.config.adv_name))
        else:
            wait_until(lambda: self.on_sensor(lambda: self.core.advertising))
            self.shared.call(lambda: None)  # a turn of the shared loop, on which the fake link delivers

    def tap_data(self) -> list[bytes]:
        """Everything the sensor notifies on its data characteristic from now on, as it leaves."""
        sent: list[bytes] = []

        def tap() -> None:
            radio = self.core.port.radio
            send = radio.send

            def sending(characteristic: str, data: bytes) -> None:
                if characteristic == "data":
                    sent.append(bytes(data))
                send(characteristic, data)
            radio.send = sending

        self.on_sensor(tap)
        return sent

    def fault(self, action: str, op: str | None = None, **spec: Any) -> None:
        rule = CommandRule({"action": action, "op": op or "*", "count": 1, **spec})
        self.on_sensor(lambda: setattr(self.core, "rules", [rule]))

    def clear_faults(self) -> None:
        self.on_sensor(lambda: setattr(self.core, "rules", []))

    def zentor(self, **knobs: Any) -> zentor.Zentor:
        """A new Zentor; `knobs` go to the fake backend (platform path only)."""
        if self.host:
            device, kwargs = self.host.device, self.host.client_kwargs()
        else:
            device, kwargs = "sim", {"backend": FakeBleakBackend, "sim": self.core, **knobs}
        made = zentor.Zentor(device, self.gatt["cmd"], self.gatt["data"], self.config.chip == "RFSTAR",
                             self.commands.loop, self.shared.loop, self.config.chip, kwargs)
        self.made.append(made)
        return made

    def connected(self, raw: Any = None, on_disconnect: Callable | None = None, **knobs: Any) -> zentor.Zentor:
        device = self.zentor(**knobs)
        raw = raw if raw is not None else queue.Queue(2000)
        self.shared.run(device.connect(on_disconnect or (lambda client: None), raw))
        return device

    def hub_futures(self) -> int:
        """The futures that the shared loop's hub still holds for completions from other threads."""
        import _sensor_glue_probe as probe
        return self.shared.call(probe.hub_futures_held)

    def run(self, coroutine, timeout: float = WAIT) -> Any:
        """On the command loop, as the worker's device commands run."""
        return self.commands.run(coroutine, timeout)

    def close(self) -> None:
        for device in self.made:
            try:
                self.shared.run(device.disconnect(), 5.0)
            except Exception:
                pass  # a test may have ended the link its own way
        self.made.clear()
        self.commands.close()
        self.shared.close()
        if self.host:
            self.host.close()
