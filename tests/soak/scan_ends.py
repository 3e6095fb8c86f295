"""A soak of scans that end at awkward moments, through the public API, against one simulated sensor (one dongle on
the host stack):

- a scan abandoned as its discovery ends: Ctrl-C (SIGINT) in scan() on the main thread, or a cancelled asyncScan(),
  in turns, landing from 25 ms before to 25 ms after the end of the worker's discovery; after each, the dongle must
  serve the next scan, which finds the sensor;
- a stop right after a start: stopScan() 0 to 10 ms after startScan() began on another thread, while that call
  still starts the worker (a fresh session each round); the discovery must not run on (the next scan finds the
  sensor and no discovery runs once it has), and the device-found callback's delay after stopScan() is told.

Run from the repository, with the package installed in .venv, once per stack:
    .venv/bin/python tests/soak/scan_ends.py [--stack host|platform] [--ends 60] [--stops 15]
Prints one line per phase and exits with status 1 when any round left the dongle or a discovery behind."""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import pathlib
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))

EEG = "eeg8_universal_tav"
PERIOD_MS = 500
EDGE_SECONDS = 0.025  # how far from the discovery's end the rounds reach, on either side
STOP_WITHIN_SECONDS = 0.010
CALLBACK_WATCH_SECONDS = 4.0  # how long after a stop the device-found callback is watched: the 3 s period and more


class Failures(logging.Handler):
    """The scans that failed, as the controller logs them."""

    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.lines: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        if "Scan failed" in record.getMessage():
            self.lines.append(record.getMessage())


def found(sdk, mac: str, tries: int = 3) -> bool:
    """Whether one of a few short scans finds `mac` (a loaded machine's simulated sensor may miss one)."""
    return any(mac in [device.Address for device in sdk.scan(400)] for _ in range(tries))


def discovery_began(rig, seconds: float = 10.0) -> float | None:
    """When the worker's discovery began scanning, as the rig sees it; None when it never did."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if rig.scanning():
            return time.monotonic()
        time.sleep(0.001)
    return None


def abandon_at(rig, offset: float, abandon) -> None:
    """Runs `abandon` `offset` seconds after the discovery's end (before it, for a negative one)."""
    began = discovery_began(rig)
    if began is None:
        return
    time.sleep(max(0.0, began + PERIOD_MS / 1000 + offset - time.monotonic()))
    abandon()


def ctrl_c_round(sdk, rig, offset: float) -> str:
    interrupt = threading.Thread(target=abandon_at, args=(rig, offset, lambda: os.kill(os.getpid(), signal.SIGINT)))
    outcome = "answered"
    try:
        interrupt.start()
        try:
            sdk.scan(PERIOD_MS)
        except KeyboardInterrupt:
            outcome = "abandoned"
        interrupt.join()
        time.sleep(0.05)  # a signal sent after the answer is taken here
    except KeyboardInterrupt:
        pass
    return outcome


def cancel_round(sdk, rig, offset: float, loop: asyncio.AbstractEventLoop) -> str:
    async def start() -> asyncio.Task:
        return asyncio.ensure_future(sdk.asyncScan(PERIOD_MS))

    scan = asyncio.run_coroutine_threadsafe(start(), loop).result(30)
    abandon_at(rig, offset, lambda: loop.call_soon_threadsafe(scan.cancel))
    # Until the cancelled task has ended, as an application that awaits it does: its stop goes out as it ends,
    # and a scan asked before that finds the dongle still taken.
    asyncio.run_coroutine_threadsafe(asyncio.wait([scan]), loop).result(30)
    return "abandoned" if scan.cancelled() else "answered"


def ends(sdk, rig, mac: str, rounds: int, failures: Failures) -> list[str]:
    from sensor.pravenor import Pravenor

    loop = asyncio.new_event_loop()
    threading.Thread(target=loop.run_forever, name="cancels", daemon=True).start()
    outcomes = {"abandoned": 0, "answered": 0}
    missed = []
    for number in range(rounds):
        offset = -EDGE_SECONDS + 2 * EDGE_SECONDS * number / max(1, rounds - 1)
        how = "Ctrl-C" if number % 2 == 0 else "cancel"
        before = len(failures.lines)
        outcome = ctrl_c_round(sdk, rig, offset) if how == "Ctrl-C" else cancel_round(sdk, rig, offset, loop)
        outcomes[outcome] += 1
        if not found(sdk, mac):
            failed = failures.lines[before:]
            missed.append(f"{how} {offset * 1000:+.0f} ms from the end ({outcome}): the next scans "
                          f"{'failed: ' + failed[0] if failed else 'did not find the sensor'}")
            Pravenor()  # a fresh session and worker, so that each round counts on its own
    loop.call_soon_threadsafe(loop.stop)
    print(f"{rig.stack}: scans abandoned at the period's end: {rounds - len(missed)} of {rounds} rounds left the "
          f"dongle usable ({outcomes['abandoned']} abandoned, {outcomes['answered']} answered first)", flush=True)
    return missed


def stops(rig, mac: str, rounds: int) -> list[str]:
    from sensor.pravenor import Pravenor

    missed = []
    delays = []
    for number in range(rounds):
        sdk = Pravenor()  # a fresh session: startScan starts the worker
        if rig.stack == "platform":
            rig.control.close()
            rig.control._lines = None  # the sensors' control socket is the new worker's
        reported: list[float] = []
        sdk.onDeviceFoundCallback = lambda devices: reported.append(time.monotonic())
        began = threading.Event()

        def start() -> None:
            began.set()
            sdk.startScan(3000)

        starting = threading.Thread(target=start)
        starting.start()
        began.wait()
        after = STOP_WITHIN_SECONDS * number / max(1, rounds - 1)
        time.sleep(after)
        sdk.stopScan()
        stopped = time.monotonic()
        starting.join()
        if not found(sdk, mac) or rig.scanning() != 0:
            missed.append(f"stopScan {after * 1000:.1f} ms after startScan: the discovery ran on")
        time.sleep(max(0.0, stopped + CALLBACK_WATCH_SECONDS - time.monotonic()))  # past the asked period
        delays += [at - stopped for at in reported]
    late = [delay for delay in delays if delay > 1.0]
    print(f"{rig.stack}: stopScan 0-{STOP_WITHIN_SECONDS * 1000:.0f} ms after startScan: {rounds - len(missed)} of "
          f"{rounds} stopped the discovery; the device-found callback ran {len(delays)} times after the stop "
          f"(latest {max(delays, default=0):.2f} s after it, {len(late)} later than 1 s)", flush=True)
    return missed


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--stack", choices=["platform", "host"], default="host")
    parser.add_argument("--ends", type=int, default=60)
    parser.add_argument("--stops", type=int, default=15)
    arguments = parser.parse_args()
    signal.signal(signal.SIGINT, signal.default_int_handler)  # as a terminal delivers it

    from sim import PRESETS
    from worker_hook import SensorRig

    home = tempfile.TemporaryDirectory()
    os.environ["HOME"] = home.name
    rig = SensorRig(arguments.stack, [{"preset": EEG}], dongles=1)
    os.environ.update(rig.env)
    from sensor.pravenor import PravenorInstance as sdk

    failures = Failures()
    logging.getLogger("sensor_sdk").addHandler(failures)
    mac = PRESETS[EEG].mac
    if not found(sdk, mac, tries=30):
        print("the sensor was never found")
        return 1
    missed = [*ends(sdk, rig, mac, arguments.ends, failures), *stops(rig, mac, arguments.stops)]
    sdk.terminate()
    rig.close()
    print(*(f"FAILED {failure}\n" for failure in missed), "load average at the end: ",
          " ".join(f"{load:.1f}" for load in os.getloadavg()), sep="")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
