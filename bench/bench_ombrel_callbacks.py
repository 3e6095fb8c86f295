"""How late the profiles' data callbacks run, from the moment the proxy's routing hands a record to its profile
to the moment the callback starts, and how many records the bound drops:

- 8 simulated sensors (every preset and a second EEG sensor) streaming at their preset rates through the real
  worker, the proxy and one profile each, for WINDOW seconds (target: p99 under 20 ms);
- a scripted worker sending 2,000 records/s for each of 8 profiles for WINDOW seconds; beside it, in the same
  run, the same records handed to one plain one-thread pool per sensor (an unbounded queue), as a baseline.
Printed: records delivered, p50/p99/max delay in ms, records dropped by the bound."""

from __future__ import annotations

import concurrent.futures
import os
import pathlib
import statistics
import sys
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))

from profile_rig import Router  # noqa: E402
from proxy_rig import ScriptedTarnik  # noqa: E402
from worker_hook import SensorRig  # noqa: E402

from sensor import tarnik  # noqa: E402
from sensor.dorvalt import Dorvalt  # noqa: E402
from sensor.ombrel import BLEDevice, Ombrel  # noqa: E402
from sim import PRESETS  # noqa: E402

WINDOW = 10.0
RATE = 2000  # records per second and profile, scripted
SLICE = 0.05  # the scripted records go out in slices of this many seconds
SENSORS = [{"preset": name} for name in PRESETS] + [
    {"preset": "eeg8_universal_tav", "mac": "0A:1B:2C:3D:4F:08", "adv_name": "SimEEG8b"}]
SCRIPTED_MACS = [f"0A:1B:2C:3D:4F:{n:02X}" for n in range(8)]


class Delays:
    """Stamps each record as the routing hands it over; the callback notes how long it waited."""

    def __init__(self) -> None:
        self.handed: dict[int, float] = {}
        self.delays: list[float] = []
        self.routed = 0
        self.lock = threading.Lock()

    def stamp(self, record) -> None:
        self.routed += 1
        self.handed[id(record)] = time.perf_counter()

    def callback(self, profile, record) -> None:
        now = time.perf_counter()
        with self.lock:
            handed = self.handed.pop(id(record), None)
            if handed is not None:
                self.delays.append(now - handed)

    def report(self, label: str, dropped: int) -> None:
        delays = sorted(self.delays)
        if not delays:
            print(f"{label}: no records")
            return
        p99 = delays[int(len(delays) * 0.99) - 1] * 1000
        print(f"{label}: {self.routed} records routed, {len(delays)} delivered, delay p50 {statistics.median(delays) * 1000:.2f} ms, "
              f"p99 {p99:.2f} ms, max {delays[-1] * 1000:.2f} ms, dropped {dropped}")


class StampingRouter(Router):
    def __init__(self, proxy, delays: Delays) -> None:
        super().__init__(proxy)
        self.delays = delays

    def route(self, mac, msg) -> None:
        if msg.get("type") == "drovik":
            self.delays.stamp(msg.get("data"))
        super().route(mac, msg)
        self.records.clear()  # the bench keeps no records


def simulated_sensors() -> None:
    rig = SensorRig("platform", SENSORS, fast=False)
    saved = {name: os.environ.get(name) for name in rig.env}
    os.environ.update(rig.env)  # for the worker that the proxy spawns
    proxy = Dorvalt()
    delays = Delays()
    router = StampingRouter(proxy, delays)
    proxy.start()
    router.wait_for_worker()
    try:
        records = router.scan()
        profiles = [router.add(Ombrel(serialized=records[mac], dorvalt=proxy)) for mac in records]
        for profile in profiles:
            profile.onDataCallback = delays.callback
            assert profile.connect() and profile.init(16, 0), profile.BLEDevice.Address
        for profile in profiles:
            assert profile.startDataNotification()
        threading.Event().wait(WINDOW)
        for profile in profiles:
            profile.stopDataNotification()
        delays.report(f"{len(profiles)} simulated sensors at their preset rates",
                      sum(p._dropped_data_callbacks for p in profiles))
        for profile in profiles:
            profile.disconnect()
    finally:
        proxy.stop()
        rig.close()
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def scripted(baseline: bool) -> None:
    tarnik.Tarnik = ScriptedTarnik
    proxy = Dorvalt()
    delays = Delays()
    router = StampingRouter(proxy, delays)
    pools: dict[str, concurrent.futures.ThreadPoolExecutor] = {}
    profiles = []
    for mac in SCRIPTED_MACS:
        profile = router.add(Ombrel(device=BLEDevice("S", mac, 0), dorvalt=proxy))
        profile.onDataCallback = delays.callback
        profile._is_data_transfering = True
        profiles.append(profile)
        pools[mac] = concurrent.futures.ThreadPoolExecutor(1)
    if baseline:
        def to_pool(mac, msg):
            if msg.get("type") == "drovik":
                delays.stamp(msg["data"])
                pools[mac].submit(delays.callback, None, msg["data"])
        proxy.on_device_message = to_pool
    proxy.start()
    router.wait_for_worker()
    try:
        per_slice = int(RATE * SLICE)
        start = time.perf_counter()
        slices = int(WINDOW / SLICE)
        for n in range(slices):
            for mac in SCRIPTED_MACS:
                proxy.send_command({"type": "script", "records": {"count": per_slice, "device_mac": mac}})
            pause = start + (n + 1) * SLICE - time.perf_counter()
            if pause > 0:
                threading.Event().wait(pause)
        sent_for = time.perf_counter() - start
        # What the worker sent is all routed once the count stands still for a second.
        routed, deadline = -1, time.monotonic() + 60
        while routed != delays.routed and time.monotonic() < deadline:
            routed = delays.routed
            threading.Event().wait(1.0)
        print(f"  {delays.routed / sent_for:.0f} records/s routed in all "
              f"(the worker's pace: a full command queue drops a slice)")
        label = "plain one-thread pools (baseline)" if baseline else "profiles"
        delays.report(f"scripted worker, {RATE} records/s x {len(SCRIPTED_MACS)}, {label}",
                      0 if baseline else sum(p._dropped_data_callbacks for p in profiles))
    finally:
        proxy.stop()
        for pool in pools.values():
            pool.shutdown()
        for profile in profiles:
            profile._destroy()


def main() -> None:
    simulated_sensors()
    scripted(baseline=False)
    scripted(baseline=True)


if __name__ == "__main__":
    main()
