"""async_call of work that finishes at once (median), on the caller's own loop and on the private SDK loop
of another thread, against awaiting a future of the caller's loop, measured in the same run."""

import asyncio
import statistics
import time

from sensor import mossun

CALLS = 2_000
BUDGET_SECONDS = 3.0  # per case: a slow build still ends


async def nothing():
    return None


async def own_future():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    loop.call_soon(future.set_result, None)
    await future


async def median_await(factory):
    samples = []
    deadline = time.perf_counter() + BUDGET_SECONDS
    while len(samples) < CALLS and time.perf_counter() < deadline:
        start = time.perf_counter()
        await factory()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples), len(samples)


async def main():
    loop = asyncio.get_running_loop()
    baseline, _ = await median_await(own_future)
    same_loop, same_count = await median_await(lambda: mossun.async_call(nothing(), 10, loop))
    sdk_loop, sdk_count = await median_await(lambda: mossun.async_call(nothing()))
    print(f"awaiting a future of the loop:            {baseline * 1e6:10.1f} us")
    print(f"async_call on the caller's loop, median:  {same_loop * 1e6:10.1f} us ({same_count} calls, "
          f"{same_loop / baseline:.0f}x the future; target a few ms)")
    print(f"async_call on the SDK loop, median:       {sdk_loop * 1e6:10.1f} us ({sdk_count} calls, "
          f"{sdk_loop / baseline:.0f}x the future; target a few ms)")


if __name__ == "__main__":
    mossun.sync_call(nothing())  # the private SDK loop, on its own thread
    asyncio.run(main())
