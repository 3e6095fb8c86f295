"""Records a sensor's stream, then replays the recording through the same callback, as fast as it decodes.

The SDK records every data notification of a connection to a `.bin` file in its log folder; replaying that
file gives the records the live stream gave.

    python3.12 examples/record_and_replay.py [seconds]
"""

import pathlib
import sys
import time

from sensor.pravenor import PravenorInstance as sdk

FOLDER = pathlib.Path("recordings")


def recording_of(sensor, folder):
    """The newest recording of `sensor` in `folder`: files are named after its address and the start time."""
    stem = "".join(c for c in sensor.BLEDevice.Address if c.isalnum())
    found = sorted(folder.glob(f"{stem}_*.bin"), key=lambda path: path.stat().st_mtime)
    return found[-1] if found else None


def main() -> int:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    FOLDER.mkdir(exist_ok=True)
    sdk.setLogPath(str(FOLDER / "sdk.log"))  # the recordings go beside the log
    devices = sdk.scan(2000)
    if not devices:
        print("no sensor found")
        return 1
    sensor = sdk.requireSensor(devices[0])
    counts = {"live": 0, "replay": 0}
    phase = "live"

    def on_data(_sensor, _record):
        counts[phase] += 1

    sensor.onDataCallback = on_data
    if not (sensor.connect() and sensor.init(10, 0) and sensor.startDataNotification()):
        print(f"{sensor.BLEDevice.Name}: could not stream")
        return 1
    time.sleep(seconds)
    sensor.stopDataNotification()
    sensor.disconnect()  # closes the recording
    path = recording_of(sensor, FOLDER)
    info = sdk.getBinFileInfo(str(path)) if path else None
    if info is None:
        print(f"{sensor.BLEDevice.Name}: no recording in {FOLDER}")
        return 1
    print(f"recorded {path.name}: {info['replay_duration']:.1f} s")
    phase = "replay"
    # Returns once the whole file has been fed; None if the replay failed.
    if sdk.replayBinFile(str(path), sensor, realtime=False) is None:
        print("the replay failed")
        return 1
    print(f"{sensor.BLEDevice.Name}: {counts['live']} records live, {counts['replay']} replayed")
    return 0


if __name__ == "__main__":
    try:
        code = main()
    finally:
        sdk.terminate()
    sys.exit(code)
