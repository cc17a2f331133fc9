"""Memory of a burst of concurrent awaits, at its peak and once the client that served it closed.

One client, N concurrent `get_grader_config` awaits gathered at once (100,000 by default),
against orvel-local (started as its own process); then, as the baseline, plain asyncio: N tasks,
each awaiting a future that the loop resolves. For each, the peak resident memory above its
start, per await. For the client, also what stays resident above the start (one client opened
and closed before): after the burst with the client open, after close(), once it is closed and its runtime
threads are joined, and after a malloc_trim(0) called from here, which gives back what the C
library still kept of the freed memory (close to 0 when the module trimmed it itself); and
malloc's bytes still in use, which something would still hold. "Client still held" is the
state after close() while the recipe keeps the client object (its runtime threads run on).

    python3 bench/burst_memory.py [--awaits 100000]

Needs the peer benchmark's packages (pip install -r bench/requirements.txt): it shares its
memory helpers. Prints figures; asserts nothing.
"""

import argparse
import asyncio
import ctypes
import gc
import os
import sys
import time

# peer_extras sets the client's log level to warn, so that its lines do not drown the figures.
from peer_extras import malloc_in_use, reset_peak, status_bytes  # noqa: E402  (bench/ is the script's directory)
from tessel_orvel import get_client  # noqa: E402
from tessel_orvel_local import LocalService  # noqa: E402

MB = 1 << 20

libc = ctypes.CDLL(None)
libc.malloc_trim.argtypes = [ctypes.c_size_t]


def rss() -> int:
    return status_bytes("VmRSS")


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


async def settle(baseline_threads: int) -> int:
    """Waits until the runtime threads of closed clients are joined (at most 10 s), and half a
    second more for the module's reaper thread to trim the allocator; the threads left."""
    deadline = time.monotonic() + 10
    while threads() > baseline_threads and time.monotonic() < deadline:
        gc.collect()
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.5)
    gc.collect()
    return threads()


async def plain_asyncio(n: int) -> int:
    """Peak bytes above the start for n tasks each awaiting a future the loop resolves."""
    loop = asyncio.get_running_loop()
    start = rss()
    reset_peak()

    async def one() -> str:
        future = loop.create_future()
        loop.call_soon(future.set_result, "{}")
        return await future

    results = await asyncio.gather(*(one() for _ in range(n)))
    peak = status_bytes("VmHWM") - start
    del results
    return peak


async def burst(address: str, n: int, baseline_threads: int) -> dict:
    figures = {}
    client = await get_client(address, 1)
    for _ in range(100):  # the connection, its tables and the loop's waker warmed
        await client.get_grader_config("x")
    figures["before"] = rss()
    reset_peak()
    started = time.perf_counter()
    results = await asyncio.gather(*(client.get_grader_config("x") for _ in range(n)))
    figures["seconds"] = time.perf_counter() - started
    figures["peak"] = status_bytes("VmHWM") - figures["before"]
    assert len(results) == n
    del results
    gc.collect()
    figures["done"] = rss()
    client.close()
    await asyncio.sleep(0.5)  # the connection's tasks ended; the client object is still held
    gc.collect()
    figures["closed_held"], figures["in_use_held"] = rss(), malloc_in_use()
    del client
    figures["threads"] = await settle(baseline_threads)
    figures["closed"] = rss()
    figures["in_use"] = malloc_in_use()
    libc.malloc_trim(0)
    figures["trimmed"] = rss()
    return figures


async def run(address: str, n: int) -> None:
    # The baseline: one client opened, used and closed (the log set-up, the TLS library and the
    # reaper thread exist from then on), and its threads gone.
    with await get_client(address, 1) as client:
        await client.get_grader_config("x")
    del client
    await asyncio.sleep(0.5)  # its threads joined, here or by the reaper
    gc.collect()
    baseline_threads = threads()
    start, start_in_use = rss(), malloc_in_use()
    f = await burst(address, n, baseline_threads)
    plain = await plain_asyncio(n)  # last: what it leaves in Python's arenas is not the client's

    def mb(value: int) -> str:
        return f"{value / MB:8.1f} MB"

    print(f"awaits at once:                  {n:>8}   ({f['seconds']:.2f} s for the burst)")
    print(f"plain asyncio peak, per await:   {plain / n / 1024:8.2f} KB")
    print(f"client peak, per await:          {f['peak'] / n / 1024:8.2f} KB   "
          f"({f['peak'] / max(plain, 1):.1f}x plain asyncio)")
    print(f"resident at start:               {mb(start)}")
    print(f"resident above start:")
    print(f"  after the burst, client open:  {mb(f['done'] - start)}")
    print(f"  after close, client still held:{mb(f['closed_held'] - start)}   "
          f"(malloc in use {mb(f['in_use_held'] - start_in_use)} above start)")
    print(f"  after close, threads joined:   {mb(f['closed'] - start)}   "
          f"(threads {f['threads']}, {baseline_threads} at start)")
    print(f"  after malloc_trim(0) here:     {mb(f['trimmed'] - start)}   "
          f"({mb(f['closed'] - f['trimmed'])} given back by it)")
    print(f"malloc in use after close:       {mb(f['in_use'] - start_in_use)} above start")
    sys.stdout.flush()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--awaits", type=int, default=100_000)
    args = parser.parse_args()
    with LocalService() as service:
        asyncio.run(run(service.address, args.awaits))


if __name__ == "__main__":
    main()
