"""The whole path on the host stack, simulated sensors to the application, for four clients side by side
in one run, each on a fresh hub of the same paced sensors (one hub subprocess, a dongle per sensor):

- the SDK: an application process (the controller, a profile per sensor, a record callback) and the worker
  it spawns, which reaches the hub's dongles through the test-only hook;
- bumble's own central (bench_data_path.BumbleCentral): a plain bumble device on each of the hub's dongles
  through the same TCP transport the worker uses, subscribed, with a no-op notification handler;
- the bare shape of the SDK's two processes (BumbleQueueHop): bumble's central passing each notification
  through a queue hop to a reader process on an asyncio loop with a callback thread;
- a plain bleak client on the host-mode adapter whose handler decodes in plain Python
  (bench_data_path.PlainBleak).
Every client writes the configuration and subscription that the SDK's init wrote. The clients run at a
lower priority than the hub (niceness CLIENT_NICE), so that the hub paces the link and not the machine.

Cases: 1, 4 and 8 EEG sensors at their pace, and 4 at four times their pace. Printed per case and client:
CPU per notification (every process of the client, and each apart: the SDK's application and worker),
latency from the sensor's send (its send log, on time.monotonic, which all processes share) to the
record callback (a record's last package) or the handler (per notification), p50/p99; what was
delivered against the send log (records for packages, notifications handled for notifications sent);
the RSS of each process. Then per case the SDK against bumble's central (CPU per notification at most
1.5x, p50 within 0.5 ms, p99 at most 1.5x), met or NOT met, the bare shape against bumble's central and
the SDK against the bare shape, and the memory each process takes per
streaming sensor (from 1 to 8).
`python3.12 -P bench/bench_whole_path.py [--window SECONDS] [--cases NAME ...]`"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import pathlib
import pickle
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "bench"))

from bench_data_path import (  # noqa: E402
    CLIENTS, DRAIN_WAIT, EVERY_BIT, PACKAGE_COUNT, SETTLE, SETUP_OPS, WAIT, BumbleCentral, ClientProcess, client_main,
    config_of, ms, package_sends, percentile, sensor, verdict, wait_for)
from bench_queue_hop import read_on_loop_with_callback_thread  # noqa: E402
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


class BumbleQueueHop(BumbleCentral):
    """The bare shape of the SDK's two processes: bumble's central whose handler passes each notification on as a
    record-batch map, pickled and written to an inter-process pipe, which a reader process takes on an asyncio
    loop and hands to a callback thread of its own (bench_queue_hop). No decoding, loss check, recording,
    routing or batching: what the process hop itself costs."""

    def __init__(self, sensors: list[dict]) -> None:
        super().__init__(sensors)
        context = multiprocessing.get_context("spawn")
        receiving, self.sending = context.Pipe(duplex=False)
        self.results = context.Queue()
        self.reader = context.Process(target=read_on_loop_with_callback_thread, args=(receiving, self.results),
                                      daemon=True)
        self.reader.start()
        receiving.close()
        if self.results.get(timeout=WAIT)[0] != "ready":  # it reads before the first notification
            raise RuntimeError("the reader did not start")

    def link_class(self, base: type) -> type:
        owner, sending = self, self.sending

        class ForwardingLink(base):
            received = 0
            arrivals = None
            number: int | None = None

            def _on_data(self, value: bytes) -> None:
                if self.number is None:
                    self.number = owner.links.index(self)
                sending.send_bytes(pickle.dumps({"type": "drovik_batch", "records": [
                    {"type": "drovik", "device_mac": "", "data": value, "stream": 1, "sensor": self.number}]}))
                self.received += 1

            def _on_cmd(self, value: bytes) -> None:
                pass
        return ForwardingLink

    def report(self, sent: list[int]) -> dict:
        wait_for(lambda: all(link.received >= n for link, n in zip(self.links, sent)), DRAIN_WAIT)
        self.sending.send_bytes(b"")  # the reader's end
        _, _, arrivals = self.results.get(timeout=DRAIN_WAIT)
        by_sensor: list[list[float]] = [[] for _ in self.sensors]
        for number, arrived, _ in arrivals:
            by_sensor[number].append(arrived)
        return {"received": [len(times) for times in by_sensor], "arrivals": by_sensor}

    def close(self) -> None:
        super().close()
        self.sending.close()
        self.reader.join(WAIT)
        if self.reader.is_alive():
            self.reader.kill()
            self.reader.join(WAIT)


def children_of(pid: int) -> list[int]:
    """The children of `pid`: the SDK's worker (and multiprocessing's resource tracker)."""
    return [int(child) for task in pathlib.Path(f"/proc/{pid}/task").iterdir()
            for child in (task / "children").read_text().split()]


def rss_bytes(pid: int) -> int:
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    return 0


def role_of(pid: int, client: int) -> str:
    """What a process of a client is: the client itself, the SDK's worker, or a helper of multiprocessing."""
    if pid == client:
        return "application"
    command = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()
    return "worker" if b"spawn_main" in command else "resource tracker"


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
        self.cpu = sum(last["cpu"].values()) - sum(first["cpu"].get(pid, 0.0) for pid in last["cpu"])
        self.cpu_by_role: dict[str, float] = {}
        for pid, seconds in last["cpu"].items():
            role = last["role"][pid]
            self.cpu_by_role[role] = self.cpu_by_role.get(role, 0.0) + seconds - first["cpu"].get(pid, 0.0)
        self.hub_cpu = last["hub_cpu"] - first["hub_cpu"]
        self.notifications = sum(last["sent"]) - sum(first["sent"])
        self.rss = last["rss"]  # by role, at the window's end
        self.rss_growth = {role: rss - first["rss"].get(role, 0) for role, rss in last["rss"].items()}

    @staticmethod
    def _mark(client: ClientProcess, hub, count: range) -> dict:
        """The client's own CPU as it reports it, its children's from /proc, by process; RSS by role."""
        mark = client.ask({"cmd": "mark"})
        mark["t"] = time.monotonic()
        mark["sent"] = [hub.link(number)["sent_data"] for number in count]
        mark["hub_cpu"] = cpu_seconds(hub.child.pid)
        pid = client.child.pid
        children = children_of(pid)
        mark["cpu"] = {pid: cpu_seconds(pid), **{child: cpu_seconds(child) for child in children}}
        mark["rss"], mark["role"] = {}, {}
        for process in [pid, *children]:
            role = mark["role"][process] = role_of(process, pid)
            mark["rss"][role] = mark["rss"].get(role, 0) + rss_bytes(process)
        return mark

    @property
    def cpu_per_notification(self) -> float:
        return self.cpu / self.notifications

    def latency(self, entries: list[dict]) -> list[float]:
        """SDK: from the send of each record's last package to its callback; the others: from each
        notification's send to the handler; over every sensor."""
        if self.kind != "controller":
            return [arrived - left for log, arrivals in zip(self.send_logs, self.report["arrivals"])
                    for (_, left), arrived in zip(log["notifications"], arrivals)]
        latency = []
        for number, entry in enumerate(entries):
            sent, _ = package_sends(self.truths[number], config_of(entry), self.send_logs[number])
            for now, data_type, index in self.report["latency"][number]:
                left = sent(data_type, index)
                if left is not None:
                    latency.append(now - left)
        return latency

    def delivery(self) -> str:
        """What reached the client against the send logs: the SDK's records for the packages sent (one
        record a package at its record cut), the others' notifications for those sent."""
        if self.kind == "controller":
            got, what = sum(self.report["records"]), "records"
            sent = sum(len(log["packages"]) for log in self.send_logs)
            unit = "packages"
        else:
            got, what = sum(self.report["received"]), "notifications handled"
            sent = sum(len(log["notifications"]) for log in self.send_logs)
            unit = "notifications"
        dropped = sum(log["dropped"] for log in self.send_logs)
        verdict = "all" if got == sent else f"{sent - got:+,} short" if got < sent else f"{got - sent:,} more"
        return f"{got:,} {what} for {sent:,} {unit} sent ({verdict}" + (
            f"; the send log dropped {dropped})" if dropped else ")")


NAMES = {"controller": "SDK (application + worker)", "bumble": "bumble central, no-op handler",
         "hop": "bumble central + a queue hop", "bleak": "plain bleak + Python decoder"}
CASES = {"1": (1, 1.0), "4": (4, 1.0), "8": (8, 1.0), "4x4": (4, 4.0)}  # EEG sensors, pace
CLIENT_NICE = 5  # the clients' niceness: the hub, at the bench's, comes first
CPU_TARGET, P50_TARGET, P99_TARGET = 1.5, 0.5e-3, 1.5


def case_entries(sensors: int, speed: float) -> list[dict]:
    return [sensor("eeg8_universal_tav", 10 + number, **({"speed": speed} if speed != 1.0 else {}))
            for number in range(sensors)]


def run_case(name: str, window: float, copied: dict[str, dict]) -> tuple[dict[str, Turn], bool]:
    """The three clients' turns on the case's sensors, printed; whether the SDK met its targets."""
    sensors, speed = CASES[name]
    entries = case_entries(sensors, speed)
    turns: dict[str, Turn] = {}
    for kind in NAMES:  # the SDK's first: the others copy what its init set up
        turns[kind] = Turn(kind, entries, window, copied)
        copied.update(turns[kind].copied)
    print(f"{name}: {sensors} EEG sensor{"s" if sensors > 1 else ""} at {speed:g} times their pace, {window:g} s; "
          f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    latencies = {kind: turn.latency(entries) for kind, turn in turns.items()}
    for kind, turn in turns.items():
        rss = ", ".join(f"{role} {size / 2**20:.1f} MB ({turn.rss_growth[role] / 2**10 / sensors:+,.0f} KB a sensor "
                        f"in the window)" for role, size in turn.rss.items())
        print(f"  {NAMES[kind]:<30} {turn.notifications / turn.seconds:6,.0f} notifications/s, "
              f"{turn.cpu_per_notification * 1e6:6.1f} us CPU a notification ({turn.cpu / turn.seconds:.1%} of a "
              f"core; hub {turn.hub_cpu / turn.seconds:.0%}); send to {'handler' if kind in ('bumble', 'bleak') else 'callback'} "
              f"{ms(latencies[kind])}")
        by_role = ", ".join(f"{role} {seconds / turn.notifications * 1e6:.1f}"
                            for role, seconds in turn.cpu_by_role.items())
        print(f"  {'':<30} {turn.delivery()}; RSS {rss}")
        print(f"  {'':<30} us CPU a notification by process: {by_role}")
    sdk, base = turns["controller"], turns["bumble"]
    cpu = sdk.cpu_per_notification / base.cpu_per_notification
    p50 = percentile(latencies["controller"], 0.5) - percentile(latencies["bumble"], 0.5)
    p99 = percentile(latencies["controller"], 0.99) / percentile(latencies["bumble"], 0.99)
    bleak = sdk.cpu_per_notification / turns["bleak"].cpu_per_notification
    met = cpu <= CPU_TARGET and p50 <= P50_TARGET and p99 <= P99_TARGET
    print(f"  SDK / bumble: CPU a notification {cpu:.2f}x (<= {CPU_TARGET}x: {verdict(cpu <= CPU_TARGET)}), "
          f"p50 {p50 * 1e3:+.2f} ms (within {P50_TARGET * 1e3:g} ms: {verdict(p50 <= P50_TARGET)}), "
          f"p99 {p99:.2f}x (<= {P99_TARGET}x: {verdict(p99 <= P99_TARGET)}); SDK / plain bleak CPU {bleak:.2f}x")
    hop = turns["hop"]
    print(f"  bumble + a queue hop / bumble: CPU a notification {hop.cpu_per_notification / base.cpu_per_notification:.2f}x, "
          f"p50 {(percentile(latencies['hop'], 0.5) - percentile(latencies['bumble'], 0.5)) * 1e3:+.2f} ms, "
          f"p99 {percentile(latencies['hop'], 0.99) / percentile(latencies['bumble'], 0.99):.2f}x; "
          f"SDK / it: CPU {sdk.cpu_per_notification / hop.cpu_per_notification:.2f}x")
    print(f"  {name}: {verdict(met)}")
    return turns, met


def memory_per_sensor(results: dict[str, dict[str, Turn]]) -> None:
    """Each process's RSS from 1 to 8 sensors at their pace, per sensor added."""
    if not {"1", "8"} <= results.keys():
        return
    added = CASES["8"][0] - CASES["1"][0]
    print("memory per streaming sensor, RSS from 1 to 8 sensors over the 7 added:")
    for kind in NAMES:
        one, eight = results["1"][kind].rss, results["8"][kind].rss
        print(f"  {NAMES[kind]:<30} " + ", ".join(
            f"{role} {(eight[role] - one.get(role, 0)) / added / 2**10:,.0f} KB" for role in eight))


def main() -> None:
    parser = argparse.ArgumentParser(prog="bench_whole_path.py")
    parser.add_argument("--window", type=float, default=WINDOW, help=f"seconds measured ({WINDOW:g})")
    parser.add_argument("--cases", nargs="*", choices=list(CASES), default=list(CASES),
                        help="EEG sensors, 4x4: four at four times their pace (all by default)")
    parser.add_argument("--client", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.client:
        os.nice(CLIENT_NICE)  # the worker it spawns inherits it
        client_main(*args.client, {**CLIENTS, "controller": Controller, "hop": BumbleQueueHop})
        return
    print(f"load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())} ({os.cpu_count()} cores); "
          f"clients at niceness {os.getpriority(os.PRIO_PROCESS, 0) + CLIENT_NICE}, the hub at "
          f"{os.getpriority(os.PRIO_PROCESS, 0)}")
    copied: dict[str, dict] = {}
    results, met = {}, []
    for name in args.cases:
        results[name], case_met = run_case(name, args.window, copied)
        met.append(case_met)
    memory_per_sensor(results)
    print(f"all cases: {verdict(all(met))}")
    print(f"load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
