"""The device-found callback's latency after the worker's scan answer (target: within 50 ms): periodic scanning
through the controller against a worker that answers every "start_scan" at once, stamping each answer's one
record with the moment it was put (in its name); the same answers handed to a bare proxy callback in the same
run as the baseline (the proxy's intake alone). p50, p99 and the worst of each."""

from __future__ import annotations

import os
import pathlib
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from proxy_rig import ScriptedTarnik  # noqa: E402

from sensor import tarnik  # noqa: E402
from sensor.dorvalt import Dorvalt  # noqa: E402

ANSWERS = 300
SERVICE = "0000ffd0-0000-1000-8000-00805f9b34fb"


class StampingTarnik(ScriptedTarnik):
    """Answers each "start_scan" at once with one new sensor whose name is the moment the answer was put."""

    def run(self):
        self.result_queue.put({"type": "backend_info", "backend": "ziziv", "transport": ""})
        count = 0
        while True:
            cmd = self.cmd_queue.get()
            if cmd.get("type") == "terminate":
                break
            if cmd.get("type") == "start_scan":
                count += 1
                mac = "0A:00:00:00:%02X:%02X" % divmod(count, 256)
                record = {"address": mac, "name": repr(time.monotonic()), "rssi": -50, "mac": mac,
                          "service_uuids": [SERVICE], "service_data": {SERVICE: "0a0000000000"}}
                self.result_queue.put({"type": "devices", "devices": [record]})
        self._flush()


def percentiles(values: list[float]) -> tuple[float, float, float]:
    ordered = sorted(values)
    return (ordered[len(ordered) // 2] * 1e3, ordered[int(len(ordered) * 0.99)] * 1e3, ordered[-1] * 1e3)


def collect(bind, stop) -> list[float]:
    latencies: list[float] = []
    done = threading.Event()

    def found(devices):
        first = devices[0]
        latencies.append(time.monotonic() - float(first.Name if hasattr(first, "Name") else first["name"]))
        if len(latencies) >= ANSWERS:
            done.set()

    bind(found)
    assert done.wait(120), f"{len(latencies)} answers"
    stop()
    return latencies[:ANSWERS]


def main() -> None:
    os.environ["HOME"] = tempfile.mkdtemp()
    tarnik.Tarnik = StampingTarnik

    proxy = Dorvalt()

    def bare(found):
        def on_scan_result(msg):
            found(msg["devices"])
            proxy.start_scan(10)
        proxy.on_scan_result = on_scan_result
        proxy.start()
        proxy.start_scan(10)

    baseline = collect(bare, proxy.stop)

    from sensor.pravenor import PravenorInstance as sdk

    def through_controller(found):
        sdk.onDeviceFoundCallback = found
        sdk.startScan(10)

    controller = collect(through_controller, sdk.terminate)
    print("device-found callback after the worker's answer, %d answers: p50 %.2f ms, p99 %.2f ms, worst %.2f ms "
          "(target within 50 ms)" % (ANSWERS, *percentiles(controller)))
    print("bare proxy callback (baseline):                   p50 %.2f ms, p99 %.2f ms, worst %.2f ms"
          % percentiles(baseline))


if __name__ == "__main__":
    main()
