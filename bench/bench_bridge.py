"""Overhead of a C++ coroutine under asyncio: awaiting one that awaits asyncio.sleep(0)
once, against the same written with async def, measured in the same run."""

import asyncio
import statistics
import time

import _sensor_glue_probe as probe

ROUNDS = 7
CALLS = 50_000


async def python_sleep_zero():
    await asyncio.sleep(0)


async def drive(factory):
    for _ in range(CALLS):
        await factory()


def measure(factory):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        asyncio.run(drive(factory))
        samples.append((time.perf_counter() - start) / CALLS)
    return statistics.median(samples)


def main():
    python = measure(python_sleep_zero)
    native = measure(probe.sleep_zero)
    print(f"async def:        {python * 1e6:.2f} us per await")
    print(f"C++ coroutine:    {native * 1e6:.2f} us per await")
    print(f"ratio:            {native / python:.2f}x (target at most 1.3x)")


if __name__ == "__main__":
    main()
