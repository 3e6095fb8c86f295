"""The SDK's main job in one run: scan, connect two sensors, initialise them, stream with a live summary per
sensor and data type, stop, then replay what the SDK recorded and check that the replay gives the very records
of the live run, sample by sample. `make demo` runs it against simulated sensors.

    python3.12 examples/demo.py [seconds]
"""

import pathlib
import sys
import tempfile
import threading
import time

from record_and_replay import recording_of
from sensor.drovik import DataType
from sensor.pravenor import PravenorInstance as sdk

SENSORS = 2
PACKAGES_PER_RECORD = 10
REFRESH = 0.5  # seconds between summaries
REPLAY_WAIT = 30.0  # for the replay's last records to reach the callback


def sample_values(record):
    """What a record carries, as plain values: its type and every sample of every channel."""
    return (int(record.dataType), tuple(
        tuple((s.channelIndex, s.sampleIndex, s.rawData, s.data, s.isLost, s.timeStampInMs) for s in channel)
        for channel in record.channelSamples))


class Stream:
    """What one data type of a sensor delivered."""

    def __init__(self, first):
        self.first = first  # when its first record arrived
        self.records = 0
        self.samples = 0  # received, of its first channel
        self.lost = 0  # packages lost so far in its stream


class Tally:
    """The records of one sensor and their summary per data type. Records arrive on the sensor's data thread
    while the main thread reads the summary, hence the lock."""

    def __init__(self, name):
        self.name = name
        self.changed = threading.Condition()
        self.records = []
        self.streams = {}  # data type name -> Stream, in order of arrival

    def on_data(self, _sensor, record):
        values = sample_values(record)
        with self.changed:
            self.records.append(values)
            kind = type_name(record.dataType)
            stream = self.streams.setdefault(kind, Stream(time.monotonic()))
            stream.records += 1
            # Samples of lost packages are filled in and marked: they count as lost, not as received.
            stream.samples += sum(not sample.isLost for sample in record.channelSamples[0])
            stream.lost = record.lostPackageCount
            self.changed.notify_all()

    def summary(self):
        """One line per data type: each has its own rate and its own package count."""
        with self.changed:
            now = time.monotonic()
            return [f"{self.name:<10} {kind:<16} {stream.records:6d} records "
                    f"{stream.samples / max(now - stream.first, 1e-9):8.1f} samples/s {stream.lost:4d} lost packages"
                    for kind, stream in self.streams.items()] or [f"{self.name:<10} no records yet"]

    def wait_for(self, count, timeout):
        with self.changed:
            return self.changed.wait_for(lambda: len(self.records) >= count, timeout)


def type_name(data_type):
    try:
        return DataType(data_type).name
    except ValueError:
        return f"type {int(data_type)}"


def show(lines, over):
    """The summary's header and lines, written over the `over` lines of the previous summary on a terminal."""
    terminal = sys.stdout.isatty()
    if over and terminal:
        sys.stdout.write(f"\x1b[{over}F")  # back to the first line of the previous summary
    end = "\x1b[K\n" if terminal else "\n"
    sys.stdout.write("".join(line + end for line in lines))
    sys.stdout.flush()


def stream(sensors, seconds):
    """Streams every sensor for `seconds`; their tallies."""
    tallies = {}
    for sensor in sensors:
        tallies[sensor] = Tally(sensor.BLEDevice.Name)
        sensor.onDataCallback = tallies[sensor].on_data
        if not sensor.startDataNotification():
            raise RuntimeError(f"{sensor.BLEDevice.Name}: the stream did not start")
    began = time.monotonic()
    ends = began + seconds
    shown = 0
    while time.monotonic() < ends:
        time.sleep(min(REFRESH, max(ends - time.monotonic(), 0.0)))
        lines = [f"running totals after {time.monotonic() - began:.1f} s of {seconds:g} s:"]
        lines += [line for tally in tallies.values() for line in tally.summary()]
        show(lines, shown if len(lines) == shown else 0)
        shown = len(lines)
    for sensor in sensors:
        sensor.stopDataNotification()
    return tallies


def replay(sensor, live, folder):
    """Replays the sensor's recording as fast as it decodes; whether it gave the live run's records."""
    path = recording_of(sensor, folder)
    info = sdk.getBinFileInfo(str(path)) if path else None
    if info is None:
        print(f"{live.name}: no recording")
        return False
    # The recording holds every data notification of the connection, so it is longer than the stream.
    print(f"{live.name}: recorded {path.name}, {info['replay_duration']:.1f} s from the first data notification "
          f"after connecting (the init's answers, on a sensor that answers on its data stream) to the last")
    replayed = Tally(live.name)
    sensor.onDataCallback = replayed.on_data
    if sdk.replayBinFile(str(path), sensor, realtime=False) is None:
        print(f"{live.name}: the replay failed")
        return False
    replayed.wait_for(len(live.records), REPLAY_WAIT)
    # The recording also holds what the sensor sent while its stop was under way, which the live run no
    # longer handed over: the live records come first.
    equal = replayed.records[:len(live.records)] == live.records
    print(f"{live.name}: replayed {len(replayed.records)} records; the first "
          f"{len(live.records)} equal the live run's: {'yes' if equal else 'NO'}")
    return equal


def main(seconds):
    with tempfile.TemporaryDirectory() as folder:
        # Logs and recordings go to a folder of the run's own.
        sdk.setLogPath(str(pathlib.Path(folder) / "demo.log"))
        devices = sorted(sdk.scan(2000), key=lambda device: device.Name)
        print(f"found {len(devices)} sensors: {', '.join(device.Name for device in devices)}")
        sensors = [sdk.requireSensor(device) for device in devices[:SENSORS]]
        if len(sensors) < SENSORS:
            print(f"the demo needs {SENSORS} sensors")
            return 1
        for sensor in sensors:
            if not sensor.connect() or not sensor.init(PACKAGES_PER_RECORD, 0):
                print(f"{sensor.BLEDevice.Name}: connect or init failed")
                return 1
            info = sensor.getDeviceInfo()
            print(f"{sensor.BLEDevice.Name}: {info.DeviceName}, model {info.ModelName}, firmware "
                  f"{info.FirmwareVersion}, battery {sensor.getBatteryLevel()} %")
        print(f"streaming {seconds:g} s over the {sdk.getBLEBackendName()} stack; per sensor and data type: records, "
              f"samples/s of one channel, packages lost on the way (their samples filled in and marked isLost)")
        tallies = stream(sensors, seconds)
        for sensor in sensors:
            sensor.disconnect()  # closes its recording
        equal = all([replay(sensor, tallies[sensor], pathlib.Path(folder)) for sensor in sensors])
        print(f"replay equals the live run: {'yes' if equal else 'NO'}")
        return 0 if equal else 1


if __name__ == "__main__":
    try:
        code = main(float(sys.argv[1]) if len(sys.argv) > 1 else 5.0)
    finally:
        sdk.terminate()
    sys.exit(code)
