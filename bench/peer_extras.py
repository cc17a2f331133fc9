"""Memory per await, large payloads and start-up of the Python client, beside what the user
would have instead; the companion of bench/peer_bench.py, against one orvel-local.

    pip install -r bench/requirements.txt
    python3 bench/peer_extras.py [--memory] [--large] [--startup]   (none: all three)
                                 [--count 100000] [--tokens 1000000] [--repeats 3] [--runs 7]

Memory (--memory). N = --count concurrent awaits of `client.get_grader_config("bench")` on one
connection: all N tasks are created, then gathered. The same for plain asyncio futures (each task
awaits a future that loop.call_soon resolves with a fresh text as long as our answer), as the
comparison. Each burst runs in a fresh child process, after a warm-up burst of 1,000, so that
memory an earlier burst left in the allocator does not hide what this one takes. Figures, per
await, as growth over the child's figures just before the burst:
  - in flight: at the instant every task has taken its first step (a call_soon callback queued
    after the tasks' first steps: all N requests are made, no answer has reached Python yet):
    RSS (VmRSS), and the bytes in use in malloc (glibc's mallinfo2 through ctypes: uordblks +
    hblkhd, every arena, so the runtime threads' allocations count);
  - peak: VmHWM after the gather, the peak having been reset to the current RSS by writing "5"
    to /proc/self/clear_refs (when the kernel refuses, the peak since start is shown, marked *);
  - after the burst (results dropped, gc run), then after the client is closed too: RSS and
    malloc in use. RSS that stays while malloc in use falls back is memory the allocators keep
    for reuse, not memory anything still holds.
The C++ share is estimated at the in-flight instant from a second child of the same burst that
runs under tracemalloc (which sees every allocation Python makes, objects and buffers alike, but
nothing the C++ code allocates with new or malloc):
  - C++ (malloc) = malloc-in-use growth of the plain child − the growth of the tracemalloc
    traces larger than 512 bytes (what pymalloc hands on to malloc; smaller Python blocks live
    in pymalloc's own arenas, outside malloc);
  - C++ (RSS) = RSS growth of the plain child − all of tracemalloc's traced growth.
Both are estimates: the two children reach the instant with slightly different numbers of
answers already received by the runtime, RSS also holds allocator slack, and malloc counts its
chunk headers. The plain-futures burst is the control: its C++ share should come out near 0.

Large payloads (--large). A `raw_logprobs` call (a Forward of one token list, answered with one
float per token) with --tokens tokens, from a Python list of ints to a Python list of floats,
against converting those two lists alone (ints: list → array('I') → list; floats: list →
array('f') → list). Tokens are byte ids (i % 256: the model's vocabulary has 264 entries). The
payload counts 4 bytes per token each way (8 MB for 1,000,000 tokens). MB/s of the wall time
(which includes the service's own forward pass), of the client's CPU time (every thread of this
process), of orvel-local's CPU time, and of the conversions' CPU time (time.thread_time, so that
other load on the machine does not count); last, the client's CPU time over the conversions'.
orvel-local does not hold a Forward to the model's kv_cache_len, and the largest message either
side accepts is 128 MiB, far above 1,000,000 tokens (under 2 MB out, 4 MB back): the full size
runs.

Start-up (--startup). `import X` timed inside a fresh interpreter (interpreter start-up
excluded), wall and CPU time, the median of --runs, for tessel_orvel and, for comparison,
asyncio, websockets.asyncio.client and aiohttp. Then opening a session on loopback up to its
session id, the median of --runs: `await get_client(address, 1)` against the peers of
peer_bench.py (connect, upgrade, fingerprint, session id), each closed again outside the timing.

Prints figures; asserts nothing about time or size.
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import gc
import itertools
import json
import statistics
import subprocess
import sys
import time
import tracemalloc
from array import array
from typing import Any, Awaitable, Callable, Dict, List, Optional

from peer_bench import GRADER_KEY, PEERS, open_peer, pinned_fingerprint  # also sets the log level
from model_bench import client_cpu, process_cpu
from tessel_orvel import get_client
from tessel_orvel_local import LocalService

WARM_AWAITS = 1000
SMALL_REQUEST_THRESHOLD = 512  # pymalloc's: larger Python blocks come from malloc


# ---- memory ------------------------------------------------------------------------------------


class MallInfo2(ctypes.Structure):
    _fields_ = [
        (name, ctypes.c_size_t)
        for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")
    ]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2


def malloc_in_use() -> int:
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def status_bytes(key: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(key)


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def python_bytes() -> Dict[str, int]:
    """What tracemalloc sees Python hold: in all, and in blocks that malloc serves."""
    traces = tracemalloc.take_snapshot().traces
    return {
        "python": sum(trace.size for trace in traces),
        "python_malloc": sum(trace.size for trace in traces if trace.size > SMALL_REQUEST_THRESHOLD),
    }


def figures(traced: bool) -> Dict[str, int]:
    if traced:
        return python_bytes()
    return {"rss": status_bytes("VmRSS"), "malloc": malloc_in_use()}


async def burst(make: Callable[[], Awaitable[Any]], count: int, traced: bool) -> Dict[str, Any]:
    """Growth over the figures before a burst of `count` concurrent awaits, in bytes."""
    loop = asyncio.get_running_loop()
    await asyncio.gather(*(make() for _ in range(WARM_AWAITS)))
    gc.collect()
    before = figures(traced)
    peak_reset = reset_peak()
    in_flight: Dict[str, int] = {}
    tasks = [asyncio.ensure_future(make()) for _ in range(count)]
    loop.call_soon(lambda: in_flight.update(figures(traced)))  # after every task's first step
    results = await asyncio.gather(*tasks)
    grown: Dict[str, Any] = {key: value - before[key] for key, value in in_flight.items()}
    if not traced:
        grown["peak"] = status_bytes("VmHWM") - before["rss"]
        grown["peak_reset"] = peak_reset
        del tasks, results
        gc.collect()
        grown["held"] = status_bytes("VmRSS") - before["rss"]
        grown["held_malloc"] = malloc_in_use() - before["malloc"]
        grown["before"] = before
    return grown


async def memory_child(kind: str, address: str, count: int, answer_size: int, traced: bool) -> Dict[str, Any]:
    if traced:
        tracemalloc.start()
    if kind == "futures":
        loop = asyncio.get_running_loop()
        numbers = itertools.count()

        async def plain() -> str:
            future = loop.create_future()
            loop.call_soon(future.set_result, str(next(numbers)).rjust(answer_size, "x"))
            return await future

        return await burst(plain, count, traced)
    client = await get_client(address, 1)
    result = await burst(lambda: client.get_grader_config(GRADER_KEY), count, traced)
    if not traced:
        client.close()
        del client
        gc.collect()
        await asyncio.sleep(0.5)  # the runtime's threads end and are joined
        result["closed"] = status_bytes("VmRSS") - result["before"]["rss"]
        result["closed_malloc"] = malloc_in_use() - result["before"]["malloc"]
    return result


async def ours_answer(address: str) -> str:
    with await get_client(address, 1) as client:
        return await client.get_grader_config(GRADER_KEY)


def run_child(kind: str, address: str, count: int, answer_size: int, traced: bool) -> Dict[str, Any]:
    command = [sys.executable, __file__, "--memory-child", kind, "--address", address]
    command += ["--count", str(count), "--answer-size", str(answer_size)] + (["--traced"] if traced else [])
    output = subprocess.run(command, capture_output=True, text=True)
    if output.returncode != 0:
        raise SystemExit(f"memory child {kind} failed:\n{output.stderr}")
    return json.loads(output.stdout.strip().splitlines()[-1])


def memory(address: str, count: int) -> None:
    print(f"\n== memory: {count:,} concurrent awaits on one connection (bytes per await) ==")
    answer_size = len(asyncio.run(ours_answer(address)))
    plain = {kind: run_child(kind, address, count, answer_size, False) for kind in ("ours", "futures")}
    traced = {kind: run_child(kind, address, count, answer_size, True) for kind in ("ours", "futures")}
    rows: List[tuple[str, Callable[[str], Optional[int]]]] = [
        ("in flight: RSS", lambda k: plain[k]["rss"]),
        ("in flight: malloc in use", lambda k: plain[k]["malloc"]),
        ("in flight: Python (tracemalloc)", lambda k: traced[k]["python"]),
        ("in flight: C++ (malloc - Python's)", lambda k: plain[k]["malloc"] - traced[k]["python_malloc"]),
        ("in flight: C++ (RSS - Python)", lambda k: plain[k]["rss"] - traced[k]["python"]),
        ("peak RSS" + ("" if plain["ours"]["peak_reset"] else " (since start*)"), lambda k: plain[k]["peak"]),
        ("after the burst, gc: RSS", lambda k: plain[k]["held"]),
        ("after the burst, gc: malloc in use", lambda k: plain[k]["held_malloc"]),
        ("after close, gc: RSS", lambda k: plain[k].get("closed")),
        ("after close, gc: malloc in use", lambda k: plain[k].get("closed_malloc")),
    ]
    print(f"{'':<38}{'ours':>9}{'futures':>9}")
    for label, value in rows:
        cells = (value(kind) for kind in ("ours", "futures"))
        print(f"{label:<38}" + "".join(f"{'-':>9}" if v is None else f"{v / count:>9.0f}" for v in cells))


# ---- large payloads ----------------------------------------------------------------------------


def conversions(tokens: List[int], values: List[float]) -> float:
    """The CPU time of the conversions alone (one thread's: they run on this one)."""
    start = time.thread_time()
    back_tokens = list(array("I", tokens))
    back_values = list(array("f", values))
    elapsed = time.thread_time() - start
    assert len(back_tokens) == len(back_values) == len(tokens)
    return elapsed


async def large(address: str, service_pid: int, count: int, repeats: int) -> None:
    tokens = [i % 256 for i in range(count)]
    megabytes = 8 * count / 1e6
    print(f"\n== large payload: raw_logprobs of {count:,} tokens ({megabytes:g} MB as 32-bit values) ==")
    print(f"{'':<12}{'seconds':>9}{'MB/s':>9}")
    with await get_client(address, 1) as client:
        model = await (await client.model("model_registry://bench").spawn_inference_with_progress("bench")).get()
        await model.raw_logprobs(tokens[:1000])  # warm
        walls, cpus, service_cpus, converted = [], [], [], []
        for _ in range(repeats):
            cpu, service, start = client_cpu(), process_cpu(service_pid), time.perf_counter()
            values = await model.raw_logprobs(tokens)
            walls.append(time.perf_counter() - start)
            cpus.append(client_cpu() - cpu)
            service_cpus.append(process_cpu(service_pid) - service)
            if len(values) != count:
                raise SystemExit(f"raw_logprobs answered {len(values)} values for {count} tokens")
            converted.append(conversions(tokens, values))
        await model.dealloc()
    rows = {
        "wall": statistics.median(walls),
        "client CPU": statistics.median(cpus),
        "service CPU": statistics.median(service_cpus),
        "conversions": statistics.median(converted),
    }
    for label, seconds in rows.items():
        print(f"{label:<12}{seconds:>9.3f}{megabytes / seconds:>9.0f}")
    print(f"client CPU / conversions: {rows['client CPU'] / rows['conversions']:.2f} (median of {repeats})")


# ---- start-up ----------------------------------------------------------------------------------


def import_seconds(module: str) -> tuple[float, float]:
    """Wall and CPU time of importing `module` in a fresh interpreter."""
    code = (
        "import time; t, c = time.perf_counter(), time.process_time(); "
        f"import {module}; print(time.perf_counter() - t, time.process_time() - c)"
    )
    output = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    wall, cpu = output.split()
    return float(wall), float(cpu)


async def open_seconds(opener: Callable[[], Awaitable[Callable[[], Awaitable[None]]]], runs: int) -> float:
    """The median time of `opener`, which opens a session and returns how to close it."""
    times = []
    for _ in range(runs + 1):  # the first one warms
        start = time.perf_counter()
        close = await opener()
        times.append(time.perf_counter() - start)
        await close()
    return statistics.median(times[1:])


async def sessions(address: str, runs: int) -> Dict[str, float]:
    fingerprint = pinned_fingerprint(None)

    async def ours() -> Callable[[], Awaitable[None]]:
        client = await get_client(address, 1)

        async def close() -> None:
            client.close()

        return close

    opened = {"tessel_orvel get_client": await open_seconds(ours, runs)}
    for kind in PEERS:

        async def peer(kind: type = kind) -> Callable[[], Awaitable[None]]:
            return (await open_peer(kind, address, "json", fingerprint))[0].close

        opened[f"{kind.name} peer open"] = await open_seconds(peer, runs)
    return opened


def startup(address: str, runs: int) -> None:
    print(f"\n== start-up (median of {runs}, ms) ==")
    print(f"{'':<44}{'wall':>9}{'CPU':>9}")
    for module in ("tessel_orvel", "asyncio", "websockets.asyncio.client", "aiohttp"):
        walls, cpus = zip(*(import_seconds(module) for _ in range(runs)))
        print(f"{'import ' + module:<44}{statistics.median(walls) * 1e3:>9.1f}{statistics.median(cpus) * 1e3:>9.1f}")
    for label, seconds in asyncio.run(sessions(address, runs)).items():
        print(f"{label + ' to the session id':<44}{seconds * 1e3:>9.1f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--memory", action="store_true", help="memory per await")
    parser.add_argument("--large", action="store_true", help="a large Forward, list to list")
    parser.add_argument("--startup", action="store_true", help="import and session-open times")
    parser.add_argument("--count", type=int, default=100_000, help="concurrent awaits of the memory burst")
    parser.add_argument("--tokens", type=int, default=1_000_000, help="tokens of the large call")
    parser.add_argument("--repeats", type=int, default=3, help="large calls (the median is shown)")
    parser.add_argument("--runs", type=int, default=7, help="imports and session opens (the median is shown)")
    parser.add_argument("--memory-child", choices=("ours", "futures"), help=argparse.SUPPRESS)
    parser.add_argument("--address", help=argparse.SUPPRESS)
    parser.add_argument("--answer-size", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--traced", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.memory_child:
        print(json.dumps(asyncio.run(memory_child(args.memory_child, args.address, args.count, args.answer_size, args.traced))))
        return
    every = not (args.memory or args.large or args.startup)
    with LocalService() as service:
        assert service.pid is not None
        if every or args.memory:
            memory(service.address, args.count)
        if every or args.large:
            asyncio.run(large(service.address, service.pid, args.tokens, args.repeats))
        if every or args.startup:
            startup(service.address, args.runs)


if __name__ == "__main__":
    main()
