"""Eight simulated sensors of mixed presets, each streaming at its preset's rate over a link paced like a
radio, through a spawned worker to the harness's data queue, on each BLE stack:
- loss: samples that the decoders marked lost (target: none), and the samples the harness received against
  those of the generators' truth (the difference: what waits in records not yet filled when the stream stops);
- latency from a sensor's send to the harness, per record from the sensors' send logs: from when the
  notification that completed the package of the record's last sample left the sensor to when the record
  came off the data queue; p50, p99 and max by type (target: p99 under 20 ms), beside the round trip of a
  command the dispatcher answers at once (the queues' own floor); records whose package left before the
  window opened are not timed (they waited while the harness started the streams and read nothing); and,
  for comparison, the same from when the sensor's clock made that sample (its stream's start plus the
  sample's time), which adds the wait for the rest of the package and for the link's next connection event;
- the worker's CPU per sensor, beside the same worker with the same sensors connected but not streaming;
- records/s and samples/s.
Run with SECONDS in the environment to shorten the 60 s."""

from __future__ import annotations

import os
import pathlib
import queue
import statistics
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from worker_harness import ProbeTarnik, WorkerHarness, cpu_seconds  # noqa: E402
from worker_hook import STACKS, SensorRig, connect_command, scanned  # noqa: E402

from bench_data_path import config_of, package_sends  # noqa: E402

from sensor.drovik import DataType  # noqa: E402
from sim import PRESETS  # noqa: E402

SECONDS = float(os.environ.get("SECONDS", 60))
# Types whose sample times are not when the sensor sent them: computed once a second from other data.
DERIVED = {DataType.NTF_IMPEDANCE, DataType.NTF_SPO2}
MIXED = ["eeg8_universal_tav", "emg8_new_concat_tav", "emg8_old_plain_tav", "imu_qat6_rfstar", "ppg_rfstar",
         "ecg_brth_plain_rfstar", "motion_plain_tav", "eeg8_universal_tav"]


def sensors() -> list[dict]:
    made = []
    for index, preset in enumerate(MIXED):
        mac = PRESETS[preset].mac[:-2] + f"{0xB0 + index:02X}"
        made.append({"preset": preset, "mac": mac, "adv_name": f"SimBench{index}"})
    return made


def percentiles(values: list[float]) -> tuple[float, float]:
    cuts = statistics.quantiles(values, n=100, method="inclusive")
    return cuts[49], cuts[98]


def spread(values: list[float]) -> str:
    p50, p99 = percentiles(values)
    return f"p50 {p50:.1f} / p99 {p99:.1f} / max {max(values):.1f} ms ({len(values)})"


def floor_trips(worker: WorkerHarness, count: int = 200) -> list[float]:
    trips = []
    for index in range(count):
        start = time.perf_counter()
        worker.cmd_queue.put({"type": "get_battery", "device_mac": "FLOOR", "cmd_id": f"floor-{index}"})
        worker.answer(f"floor-{index}")
        trips.append((time.perf_counter() - start) * 1e3)
    return trips


def samples_in(record) -> int:
    return sum(len(channel) for channel in record.channelSamples)


def lost_in(record) -> int:
    return sum(1 for channel in record.channelSamples for sample in channel if sample.isLost)


def run(stack: str) -> None:
    made = sensors()
    with SensorRig(stack, made, dongles=len(made), fast=False) as rig, \
            WorkerHarness(ProbeTarnik, env=rig.env) as worker:
        macs = [sensor["mac"] for sensor in made]
        records = scanned(worker, macs)
        for mac in macs:
            assert worker.request("connect", **connect_command(records[mac]))["success"], mac
            assert worker.request("init", device_mac=mac)["success"], mac
        floor = floor_trips(worker)
        pid = worker.worker.pid
        idle_start = cpu_seconds(pid)
        time.sleep(min(SECONDS, 10.0))  # connected, not streaming: the worker's floor
        idle = (cpu_seconds(pid) - idle_start) / min(SECONDS, 10.0)

        for index in range(len(macs)):
            rig.start_send_log(index)
        starting = time.monotonic()
        for mac in macs:
            assert worker.request("start_notification", device_mac=mac)["success"], mac
        started = {}
        for index, mac in enumerate(macs):
            events = rig.events(index, "stream_start")
            started[mac] = events[-1]["t"]
        speed = {mac: PRESETS[preset].speed for mac, preset in zip(macs, MIXED)}

        counts, samples, marked = 0, {mac: 0 for mac in macs}, 0
        # (sensor, data type, last sample's index, when the harness took the record, when the sample was made)
        arrivals = []

        cpu_start, begin = cpu_seconds(pid), time.monotonic()
        end = begin + SECONDS
        while time.monotonic() < end:
            try:
                message = worker.data_queue.get(timeout=0.5)
            except queue.Empty:
                continue
            now = time.monotonic()
            record, mac = message["data"], message["device_mac"]
            counts += 1
            samples[mac] += samples_in(record)
            marked += lost_in(record)
            if record.dataType in DERIVED or not record.channelSamples or not record.channelSamples[0]:
                continue
            last = record.channelSamples[0][-1]
            arrivals.append((macs.index(mac), record.dataType, last.sampleIndex, now,
                             started[mac] + last.timeStampInMs / 1000.0 / speed[mac]))
        busy = (cpu_seconds(pid) - cpu_start) / SECONDS
        intervals = sorted({round(rig.link(index).get("interval", 0) * 1e3, 1) for index in range(len(macs))})
        for mac in macs:
            worker.request("stop_notification", device_mac=mac)
        while True:  # what was decoded before the stop
            try:
                message = worker.data_queue.get(timeout=1.0)
            except queue.Empty:
                break
            samples[message["device_mac"]] += samples_in(message["data"])
            marked += lost_in(message["data"])
        # Asked for once, after the stop: a truth line holds the sensors' loop (inside the worker on the
        # platform stack) for milliseconds, and a sensor keeps far more than a minute of these streams' truth.
        truths = [rig.truth(index) for index in range(len(macs))]
        logs = [rig.send_log(index) for index in range(len(macs))]
        worker.terminate()

    sent = {mac: sum(len(channel) for segment in truth for record in segment["records"] for channel in record[7])
            for mac, truth in zip(macs, truths)}
    sends, disagree = [], []
    for sensor, truth, log in zip(made, truths, logs):
        lookup, agrees = package_sends(truth, config_of(sensor), log)
        sends.append(lookup)
        disagree += [f"{sensor['preset']} type {t}" for t, ok in agrees.items() if not ok]
    by_type: dict[str, list[float]] = {}
    made_by_type: dict[str, list[float]] = {}
    waits: dict[str, list[float]] = {}  # sample made -> its package sent
    unmapped, before = 0, []  # the latter: when records sent before the window were taken, after it opened
    late: dict[float, list[str]] = {}  # records over the target, by the tenth of a second they came in
    for sensor, data_type, index, now, due in arrivals:
        left = sends[sensor](int(data_type), index)
        if left is None:
            unmapped += 1
            continue
        if left < begin:  # sent while the harness was starting the streams, not reading the data queue
            before.append((now - begin) * 1e3)
            continue
        by_type.setdefault(data_type.name, []).append((now - left) * 1e3)
        made_by_type.setdefault(data_type.name, []).append((now - due) * 1e3)
        waits.setdefault(data_type.name, []).append((left - due) * 1e3)
        if now - left > 0.020:
            late.setdefault(round(now - begin, 1), []).append(f"{sensor}:{data_type.name[4:]}")
    delays = [delay for values in by_type.values() for delay in values]
    made_delays = [delay for values in made_by_type.values() for delay in values]

    short = sum(max(0, sent[mac] - samples[mac]) for mac in macs)
    f50, f99 = percentiles(floor)
    print(f"{stack:8}: {len(macs)} sensors for {SECONDS:.0f} s: {counts / SECONDS:.0f} records/s, "
          f"{sum(samples.values()) / SECONDS:.0f} samples/s; samples marked lost {marked} (target 0); "
          f"{sum(sent.values())} sent, {short} of them still in records the decoders had not filled at the stop")
    print(f"{'':8}  connection intervals {'/'.join(map(str, intervals))} ms")
    agreement = "agrees" if not disagree else "DISAGREES for " + ", ".join(disagree)
    print(f"{'':8}  send log against the truth: {agreement}; "
          f"entries dropped {sum(log['dropped'] for log in logs)}; records without a logged package {unmapped}, "
          f"before their package's send {sum(1 for delay in delays if delay < 0)}; not timed: sent before the "
          f"window opened, while the harness started the streams ({(begin - starting) * 1e3:.0f} ms) and did not read "
          f"{len(before)}, taken by {max(before, default=0):.1f} ms after it opened")
    print(f"{'':8}  send -> harness {spread(delays)} (target p99 < 20 ms); "
          f"floor: a dispatcher round trip p50 {f50:.2f} ms, p99 {f99:.2f} ms")
    for kind, values in sorted(by_type.items()):
        if len(values) > 1:
            print(f"{'':10}{kind:22} {spread(values)}")
    print(f"{'':8}  over 20 ms: {sum(map(len, late.values()))} records, at (s into the window: sensor:type) "
          + "; ".join(
        f"{at:.1f}: {' '.join(sorted(set(which)))}" for at, which in sorted(late.items())))
    print(f"{'':8}  sample made -> harness {spread(made_delays)}; of it, sample made -> sent by type "
          "(the rest of its package, then the link's next connection event):")
    for kind, values in sorted(waits.items()):
        if len(values) > 1:
            print(f"{'':10}{kind:22} {spread(values)}; made -> harness {spread(made_by_type[kind])}")
    print(f"{'':8}  worker CPU {busy * 100:.1f} % ({busy * 100 / len(macs):.2f} % per sensor), beside "
          f"{idle * 100:.1f} % with the same sensors connected and not streaming")


def main() -> None:
    for stack in STACKS:
        run(stack)


if __name__ == "__main__":
    main()
