"""A small reinforcement-learning loop (GRPO) on a real model: it learns to answer a simple
arithmetic question with only the number. A rule computes each reply's reward; every step asks
4 questions, samples 4 replies to each, normalises the rewards within each question's group into
advantages and trains the policy with `train_grpo` against the replies' own log-probabilities and
those of a frozen reference model, then takes one optimiser step. It prints the mean reward of
every step and reports itself as a job.

    python3 examples/grpo.py                     # smollm2-135m-instruct on the bundled orvel-local
    python3 examples/grpo.py --tiny --steps 2    # orvel-tiny, the tiny random model: noise
    python3 examples/grpo.py ws://HOST:PORT      # a service that is already running
"""

import argparse
import asyncio
import os
import random
import re
import statistics
import time
from typing import List, Tuple

from tessel_orvel import (
    InferenceModel,
    OrvelClient,
    OrvelJobNotifier,
    StringThread,
    TokenizedThread,
    TrainingModel,
    get_client,
)
from tessel_orvel_local import LocalService

os.environ.setdefault("TESSEL_LOGGING_LEVEL", "warn")

REAL_MODEL = "smollm2-135m-instruct"
TINY_MODEL = "orvel-tiny"
PROMPTS_PER_STEP = 4
REPLIES_PER_PROMPT = 4
CLIP_RANGE = 0.2
KL_BETA = 0.02


def question(rng: random.Random) -> Tuple[str, int]:
    a, b = rng.randint(2, 49), rng.randint(2, 49)
    return f"What is {a} + {b}? Answer with only the number.", a + b


def reward(reply: str, answer: int) -> float:
    """1 for the number alone, 0.5 for the right number among other words, 0 otherwise."""
    text = reply.strip().rstrip(".")
    if text == str(answer):
        return 1.0
    return 0.5 if str(answer) in re.findall(r"-?\d+", reply) else 0.0


def advantages(rewards: List[float]) -> List[float]:
    """Each reward against its group: (r - mean) / std, 0 for a group of equal rewards."""
    mean = statistics.fmean(rewards)
    spread = statistics.pstdev(rewards)
    return [(r - mean) / spread if spread > 0 else 0.0 for r in rewards]


async def rollout(policy: TrainingModel, prompt: str, answer: int) -> List[Tuple[TokenizedThread, float]]:
    sampler = policy.temperature(1.0)
    thread = StringThread([("user", prompt)])
    replies = await asyncio.gather(*(sampler.generate_tokens(thread) for _ in range(REPLIES_PER_PROMPT)))
    texts = [(await policy.detokenize_thread(r)).completion() or "" for r in replies]
    return [(r, reward(t, answer)) for r, t in zip(replies, texts)]


async def train_on(policy: TrainingModel, reference: InferenceModel, group: List[Tuple[TokenizedThread, float]]
                   ) -> None:
    # A group of equal rewards has zero advantages: its replies add only the pull to the reference.
    for (reply, _), advantage in zip(group, advantages([r for _, r in group])):
        trajectory, anchored = await asyncio.gather(policy.logprobs_per_token(reply),
                                                    reference.logprobs_per_token(reply))
        await policy.train_grpo(reply, trajectory, anchored, [advantage] * len(trajectory), CLIP_RANGE, KL_BETA)


async def recipe(address: str, path: str, steps: int, lr: float) -> List[float]:
    rng = random.Random(7)
    means: List[float] = []
    with await get_client(address, num_gpus=1) as client:
        print(f"opened session {client.session_id()} on {path}")
        job = OrvelJobNotifier(client, "grpo-recipe")
        job.register_stages(["grpo"])
        stage = job.stage_notifier("grpo")
        policy = await (await client.model(path, tokens_to_generate=16).spawn_train_with_progress("policy", 4096)).get()
        reference = await (await client.model(path, tokens_to_generate=16).spawn_inference_with_progress("reference")).get()
        started = time.monotonic()
        for step in range(1, steps + 1):
            questions = [question(rng) for _ in range(PROMPTS_PER_STEP)]
            groups = await asyncio.gather(*(rollout(policy, p, a) for p, a in questions))
            await asyncio.gather(*(train_on(policy, reference, g) for g in groups))
            await policy.optim_step(lr=lr, wd=0.0, max_grad_norm=1.0)
            means.append(statistics.fmean(r for g in groups for _, r in g))
            sample = (await policy.detokenize_thread(groups[0][0][0])).completion()
            print(f"  step {step:2d}  mean reward {means[-1]:.3f}  ({time.monotonic() - started:.0f} s)  "
                  f"e.g. {questions[0][0].split('?')[0]}? -> {sample!r}", flush=True)
            stage.report_progress(tot_num_samples=steps, processed_num_samples=step)
        await policy.dealloc()  # free both while the session is open
        await reference.dealloc()
    window = min(5, len(means))
    first, last = statistics.fmean(means[:window]), statistics.fmean(means[-window:])
    print(f"mean reward of the first {window} steps {first:.3f}, of the last {window} {last:.3f} "
          f"({last - first:+.3f})")
    return means


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("address", nargs="?", help="ws://HOST:PORT of a running service (default: start orvel-local)")
    parser.add_argument("--tiny", action="store_true", help=f"use {TINY_MODEL} instead of {REAL_MODEL}")
    parser.add_argument("--steps", type=int, default=20, help="optimiser steps (default 20)")
    arguments = parser.parse_args()
    path = TINY_MODEL if arguments.tiny else REAL_MODEL
    lr = 1e-3 if arguments.tiny else 1e-5
    if arguments.address:
        asyncio.run(recipe(arguments.address, path, arguments.steps, lr))
        return
    with LocalService() as service:
        print(f"started orvel-local at {service.address}; follow the job on {service.http_url}")
        asyncio.run(recipe(service.address, path, arguments.steps, lr))


if __name__ == "__main__":
    main()
