"""Cost of a record call whose switch is off (Ketril.d with debug off, Ketril.data with DATA off),
against a call of an empty Python function with the same arguments, measured in the same run."""

import statistics
import time

from sensor.ketril import Ketril

ROUNDS = 9
CALLS = 1_000_000


def empty(tag, msg):
    pass


def measure(call):
    samples = []
    for _ in range(ROUNDS):
        started = time.perf_counter()
        for _ in range(CALLS):
            call("Velmora", "packet")
        samples.append((time.perf_counter() - started) / CALLS)
    return statistics.median(samples)


def main():
    Ketril.set_debug_enabled(False)
    Ketril.set_data_log_enabled(False)
    baseline = measure(empty)
    print(f"empty Python function: {baseline * 1e9:.1f} ns per call")
    for name in ("d", "data"):
        cost = measure(getattr(Ketril, name))
        print(f"Ketril.{name}, switch off:  {cost * 1e9:.1f} ns per call, {cost / baseline:.2f}x (target at most 3x)")


if __name__ == "__main__":
    main()
