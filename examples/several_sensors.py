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
    """Samples per data type of one sensor. Its records arrive on that sensor's data thread while the main
    thread reads the tally, hence the lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.samples = collections.Counter()

    def on_data(self, _sensor, record):
        with self.lock:
            self.samples[DataType(record.dataType).name] += len(record.channelSamples[0])

    def text(self):
        with self.lock:
            return ", ".join(f"{kind} {count}" for kind, count in sorted(self.samples.items())) or "nothing"


def on_state(sensor, state):
    print(f"{sensor.BLEDevice.Name}: {state.name}")


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    try:
        streaming = {}
        for device in sdk.scan(2000):
            sensor = sdk.requireSensor(device)
            sensor.onStateChanged = on_state
            # One at a time: a sensor that fails is left out, the others go on.
            if sensor.connect() and sensor.init(PACKAGES_PER_RECORD, 0):
                tally = Tally()
                sensor.onDataCallback = tally.on_data
                if sensor.startDataNotification():
                    streaming[sensor] = tally
        if not streaming:
            print("no sensor streams")
            return 1
        time.sleep(seconds)
        for sensor, tally in streaming.items():
            sensor.stopDataNotification()
            print(f"{sensor.BLEDevice.Name}: {tally.text()}")
        return 0
    finally:
        sdk.terminate()  # also disconnects every sensor still connected


if __name__ == "__main__":
    sys.exit(main())
