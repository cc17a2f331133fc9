"""Memory across many clients of one process: open, one request, close, again and again.

Each cycle is `with await get_client(...)`, one `get_grader_config` and the close, against
orvel-local (started as its own process). With --on-runtime-thread N, every Nth cycle instead
drops its client while a request the service leaves unanswered is pending, and then cancels
that request: the client's last reference then goes on one of the client's own runtime threads,
which cannot join themselves. Every runtime's threads must be joined and their stacks freed
either way, so resident memory, virtual memory and the number of thread-stack mappings stay
flat once the first cycles have warmed the allocator:

    python3 bench/client_cycles.py [--cycles 10000] [--every 1000] [--on-runtime-thread 0]

Prints one row every --every cycles; asserts nothing.
"""

import argparse
import asyncio
import os
import resource

# The client's log lines (one per connect and close) would drown the table.
os.environ.setdefault("TESSEL_LOGGING_LEVEL", "warn")

from tessel_orvel import get_client  # noqa: E402
from tessel_orvel_local import LocalService  # noqa: E402


def stack_size() -> int:
    """The size of a thread's stack as this process's threads get it by default."""
    soft, _ = resource.getrlimit(resource.RLIMIT_STACK)
    return soft if soft != resource.RLIM_INFINITY else 2 << 20


def figures() -> dict:
    status = {}
    with open("/proc/self/status") as lines:
        for line in lines:
            key, _, value = line.partition(":")
            status[key] = value.split()
    size = stack_size()
    stacks = 0
    with open("/proc/self/maps") as lines:
        for line in lines:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            stacks += end - start == size and fields[1] == "rw-p" and len(fields) == 5
    return {
        "rss_mb": int(status["VmRSS"][0]) / 1024,
        "vm_mb": int(status["VmSize"][0]) / 1024,
        "stacks": stacks,
        "threads": len(os.listdir("/proc/self/task")),
    }


async def plain_cycle(address: str) -> None:
    with await get_client(address, 1) as client:
        await client.get_grader_config("bench")


async def released_on_a_runtime_thread(address: str) -> None:
    client = await get_client(address, 1, default_headers=LocalService.fault_headers("ignore-first"))
    # The service answers one of the two: the other is the one it leaves unanswered.
    requests = {asyncio.ensure_future(client.get_grader_config(key)) for key in ("a", "b")}
    _, (pending,) = await asyncio.wait(requests, return_when=asyncio.FIRST_COMPLETED)
    del client, requests
    pending.cancel()
    try:
        await pending
    except asyncio.CancelledError:
        pass


async def run(address: str, cycles: int, every: int, on_runtime_thread: int) -> None:
    print(f"{'cycles':>8} {'RSS MB':>8} {'VM MB':>9} {'stack maps':>10} {'threads':>8}")

    def row(done: int) -> None:
        f = figures()
        print(f"{done:>8} {f['rss_mb']:>8.1f} {f['vm_mb']:>9.1f} {f['stacks']:>10} {f['threads']:>8}", flush=True)

    row(0)
    for done in range(1, cycles + 1):
        if on_runtime_thread and done % on_runtime_thread == 0:
            await released_on_a_runtime_thread(address)
        else:
            await plain_cycle(address)
        if done % every == 0:
            row(done)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=10000)
    parser.add_argument("--every", type=int, default=1000, help="cycles between rows")
    parser.add_argument(
        "--on-runtime-thread", type=int, default=0, metavar="N",
        help="every Nth cycle releases its client on a runtime thread (0: none)",
    )
    args = parser.parse_args()
    with LocalService() as service:
        asyncio.run(run(service.address, args.cycles, args.every, args.on_runtime_thread))


if __name__ == "__main__":
    main()
