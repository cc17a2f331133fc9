"""Model workloads against orvel-local, and how much of their time the client costs.

    python3 bench/model_bench.py [--requests 1000] [--rounds 5] [--tokens 32] [--steps 200] [--thread-tokens 1000]

1. Generation: rounds of N concurrent `generate` calls of at most T tokens each on one connection.
2. Training: steps of `train_language_modelling` + `optim_step` (which includes the metrics
   query) on one thread of about K tokens.

For each it prints the rate, and the CPU time of the client process (every thread: the loop and
the client's runtime) and of the orvel-local process, each as a share of the wall time. The
client's share is the figure this module exists to keep small. Prints figures; asserts nothing.
"""

import argparse
import asyncio
import os
import resource
import time
from dataclasses import dataclass
from typing import Awaitable, Callable

from tessel_orvel import OrvelClient, StringThread, get_client
from tessel_orvel_local import LocalService


def client_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def process_cpu(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")  # utime + stime


@dataclass
class Figures:
    wall: float
    client: float
    service: float

    def report(self, label: str, count: int, unit: str) -> None:
        print(
            f"{label:<11} {count / self.wall:10.1f} {unit}/s   wall {self.wall:6.2f} s   "
            f"client CPU {self.client:6.2f} s ({self.client / self.wall:5.1%})   "
            f"orvel-local CPU {self.service:6.2f} s ({self.service / self.wall:5.1%})"
        )


async def measured(service_pid: int, work: Callable[[], Awaitable[None]]) -> Figures:
    client_before, service_before = client_cpu(), process_cpu(service_pid)
    start = time.perf_counter()
    await work()
    wall = time.perf_counter() - start
    return Figures(wall, client_cpu() - client_before, process_cpu(service_pid) - service_before)


async def generation(client: OrvelClient, pid: int, requests: int, rounds: int, tokens: int) -> None:
    future = await client.model("bench-generate", tokens_to_generate=tokens).spawn_inference_with_progress("gen")
    model = await future.get()
    thread = StringThread([("user", "Tell me about the weather today.")])
    await asyncio.gather(*(model.generate(thread) for _ in range(16)))  # warm up

    async def work() -> None:
        for _ in range(rounds):
            await asyncio.gather(*(model.generate(thread) for _ in range(requests)))

    figures = await measured(pid, work)
    figures.report("generate", requests * rounds, "requests")
    await model.dealloc()


async def training(client: OrvelClient, pid: int, steps: int, thread_tokens: int) -> None:
    future = await client.model("bench-train").spawn_train_with_progress("train", 8192)
    model = await future.get()
    reply = ("The quick brown fox jumps over the lazy dog. " * (thread_tokens // 45 + 1))[: thread_tokens - 16]
    thread = StringThread([("user", "Write.")]).assistant(reply)
    print(f"training thread: {len((await model.serialize_thread(thread))[0])} tokens")

    async def work() -> None:
        for _ in range(steps):
            await model.train_language_modelling(thread)
            await model.optim_step(lr=1e-3, wd=0.0, max_grad_norm=1.0)

    figures = await measured(pid, work)
    figures.report("train step", steps, "steps")


async def run(address: str, pid: int, args: argparse.Namespace) -> None:
    with await get_client(address, 1) as client:
        await generation(client, pid, args.requests, args.rounds, args.tokens)
        await training(client, pid, args.steps, args.thread_tokens)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=1000, help="concurrent generate calls")
    parser.add_argument("--rounds", type=int, default=5, help="rounds of concurrent calls")
    parser.add_argument("--tokens", type=int, default=32, help="tokens per generation at most")
    parser.add_argument("--steps", type=int, default=200, help="training steps")
    parser.add_argument("--thread-tokens", type=int, default=1000, help="tokens of the training thread")
    args = parser.parse_args()
    with LocalService() as service:
        assert service.pid is not None
        asyncio.run(run(service.address, service.pid, args))


if __name__ == "__main__":
    main()
