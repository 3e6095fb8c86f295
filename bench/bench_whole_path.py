"""The whole path on the host stack, simulated sensor to the application's record callback through the
controller, the profiles, the proxy and the worker process, beside a plain client on the same streams, in
one run. Eight sensors (every preset and a second EEG sensor) stream at their preset rates from one hub
subprocess, paced like a radio link, a dongle each; the clients take turns on fresh hubs:

- the SDK: an application process (the controller, a profile per sensor, a record callback) and the worker
  it spawns, which reaches the hub's dongles through the test-only hook; the CPU of both processes;
- a plain bleak client on the host-mode adapter whose handler decodes in plain Python
  (bench_data_path.PlainBleak), set up and subscribed as the SDK's init left each sensor.

Printed: records/s and samples/s; latency from the sensor's send (its send log, on time.monotonic, which
all processes share) to the SDK's record callback (a record's last package) and to the plain handler (per
notification); the CPU of each process and the ratio of the SDK's two to the plain client's.
`python3.12 -P bench/bench_whole_path.py [--window SECONDS]`"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "bench"))

from bench_data_path import (  # noqa: E402
    CLIENTS, DRAIN_WAIT, EVERY_BIT, PACKAGE_COUNT, SETTLE, SETUP_OPS, WAIT, ClientProcess, client_main, config_of,
    every_preset, ms, package_sends, percentile, sensor, wait_for)
from bench_sim_hub import cpu_seconds  # noqa: E402
from worker_hook import SensorRig  # noqa: E402

WINDOW = 10.0
SCAN_MS = 3000
SCANS = 3  # a sensor missed by one scan is found by the next


class Controller:
    """The application's side of the SDK: a profile per sensor, each with a record callback that notes when a
    record arrived and which sample it ends with."""

    def __init__(self, sensors: list[dict]) -> None:
        from sensor.pravenor import PravenorInstance
        self.sdk = PravenorInstance
        self.sensors = sensors
        self.folder = tempfile.TemporaryDirectory()
        self.profiles: list = []
        self.records = [0] * len(sensors)
        self.latency: list[list] = [[] for _ in sensors]

    def connect(self) -> None:
        self.sdk.setLogPath(str(pathlib.Path(self.folder.name) / "sdk.log"))  # the recordings too
        names = {config_of(entry["config"]).adv_name for entry in self.sensors}
        found: dict = {}
        for _ in range(SCANS):
            found.update({device.Name: device for device in self.sdk.scan(SCAN_MS)})
            if names <= found.keys():
                break
        for number, entry in enumerate(self.sensors):
            name = config_of(entry["config"]).adv_name
            if name not in found:
                raise RuntimeError(f"{name} not found")
            profile = self.sdk.requireSensor(found[name])
            if not (profile.connect() and profile.init(PACKAGE_COUNT, 0)):
                raise RuntimeError(f"connect or init of {name} failed")
            profile.onDataCallback = self._on_record(number)
            self.profiles.append(profile)

    def _on_record(self, number: int):
        latency, records = self.latency[number], self.records

        def on_record(_profile, record) -> None:
            last = record.channelSamples[0][-1]
            latency.append((time.monotonic(), int(record.dataType), last.sampleIndex))
            records[number] += 1
        return on_record

    def switch(self, on: bool) -> None:
        for profile in self.profiles:
            if not (profile.startDataNotification() if on else profile.stopDataNotification()):
                raise RuntimeError(f"{profile.BLEDevice.Name}: the stream did not {'start' if on else 'stop'}")

    def counters(self) -> dict:
        return {"records": list(self.records)}

    def report(self, sent: list[int]) -> dict:
        def drained() -> bool:
            before = list(self.records)
            time.sleep(0.5)
            return self.records == before
        wait_for(drained, DRAIN_WAIT)
        return {**self.counters(), "latency": self.latency}

    def close(self) -> None:
        self.sdk.terminate()
        self.folder.cleanup()


def children_cpu(pid: int) -> float:
    """The CPU seconds of the children of `pid`: the SDK's worker (and multiprocessing's resource tracker)."""
    total = 0.0
    for task in pathlib.Path(f"/proc/{pid}/task").iterdir():
        for child in (task / "children").read_text().split():
            total += cpu_seconds(int(child))
    return total


class Turn:
    """One client's turn on a fresh hub of `entries`: connect, start, a window between two marks, stop,
    drain, the report, the truth and the send logs."""

    def __init__(self, kind: str, entries: list[dict], window: float, copied: dict[str, dict]) -> None:
        self.kind = kind
        with tempfile.TemporaryDirectory() as folder, \
                SensorRig("host", entries, dongles=len(entries) + 1, fast=False) as rig:
            hub = rig.hub
            count = range(len(entries))
            sensors = [{"transport": hub.transports[number], "config": entry, "latency": True,
                        **copied.get(entry["adv_name"], {"subscription": EVERY_BIT, "setup": []})}
                       for number, entry in zip(count, entries)]
            env = {**os.environ, **rig.env} if kind == "controller" else None
            client = ClientProcess(kind, sensors, folder, script=__file__, env=env)
            try:
                for number in count:  # streams at the connection interval the sensor asked for
                    wait_for(lambda: hub.events(number, "parameters_answered"), 5.0)
                    hub.start_send_log(number)
                client.ask({"cmd": "start"})
                time.sleep(SETTLE)
                first = self._mark(client, hub, count)
                self.copied = {entry["adv_name"]: {
                    "subscription": hub.events(number, "subscription")[-1]["flags"],
                    "setup": [e["request"] for e in hub.events(number, "command") if e["op"] in SETUP_OPS]}
                    for number, entry in zip(count, entries)} if kind == "controller" else {}
                time.sleep(window)
                last = self._mark(client, hub, count)
                client.ask({"cmd": "stop"})
                wait_for(lambda: all(hub.link(number)["idle"] for number in count), DRAIN_WAIT)
                sent = [hub.link(number)["sent_data"] for number in count]
                self.report = client.ask({"cmd": "report", "sent": sent}, DRAIN_WAIT + WAIT)
                self.truths = [hub.truth(number) for number in count]
                self.send_logs = [hub.send_log(number) for number in count]
            finally:
                client.close()
        self.seconds = last["t"] - first["t"]
        self.cpu = last["cpu"] - first["cpu"]
        self.children_cpu = last["children_cpu"] - first["children_cpu"]
        self.hub_cpu = last["hub_cpu"] - first["hub_cpu"]
        self.notifications = sum(last["sent"]) - sum(first["sent"])
        delivered = "records" if kind == "controller" else "received"
        self.delivered = sum(last[delivered]) - sum(first[delivered])

    @staticmethod
    def _mark(client: ClientProcess, hub, count: range) -> dict:
        mark = client.ask({"cmd": "mark"})
        mark["t"] = time.monotonic()
        mark["sent"] = [hub.link(number)["sent_data"] for number in count]
        mark["hub_cpu"] = cpu_seconds(hub.child.pid)
        mark["children_cpu"] = children_cpu(client.child.pid)
        return mark


def sdk_latency(turn: Turn, entries: list[dict]) -> list[float]:
    """From the send of each record's last package to its callback, over every sensor."""
    latency = []
    for number, entry in enumerate(entries):
        sent, _ = package_sends(turn.truths[number], config_of(entry), turn.send_logs[number])
        for now, data_type, index in turn.report["latency"][number]:
            left = sent(data_type, index)
            if left is not None:
                latency.append(now - left)
    return latency


def plain_latency(turn: Turn) -> list[float]:
    """From each notification's send to the plain handler, over every sensor."""
    return [arrived - left for log, arrivals in zip(turn.send_logs, turn.report["arrivals"])
            for (_, left), arrived in zip(log["notifications"], arrivals)]


def main() -> None:
    parser = argparse.ArgumentParser(prog="bench_whole_path.py")
    parser.add_argument("--window", type=float, default=WINDOW, help=f"seconds measured ({WINDOW:g})")
    parser.add_argument("--client", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        client_main(*args.client, {**CLIENTS, "controller": Controller})
        return
    entries = every_preset()
    entries.append(sensor("eeg8_universal_tav", 10 + len(entries)))
    print(f"load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())} ({os.cpu_count()} cores)")
    copied: dict[str, dict] = {}
    sdk = Turn("controller", entries, args.window, copied)
    copied.update(sdk.copied)
    plain = Turn("bleak", entries, args.window, copied)
    print(f"eight sensors (every preset and a second EEG sensor) at their preset rates, paced, one hub, a dongle "
          f"each; {args.window:g} s")
    for turn, name in ((sdk, "SDK"), (plain, "plain bleak + Python decoder")):
        print(f"  {name}: {turn.notifications / turn.seconds:,.0f} notifications/s sent; hub CPU "
              f"{turn.hub_cpu / turn.seconds:.0%} of a core")
    sdk_cpu = sdk.cpu + sdk.children_cpu
    latency, handler = sdk_latency(sdk, entries), plain_latency(plain)
    print(f"  SDK: {sdk.delivered / sdk.seconds:,.0f} records/s to the callback; send to callback {ms(latency)}")
    print(f"  plain bleak client: {plain.delivered / plain.seconds:,.0f} notifications/s handled; send to handler "
          f"{ms(handler)}")
    print(f"  SDK p99 / plain p99: {percentile(latency, 0.99) / percentile(handler, 0.99):.2f}x")
    print(f"  CPU: SDK application process {sdk.cpu / sdk.seconds:.1%} of a core, SDK worker process "
          f"{sdk.children_cpu / sdk.seconds:.1%}, both {sdk_cpu / sdk.seconds:.1%}; plain bleak client "
          f"{plain.cpu / plain.seconds:.1%}")
    print(f"  CPU ratio, SDK (both processes) / plain bleak client: {sdk_cpu / plain.cpu:.2f}x")
    print(f"load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
