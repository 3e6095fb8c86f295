"""The awaitable form: every blocking call has an `async` twin that waits without holding the caller's
event loop, so an asyncio application streams two sensors while its own tasks run.

    python3.12 examples/asyncio_stream.py [seconds]
"""

import asyncio
import sys

from sensor.pravenor import PravenorInstance as sdk

PACKAGES_PER_RECORD = 10
SENSORS = 2


async def stream(sensor, seconds: float) -> int:
    """Connects, initialises and streams one sensor; the number of records it delivered."""
    records = 0

    def on_data(_sensor, record):
        # Runs on the sensor's data thread, not on this loop: only count here.
        nonlocal records
        records += 1

    name = sensor.BLEDevice.Name
    if not await sensor.asyncConnect() or not await sensor.asyncInit(PACKAGES_PER_RECORD, 0):
        print(f"{name}: connect or init failed")
        return 0
    print(f"{name}: battery {await sensor.asyncGetBatteryLevel()} %")
    sensor.onDataCallback = on_data
    if not await sensor.asyncStartDataNotification():
        print(f"{name}: the stream did not start")
        return 0
    await asyncio.sleep(seconds)
    await sensor.asyncStopDataNotification()
    await sensor.asyncDisconnect()
    return records


async def main(seconds: float) -> int:
    devices = await sdk.asyncScan(2000)
    chosen = sorted(devices, key=lambda device: device.RSSI, reverse=True)[:SENSORS]
    if not chosen:
        print("no sensor found")
        return 1
    sensors = [sdk.requireSensor(device) for device in chosen]
    counts = await asyncio.gather(*(stream(sensor, seconds) for sensor in sensors))
    for sensor, count in zip(sensors, counts):
        print(f"{sensor.BLEDevice.Name}: {count} records")
    return 0 if all(counts) else 1


if __name__ == "__main__":
    try:
        code = asyncio.run(main(float(sys.argv[1]) if len(sys.argv) > 1 else 5.0))
    finally:
        sdk.terminate()
    sys.exit(code)
