"""Streams every sensor in range at once and counts what each one delivers, data type by data type.

    python3.12 examples/several_sensors.py [seconds]
"""

import collections
import sys
import threading
import time

from sensor.drovik import DataType
from sensor.pravenor import PravenorInstance as sdk

PACKAGES_PER_RECORD = 10


class Tally:
    """Samples per data type of one sensor's stream, and how long it streamed. Its records arrive on that sensor's
    data thread while another thread reads the tally, hence the lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.samples = collections.Counter()  # of one channel: each channel has as many
        self.seconds = None  # from the stream's start to its stop, once stopped

    def on_data(self, _sensor, record):
        # Samples of lost packages are filled in and marked: they were not received.
        received = sum(not sample.isLost for sample in record.channelSamples[0])
        with self.lock:
            self.samples[DataType(record.dataType).name] += received

    def text(self):
        with self.lock:
            counts = ", ".join(f"{kind} {count} samples per channel" for kind, count in sorted(self.samples.items()))
            return f"{counts or 'nothing'} in {self.seconds:.1f} s"


def on_state(sensor, state):
    print(f"{sensor.BLEDevice.Name}: {state.name}")


def stream(sensor, tally, seconds):
    """Streams the sensor for `seconds`, counting into its tally."""
    sensor.onDataCallback = tally.on_data
    if not sensor.startDataNotification():
        return
    began = time.monotonic()
    time.sleep(seconds)
    tally.seconds = time.monotonic() - began
    sensor.stopDataNotification()


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    try:
        ready = []
        for device in sdk.scan(2000):
            sensor = sdk.requireSensor(device)
            sensor.onStateChanged = on_state
            # One at a time: a sensor that fails is left out, the others go on.
            if sensor.connect() and sensor.init(PACKAGES_PER_RECORD, 0):
                ready.append(sensor)
        # The streams start once every sensor is ready, each on a thread of its own, so that every one streams
        # the seconds asked and none waits for another's start or stop.
        tallies = {sensor: Tally() for sensor in ready}
        threads = [threading.Thread(target=stream, args=(sensor, tally, seconds)) for sensor, tally in tallies.items()]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        streamed = {sensor: tally for sensor, tally in tallies.items() if tally.seconds is not None}
        if not streamed:
            print("no sensor streams")
            return 1
        for sensor, tally in streamed.items():
            print(f"{sensor.BLEDevice.Name}: {tally.text()}")
        return 0
    finally:
        sdk.terminate()  # also disconnects every sensor still connected


if __name__ == "__main__":
    sys.exit(main())
