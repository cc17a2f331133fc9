"""Training on orvel-local's engine: throughput, step time and peak memory of full fine-tuning.

    python3 bench/train_bench.py                 # every figure, each from a fresh orvel-local
    python3 bench/train_bench.py speed           # throughput and step time only
    python3 bench/train_bench.py memory          # peak memory only
    options: --model NAME (smollm2-135m-instruct) --steps N --repeats N --lora

Uses the installed `tessel_orvel` and starts orvel-local through `tessel_orvel_local`
(ORVEL_LOCAL=PATH picks the executable). Every figure comes from a training spawn of the model
(full fine-tuning: every weight trains) and steps of `train_language_modelling` + `optim_step`:

- **throughput**: threads of 256 tokens, one `train_language_modelling` (forward + backward) and
  one `optim_step` (AdamW) per thread; tokens/s = 256 / the mean wall time of a step, best of
  --repeats runs of --steps steps after one warm-up step. Model FLOP utilisation: 6 x parameters
  x tokens/s (2 for the forward pass, 4 for the backward pass; attention's own products and the
  optimiser are left out, as is usual), against the f32 matmul rate measured in the same run: a
  2048 x 2048 by 2048 x 2048 product (2 x 2048^3 flop) through NumPy's BLAS (its name is
  printed; OpenBLAS, as the engine's libtorch uses), on every core as the service computes on
  every core, timed right after the training steps while the service idles, best of 5.
- **step time**: one `train_language_modelling` + `optim_step` on a 64-token thread, median of
  --steps steps after a warm-up step.
- **LoRA**: tokens/s and step time as above with `with_adapter()` (the spawn asks for adapters,
  num_adapters 4). Measured only with --lora, once the service trains adapters; without it the
  lines say "not measured".
- **peak memory**: the peak resident set of the orvel-local process (VmHWM of
  /proc/PID/status) while it fine-tunes on threads of 512 tokens for --steps steps (the peak
  comes with the first step, when AdamW's moments are made), on a fresh orvel-local that loads
  nothing else. Goal: below 4 GiB.

Parameters are counted from the GGUF file (the `gguf` package); the file is the one orvel-local
serves under the model's name. The load average is printed with the figures: the machine is
shared, and other work only ever slows a run down. Prints figures; asserts nothing.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import time
from pathlib import Path
from typing import Any, Dict, Tuple

from engine_bench import DEFAULT_GGUF, DEFAULT_MODEL, f32_weight_bytes, rss_kib

MATMUL_SIZE = 2048
GIB = 1 << 30

WORDS = ("the river bends past old stone walls where moss grows thick and the morning light "
         "falls through tall pines onto a path that few walkers follow any more ").split()


def parameter_count(gguf_path: Path) -> int:
    return f32_weight_bytes(str(gguf_path)) // 4


def matmul_flops() -> Dict[str, Any]:
    """The f32 matmul rate of NumPy's BLAS on its default threads (every core), best of 5."""
    import numpy as np

    try:  # numpy >= 1.25
        blas = np.show_config(mode="dicts")["Build Dependencies"]["blas"]
        library = f"{blas.get('name', '?')} {blas.get('version', '')}".strip()
    except Exception:  # older numpy: no machine-readable configuration
        library = "numpy's BLAS"
    rng = np.random.default_rng(0)
    a = rng.standard_normal((MATMUL_SIZE, MATMUL_SIZE), dtype=np.float32)
    b = rng.standard_normal((MATMUL_SIZE, MATMUL_SIZE), dtype=np.float32)
    a @ b  # warm-up
    best = float("inf")
    for _ in range(5):
        started = time.perf_counter()
        a @ b
        best = min(best, time.perf_counter() - started)
    return {"flops": 2 * MATMUL_SIZE**3 / best, "library": library}


async def thread_of(model: Any, tokens: int) -> Any:
    """A user turn and an assistant reply that serialize to exactly `tokens` tokens (or the
    nearest count below it the words allow)."""
    from tessel_orvel import StringThread

    def thread(words: int) -> Any:
        reply = " ".join(WORDS[i % len(WORDS)] for i in range(words))
        return StringThread([("user", "Tell me about the walk.")]).assistant(reply)

    async def count(words: int) -> int:
        return len((await model.serialize_thread(thread(words)))[0])

    low, high = 0, tokens  # each word is at least one token
    while low < high:  # the most words that fit
        middle = (low + high + 1) // 2
        if await count(middle) <= tokens:
            low = middle
        else:
            high = middle - 1
    return thread(low), await count(low)


async def spawn_training(client: Any, name: str, adapter: bool = False) -> Any:
    builder = client.model(name)
    if adapter:
        builder = builder.with_adapter()
    future = await builder.spawn_train_with_progress("train-bench", 8192)
    return await future.get()


async def timed_step(model: Any, thread: Any) -> Tuple[float, float]:
    """The wall times of the step's train request and of its optimiser step."""
    started = time.perf_counter()
    await model.train_language_modelling(thread)
    trained = time.perf_counter()
    await model.optim_step(lr=1e-5, wd=0.0, max_grad_norm=1.0)
    return trained - started, time.perf_counter() - trained


async def step(model: Any, thread: Any) -> float:
    return sum(await timed_step(model, thread))


async def throughput(client: Any, args: argparse.Namespace, adapter: bool) -> Dict[str, Any]:
    model = await spawn_training(client, args.model, adapter)
    thread, tokens = await thread_of(model, 256)
    await step(model, thread)  # warm-up
    runs = []
    for _ in range(args.repeats):
        runs.append(statistics.mean([await step(model, thread) for _ in range(args.steps)]))
    await model.dealloc()
    return {"tokens": tokens, "step_s": min(runs), "tokens_per_s": tokens / min(runs)}


async def step_time(client: Any, args: argparse.Namespace, adapter: bool) -> Dict[str, Any]:
    model = await spawn_training(client, args.model, adapter)
    thread, tokens = await thread_of(model, 64)
    await step(model, thread)
    times = [await timed_step(model, thread) for _ in range(args.steps)]
    await model.dealloc()
    return {"tokens": tokens, "median_s": statistics.median(sum(t) for t in times),
            "train_s": statistics.median(t[0] for t in times), "optim_s": statistics.median(t[1] for t in times)}


async def peak_memory(client: Any, pid: int, args: argparse.Namespace) -> Dict[str, Any]:
    before = rss_kib(pid)
    model = await spawn_training(client, args.model)
    loaded = rss_kib(pid)
    thread, tokens = await thread_of(model, 512)
    peaks = []
    for _ in range(args.steps):
        await step(model, thread)
        peaks.append(rss_kib(pid, "VmHWM"))
    await model.dealloc()
    return {"tokens": tokens, "before_kib": before, "loaded_kib": loaded, "peaks_kib": peaks}


async def with_service(work: Any, args: argparse.Namespace) -> Any:
    from tessel_orvel import get_client
    from tessel_orvel_local import LocalService

    os.environ.pop("ORVEL_LOCAL_DEFAULT_MODEL", None)  # an unknown model must fail, not be stood in for
    with LocalService() as service:
        assert service.pid is not None
        with await get_client(service.address, 1) as client:
            return await work(client, service.pid)


def load() -> str:
    return "load average %.1f %.1f %.1f on %d cores" % (*os.getloadavg(), os.cpu_count() or 0)


def report_speed(args: argparse.Namespace) -> None:
    parameters = parameter_count(args.gguf)
    print(f"{args.model}: {parameters / 1e6:.1f} M parameters; {load()}")

    async def work(client: Any, pid: int) -> Dict[str, Any]:
        figures = {"full": await throughput(client, args, adapter=False)}
        figures["matmul"] = matmul_flops()
        if args.lora:
            figures["lora"] = await throughput(client, args, adapter=True)
        figures["step"] = await step_time(client, args, adapter=False)
        if args.lora:
            figures["lora_step"] = await step_time(client, args, adapter=True)
        return figures

    figures = asyncio.run(with_service(work, args))
    full, matmul = figures["full"], figures["matmul"]
    model_flops = 6 * parameters * full["tokens_per_s"]
    print(f"f32 matmul ({MATMUL_SIZE}^3, {matmul['library']}, {os.cpu_count()} threads): "
          f"{matmul['flops'] / 1e9:.1f} GFLOP/s")
    print(f"full fine-tuning, {full['tokens']}-token threads: {full['tokens_per_s']:.0f} tokens/s "
          f"({full['step_s'] * 1000:.0f} ms a step), {model_flops / 1e9:.1f} GFLOP/s, "
          f"MFU {model_flops / matmul['flops']:.0%} of the matmul rate (goal >= 30%)")
    if "lora" in figures:
        lora = figures["lora"]
        print(f"LoRA tokens/s, {lora['tokens']}-token threads: {lora['tokens_per_s']:.0f} "
              f"({lora['tokens_per_s'] / full['tokens_per_s']:.2f}x full)")
    else:
        print("LoRA tokens/s: not measured (run with --lora once the service trains with_adapter() spawns)")
    print(f"step time, {figures['step']['tokens']}-token thread (train_language_modelling + optim_step): "
          f"{figures['step']['median_s'] * 1000:.0f} ms full (train {figures['step']['train_s'] * 1000:.0f} ms, "
          f"optim_step {figures['step']['optim_s'] * 1000:.0f} ms); LoRA "
          + (f"{figures['lora_step']['median_s'] * 1000:.0f} ms" if "lora_step" in figures else "not measured"))
    print(f"after: {load()}")


def report_memory(args: argparse.Namespace) -> None:
    print(f"{args.model}, peak memory of full fine-tuning; {load()}")

    async def work(client: Any, pid: int) -> Dict[str, Any]:
        return await peak_memory(client, pid, args)

    m = asyncio.run(with_service(work, args))
    peak = m["peaks_kib"][-1] * 1024
    print(f"resident before the spawn {m['before_kib'] / 1024:.0f} MiB, after it {m['loaded_kib'] / 1024:.0f} MiB")
    print("VmHWM after each step (MiB): " + ", ".join(f"{k / 1024:.0f}" for k in m["peaks_kib"]))
    print(f"peak resident, {m['tokens']}-token threads, AdamW: {peak / GIB:.2f} GiB "
          f"({'fits' if peak < 4 * GIB else 'does not fit'} in 4 GiB)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("what", nargs="?", choices=["all", "speed", "memory"], default="all")
    parser.add_argument("--model", default=DEFAULT_MODEL)
    parser.add_argument("--gguf", type=Path, default=DEFAULT_GGUF, help="the file the model is served from")
    parser.add_argument("--steps", type=int, default=5)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--lora", action="store_true", help="also measure with_adapter() training")
    args = parser.parse_args()
    if args.what in ("all", "memory"):
        report_memory(args)
    if args.what in ("all", "speed"):
        report_speed(args)


if __name__ == "__main__":
    main()
