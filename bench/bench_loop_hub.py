"""Futures of an asyncio loop resolved from a C++ thread through the loop hub: the cost per
future for a small and a large burst (it must not grow with the number still pending), against
a Python thread that resolves each one with call_soon_threadsafe, measured in the same run."""

import asyncio
import statistics
import threading
import time

import _sensor_glue_probe as probe

ROUNDS = 5
SMALL, LARGE = 1_000, 50_000


def measure(run, count):
    samples = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        asyncio.run(run(count))
        samples.append((time.perf_counter() - start) / count)
    return statistics.median(samples)


async def python_thread_burst(count):
    loop = asyncio.get_running_loop()
    futures = [loop.create_future() for _ in range(count)]

    def produce():
        for index, future in enumerate(futures):
            loop.call_soon_threadsafe(future.set_result, index)

    thread = threading.Thread(target=produce)
    thread.start()
    await asyncio.gather(*futures)
    thread.join()


def main():
    small = measure(probe.hub_burst, SMALL)
    large = measure(probe.hub_burst, LARGE)
    python = measure(python_thread_burst, LARGE)
    print(f"hub, burst of {SMALL}:        {small * 1e6:.2f} us per future")
    print(f"hub, burst of {LARGE}:       {large * 1e6:.2f} us per future ({large / small:.2f}x the small burst)")
    print(f"Python thread, {LARGE}:      {python * 1e6:.2f} us per future")
    print(f"ratio hub / Python thread:    {large / python:.2f}x")


if __name__ == "__main__":
    main()
