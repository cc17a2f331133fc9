"""Python await throughput on one connection, set against a bare Beast WebSocket echo pair.

Each round trip is `await client.get_grader_config(...)` against orvel-local (started as its
own process): argument conversion, the request through the connection engine, the answer
back through the loop's waker, and the JSON text built for Python. W workers keep W requests
in flight on the one connection for a fixed time.

The baseline comes from the C++ round-trip benchmark of the same tree, run in the same
invocation (its echo-pair column):

    python3 bench/await_bench.py --echo-bench _build/bench/bench/roundtrip_bench [--seconds 2]

Prints figures and ratios; asserts nothing about time.
"""

import argparse
import asyncio
import re
import subprocess
import time

from tessel_orvel import get_client
from tessel_orvel_local import LocalService

WINDOWS = (1, 16, 256)


async def measure(address: str, window: int, seconds: float) -> float:
    with await get_client(address, 1) as client:
        for _ in range(100):  # warm the connection and the loop's waker
            await client.get_grader_config("bench")
        done = 0
        deadline = time.perf_counter() + seconds

        async def worker() -> None:
            nonlocal done
            while time.perf_counter() < deadline:
                await client.get_grader_config("bench")
                done += 1

        start = time.perf_counter()
        await asyncio.gather(*(worker() for _ in range(window)))
        return done / (time.perf_counter() - start)


def echo_pair(bench: str, seconds: float) -> dict[int, float]:
    """Round trips per second of the echo pair, by window, from the C++ benchmark's table."""
    output = subprocess.run([bench, str(seconds)], capture_output=True, text=True, check=True).stdout
    rows = re.findall(r"^\s*(\d+)\s+(\d+)\s+(\d+)\s+[\d.]+\s*$", output, re.MULTILINE)
    return {int(window): float(echo) for window, _, echo in rows}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=2.0, help="time per window")
    parser.add_argument("--echo-bench", help="path of roundtrip_bench, for the echo-pair baseline")
    args = parser.parse_args()

    with LocalService() as service:
        ours = {window: asyncio.run(measure(service.address, window, args.seconds)) for window in WINDOWS}
    baseline = echo_pair(args.echo_bench, args.seconds) if args.echo_bench else {}

    print(f"{'in flight':>9} {'await (rt/s)':>14} {'echo pair (rt/s)':>18} {'await/echo':>11}")
    for window in WINDOWS:
        echo = baseline.get(window)
        ratio = f"{ours[window] / echo:11.2f}" if echo else f"{'-':>11}"
        echo_text = f"{echo:18.0f}" if echo else f"{'-':>18}"
        print(f"{window:9d} {ours[window]:14.0f} {echo_text} {ratio}")


if __name__ == "__main__":
    main()
