"""The device object's layer, against the simulated sensor.

1. Notifications per second through Zentor's data callback with the recording on: a
   universal EEG stream captured from the simulated sensor, replayed into the callback
   that bleak calls (own response scan, DATA record, raw-queue put), with queue.Queue
   and with velmora's BytesQueue as the raw queue (put in C++), and with a subclass of
   BytesQueue, which Zentor puts into through put_nowait as any other queue. Baselines
   in the same run: a Python callback that only copies the bytes and puts them into the
   same queue; for BytesQueue, the subclass's rate.
2. A command round trip (GET_BATTERY) over the host stack (bleak front end, host-mode
   adapter, bumble over TCP to the SimHub), from the worker's command loop through the
   shared loop: p50 and p99, on a paced link (one to two connection intervals are the
   link's) and on a fast one (the stacks' own cost).
"""

from __future__ import annotations

import asyncio
import queue
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parent.parent / "tests" / "support"))

from zentor_rig import Rig  # noqa: E402

from sensor import zentor  # noqa: E402
from sensor.ketril import Ketril  # noqa: E402
from sensor.velmora import BytesQueue  # noqa: E402

NOTIFICATIONS = 200_000
CAPTURED = 2000  # notifications of the stream replayed
SPEED = 20.0  # the EEG stream at this many times its rate fills the paced link
ROUND_TRIPS = 500
DATA_HANDLE = 0x0015


def captured_stream(rig: Rig, device) -> list[bytearray]:
    sent = rig.tap_data()
    rig.run(device.set_subscription(zentor.DataSubscription.DNF_EEG))
    while len(sent) < CAPTURED:
        time.sleep(0.01)
    rig.run(device.set_subscription(0))
    return [bytearray(n) for n in sent[:CAPTURED]]


def rate(callback, stream: list[bytearray], raw_queue) -> float:
    count = 0
    started = time.perf_counter()
    while count < NOTIFICATIONS:
        for data in stream:
            callback(data)
        count += len(stream)
        while raw_queue.qsize():  # the decoder's side, kept out of the figure's way
            raw_queue.get_nowait()
    return count / (time.perf_counter() - started)


class PutThroughPython(BytesQueue):
    """The same queue, but not exactly a BytesQueue: Zentor calls its put_nowait."""


def notifications() -> None:
    rig = Rig("platform", "eeg8_universal_tav", speed=SPEED)
    rates = {}
    try:
        for name, make_queue in [("queue.Queue", lambda: queue.Queue(100_000)),
                                 ("BytesQueue", lambda: BytesQueue(100_000)),
                                 ("BytesQueue subclass", lambda: PutThroughPython(100_000))]:
            raw = make_queue()
            device = rig.connected(raw)
            stream = captured_stream(rig, device)
            callback = device.client._backend._callbacks[DATA_HANDLE]  # what bleak calls per notification
            layer = rig.shared.call(lambda: rate(callback, stream, raw), timeout=600)
            put = raw.put_nowait
            baseline = rig.shared.call(lambda: rate(lambda data: put(bytes(data)), stream, raw), timeout=600)
            size = sum(map(len, stream)) / len(stream)
            recorded = device.stats["recording_path"] is not None and device.stats["recording_failures"] == 0
            print(f"notifications through Zentor ({name}, recording {'on' if recorded else 'FAILED'}, "
                  f"{size:.0f} B each): {layer:,.0f}/s; copy+put alone {baseline:,.0f}/s "
                  f"(layer/baseline {layer / baseline:.2f})")
            rig.shared.run(device.disconnect())
            rates[name] = layer
        print(f"BytesQueue put in C++ / through put_nowait: "
              f"{rates['BytesQueue'] / rates['BytesQueue subclass']:.2f}")
    finally:
        rig.close()


def round_trips(fast: bool) -> None:
    rig = Rig("host", "eeg8_universal_tav", fast=fast)
    try:
        device = rig.connected()

        async def measure():
            times = []
            for _ in range(ROUND_TRIPS):
                started = time.perf_counter()
                await device.get_battery_level()
                times.append(time.perf_counter() - started)
            return times

        times = sorted(rig.run(measure(), timeout=120))
        p50 = statistics.median(times) * 1000
        p99 = times[int(len(times) * 0.99) - 1] * 1000
        link = "fast link" if fast else f"paced link, interval {rig.on_sensor(lambda: rig.core.port.timing.interval) * 1000:.1f} ms"
        print(f"GET_BATTERY round trip over the host stack ({ROUND_TRIPS} commands from the command loop, {link}): "
              f"p50 {p50:.2f} ms, p99 {p99:.2f} ms")
    finally:
        rig.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as recordings:
        Ketril.get_log_dir = classmethod(lambda cls: recordings)
        notifications()
        round_trips(fast=False)
        round_trips(fast=True)
