"""Round trip of sync_call from a plain thread to the private SDK loop and back (median)."""

import statistics
import time

from sensor import mossun

CALLS = 5_000


async def nothing():
    return None


def main():
    mossun.sync_call(nothing())  # makes the private loop
    samples = []
    for _ in range(CALLS):
        start = time.perf_counter()
        mossun.sync_call(nothing())
        samples.append(time.perf_counter() - start)
    median = statistics.median(samples)
    print(f"sync_call round trip, median of {CALLS}: {median * 1e6:.1f} us (target at most 200 us)")
    print(f"p90: {statistics.quantiles(samples, n=10)[-1] * 1e6:.1f} us")


if __name__ == "__main__":
    main()
