"""Finds the nearest sensor, streams its data for a few seconds and prints each record as it arrives.

    python3.12 examples/scan_and_stream.py [seconds]
"""

import sys
import time

from sensor.pravenor import PravenorInstance as sdk

PACKAGES_PER_RECORD = 10  # a record every 10 packages: fewer, larger callbacks
BATTERY_EVERY_MS = 60_000


def on_data(sensor, record):
    # Runs on the sensor's own data thread, one record at a time, in order: keep it short.
    first = record.channelSamples[0]
    print(f"{sensor.BLEDevice.Name}: {record.dataType.name} x{record.channelCount} channels, "
          f"{len(first)} samples from index {first[0].sampleIndex}, first value {first[0].data:.3f}")


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    try:
        devices = sdk.scan(2000)  # milliseconds of discovery
        if not devices:
            print("no sensor found")
            return 1
        nearest = max(devices, key=lambda device: device.RSSI)
        print(f"connecting to {nearest.Name} ({nearest.Address}, RSSI {nearest.RSSI})")
        sensor = sdk.requireSensor(nearest)
        # Each call answers True, False when the sensor refused, or None when no answer came in time.
        if not sensor.connect() or not sensor.init(PACKAGES_PER_RECORD, BATTERY_EVERY_MS):
            print(f"{nearest.Name}: connect or init failed")
            return 1
        info = sensor.getDeviceInfo()
        print(f"{info.DeviceName}: model {info.ModelName}, firmware {info.FirmwareVersion}, "
              f"battery {sensor.getBatteryLevel()} %")
        sensor.onDataCallback = on_data
        if not sensor.startDataNotification():
            print(f"{nearest.Name}: the stream did not start")
            return 1
        time.sleep(seconds)
        sensor.stopDataNotification()
        sensor.disconnect()
        return 0
    finally:
        # Releases the sensors and ends the SDK's worker process; the SDK takes no calls after it.
        sdk.terminate()


if __name__ == "__main__":  # the SDK's worker process is spawned: the guard keeps it from running main again
    sys.exit(main())
