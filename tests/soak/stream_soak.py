"""A soak of the whole SDK on the host stack, kept out of `make test`: four paced simulated sensors (EEG on
the universal stream, EMG concatenated, ECG and breathing plain, IMU with quaternions) stream through the
public API for 12 minutes while one sensor's link is lost every 30 s (in turn) and the worker is killed
every 150 s; the application brings every sensor back (scan, connect, init, start) as it goes down.

Afterwards each stream's records are compared, data type by data type and sample by sample (channel 0: index,
raw value, lost mark), with the replay of the recording that the SDK made of that connection: the recording
holds every notification that reached the worker, so a sample that the live stream marked lost while the
replay decodes it is a package that was received and dropped before decoding, and any other difference is
a sample delivered wrong. Losses on the link itself are lost in both and counted. A stream that was running
when its worker was killed may go on past its recording's end (what the killed worker had not yet written); that
alone is no difference. Exits 0 when there is no difference.

`python3.12 -P tests/soak/stream_soak.py [--minutes 12] [--link-loss-every 30] [--kill-every 150]`"""

from __future__ import annotations

import argparse
import array
import datetime
import os
import pathlib
import re
import signal
import sys
import tempfile
import threading
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))

from worker_hook import SensorRig  # noqa: E402

PRESETS = ["eeg8_universal_tav", "emg8_new_concat_tav", "ecg_brth_plain_rfstar", "imu_qat6_rfstar"]
SCAN_MS = 2000
LOOK = 0.5  # seconds between the application's looks at its sensors
SETTLE = 3.0  # after the last stop, for the last records
RECORDING = re.compile(r"_(\d{8}_\d{6})\.bin$")


class Stream:
    """Channel 0 of every record of one stream, per data type: sample index, raw value, lost mark."""

    def __init__(self, mac: str) -> None:
        self.mac = mac
        self.started = time.time()
        self.samples: dict[int, tuple[array.array, array.array, array.array]] = {}
        self.records = 0
        # Streaming when its worker was killed: the recording lacks what the worker had not yet written.
        self.killed = False

    def add(self, record) -> None:
        columns = self.samples.setdefault(int(record.dataType), (array.array("q"), array.array("q"),
                                                                  array.array("b")))
        for sample in record.channelSamples[0]:
            columns[0].append(sample.sampleIndex)
            columns[1].append(sample.rawData)
            columns[2].append(1 if sample.isLost else 0)
        self.records += 1


class Sensor:
    def __init__(self, profile) -> None:
        self.profile = profile
        self.mac = profile.BLEDevice.Address
        self.streams: list[Stream] = []
        self.current: Stream | None = None
        self.lock = threading.Lock()
        profile.onDataCallback = self.on_record

    def on_record(self, _profile, record) -> None:
        with self.lock:
            if self.current is not None:
                self.current.add(record)

    def collect_into(self, stream: Stream | None) -> None:
        with self.lock:
            self.current = stream


def found_devices(sdk, macs: set[str]) -> dict:
    devices = {}
    for _ in range(5):
        devices.update({d.Address: d for d in sdk.scan(SCAN_MS) if d.Address in macs})
        if macs <= devices.keys():
            break
    return devices


def bring_up(sdk, sensor: Sensor) -> bool:
    """Connected, initialised and streaming again; False when a step failed (tried again at the next look)."""
    from sensor.brisel import DeviceStateEx
    profile = sensor.profile
    sensor.collect_into(None)
    if profile.deviceState != DeviceStateEx.Ready:
        if not profile.connect():
            found_devices(sdk, {sensor.mac})  # a fresh worker knows the sensor only from a scan
            return False
    if not profile.hasInited and not profile.init(1, 0):
        return False
    stream = Stream(sensor.mac)
    sensor.collect_into(stream)
    if profile.startDataNotification() is not True:
        sensor.collect_into(None)
        return False
    sensor.streams.append(stream)
    return True


def recordings(folder: pathlib.Path) -> list[tuple[float, pathlib.Path]]:
    made = []
    for path in folder.rglob("*.bin"):
        match = RECORDING.search(path.name)
        if match:
            made.append((datetime.datetime.strptime(match.group(1), "%Y%m%d_%H%M%S").timestamp(), path))
    return sorted(made)


def recording_of(sdk, stream: Stream, made: list[tuple[float, pathlib.Path]]) -> pathlib.Path | None:
    """The latest recording of the stream's sensor begun by the stream's start (names carry whole seconds)."""
    best = None
    for started, path in made:
        if started <= stream.started + 1.0 and sdk.getBinFileInfo(str(path))["device_mac"] == stream.mac:
            best = path
    return best


def live_losses(stream: Stream) -> str:
    """Where the live stream marked samples lost, per data type: what is left to look at when it is not compared."""
    parts = []
    for data_type, (_index, _raw, lost) in sorted(stream.samples.items()):
        marked = [i for i, mark in enumerate(lost) if mark]
        first = f", the first at sample {marked[0]}" if marked else ""
        parts.append(f"type {data_type}: {len(marked)} lost live{first}")
    return "; ".join(parts)


def compare(live: Stream, replayed: Stream) -> list[str]:
    problems = []
    for data_type, (index, raw, lost) in sorted(live.samples.items()):
        other = replayed.samples.get(data_type)
        if other is None:
            problems.append(f"type {data_type}: the replay has none of its {len(index)} samples")
            continue
        count = min(len(index), len(other[0]))
        dropped = [i for i in range(count) if lost[i] and not other[2][i]]
        if dropped:
            problems.append(f"type {data_type}: {len(dropped)} samples marked lost live that the recording holds,"
                            f" the first at sample {dropped[0]} (index {other[0][dropped[0]]})")
        wrong = [i for i in range(count)
                 if (index[i], raw[i], lost[i]) != (other[0][i], other[1][i], other[2][i]) and i not in dropped]
        if wrong:
            problems.append(f"type {data_type}: {len(wrong)} samples differ from the recording, the first at "
                            f"sample {wrong[0]}: live {(index[wrong[0]], raw[wrong[0]], lost[wrong[0]])}, "
                            f"recorded {(other[0][wrong[0]], other[1][wrong[0]], other[2][wrong[0]])}")
        if len(index) > len(other[0]) and not live.killed:
            problems.append(f"type {data_type}: {len(index) - len(other[0])} live samples past the recording's end")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=12.0)
    parser.add_argument("--link-loss-every", type=float, default=30.0)
    parser.add_argument("--kill-every", type=float, default=150.0)
    args = parser.parse_args()
    sensors_config = [{"preset": name} for name in PRESETS]
    with tempfile.TemporaryDirectory(delete=os.environ.get("SOAK_KEEP") != "1") as folder, \
            SensorRig("host", sensors_config, dongles=len(PRESETS) + 1, fast=False) as rig:
        os.environ.update(rig.env)
        os.environ["HOME"] = folder
        from sensor.pravenor import PravenorInstance as sdk
        from sim import PRESETS as SIM_PRESETS
        sdk.setLogPath(str(pathlib.Path(folder) / "sdk.log"))
        macs = [SIM_PRESETS[name].mac for name in PRESETS]
        devices = found_devices(sdk, set(macs))
        missing = set(macs) - devices.keys()
        if missing:
            print(f"not found: {sorted(missing)}")
            return 2
        sensors = [Sensor(sdk.requireSensor(devices[mac])) for mac in macs]
        began = time.monotonic()
        end = began + args.minutes * 60
        next_loss, next_kill, losses, kills = began + args.link_loss_every, began + args.kill_every, 0, 0
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_kill:
                for sensor in sensors:
                    if sensor.current is not None:
                        sensor.current.killed = True
                try:
                    os.kill(sdk._dorvalt._tarnik.pid, signal.SIGKILL)
                    kills += 1
                except ProcessLookupError:
                    print("no worker ran to kill: the one killed before was never started again")
                next_kill += args.kill_every
                time.sleep(LOOK)  # the proxy sees the worker end
                found_devices(sdk, set(macs))  # a scan starts a fresh worker, which knows the sensors from it
            if now >= next_loss:
                rig.fault(losses % len(sensors), "link_loss")
                losses += 1
                next_loss += args.link_loss_every
            for sensor in sensors:
                if not (sensor.profile.isDataTransfering and sensor.current is not None):
                    bring_up(sdk, sensor)
            time.sleep(LOOK)
        for sensor in sensors:
            sensor.profile.stopDataNotification()
            sensor.collect_into(None)
        time.sleep(SETTLE)
        for sensor in sensors:
            sensor.profile.disconnect()
        print(f"in {folder}: {args.minutes:g} min, {losses} link losses, {kills} worker kills, "
              f"{sum(len(s.streams) for s in sensors)} streams")

        made = recordings(pathlib.Path(folder))
        failures = 0
        for sensor in sensors:
            for number, stream in enumerate(sensor.streams):
                path = recording_of(sdk, stream, made)
                what = f"{sensor.mac} stream {number} ({stream.records} records)"
                if path is None:
                    print(f"{what}: no recording")
                    failures += 1
                    continue
                replayed = Stream(sensor.mac)
                dropped = sensor.profile._dropped_data_callbacks
                sensor.collect_into(replayed)
                answered = sdk.replayBinFile(str(path), sensor=sensor.profile, realtime=False)
                sensor.collect_into(None)
                if answered is None:
                    print(f"{what}: the replay of {path.name} failed")
                    failures += 1
                    continue
                if sensor.profile._dropped_data_callbacks != dropped:
                    print(f"{what}: the replay outran the callback; not compared; {live_losses(stream)}")
                    continue
                problems = compare(stream, replayed)
                lost = sum(sum(columns[2]) for columns in stream.samples.values())
                cut = "; its worker was killed" if stream.killed else ""
                print(f"{what}: {'OK' if not problems else 'DIFFERS'}; {lost} samples lost on the link{cut}")
                for problem in problems:
                    print(f"    {problem}")
                failures += bool(problems)
        sdk.terminate()
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
