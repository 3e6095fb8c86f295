"""Non-real-time replay through the controller (target: at least 5,000 records/s): a recording of generated
8-channel EEG notifications replayed by replayBinFile into a profile's data callback; the records per second
from the call to the last record's callback, beside the same payloads fed straight into a data context in one
process (the baseline, with no file, no worker and no callback pool), in the same run."""

from __future__ import annotations

import pathlib
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "support"))

from bench_tarnik_replay import MAC, baseline, generated, write  # noqa: E402

from sensor.brisel import BLEDevice  # noqa: E402
from sensor.pravenor import PravenorInstance  # noqa: E402

ROUNDS = 3
WAIT = 300.0  # far above any run here


class Counter:
    def __init__(self) -> None:
        self.count = 0
        self.last = 0.0
        self.changed = threading.Condition()

    def __call__(self, profile, record) -> None:
        with self.changed:
            self.count += 1
            self.last = time.perf_counter()
            self.changed.notify_all()


def replayed(path: str, records: int) -> tuple[float, int]:
    """Seconds from the call to the `records`-th callback (or the last one, if some were dropped), and the
    records that reached the callback."""
    profile = PravenorInstance.requireSensor(BLEDevice("BENCH", MAC, 0))
    counter = Counter()
    profile.onDataCallback = counter
    dropped = profile._dropped_data_callbacks
    start = time.perf_counter()
    assert PravenorInstance.replayBinFile(path, sensor=profile, realtime=False, timeout=WAIT) is profile
    with counter.changed:
        counter.changed.wait_for(
            lambda: counter.count + profile._dropped_data_callbacks - dropped >= records, WAIT)
        return counter.last - start, counter.count


def main() -> None:
    config, notifications = generated()
    with tempfile.TemporaryDirectory() as folder:
        path = write(pathlib.Path(folder) / "fast.bin", config, notifications)
        PravenorInstance._ensure_dorvalt()
        base_rates, rates, delivered = [], [], []
        for _ in range(ROUNDS):  # taking turns, so that a change of load hits both alike
            took, records, _ = baseline(config, notifications)
            base_rates.append(records / took)
            took, got = replayed(path, records)
            rates.append(got / took)
            delivered.append((got, records))
        PravenorInstance.terminate()
    through, base = statistics.median(rates), statistics.median(base_rates)
    print(f"non-real-time replay through the controller: {through:,.0f} records/s (target >= 5,000), "
          f"{len(notifications)} payloads; records delivered/decoded per round: {delivered}")
    print(f"the same payloads straight into a context: {base:,.0f} records/s, ratio {through / base:.2f}")


if __name__ == "__main__":
    main()
