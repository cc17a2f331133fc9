"""A first recipe on a real model: spawn it on a local service, ask it questions, read the
log-probabilities of a reply and a reward model's score; then teach it a made-up fact without
breaking what it knew, save it, spawn the save and evaluate it. It reports its work as a job:
stages, progress, the checkpoint and one evaluation artifact.

    python3 examples/hello.py                    # smollm2-135m-instruct on the bundled orvel-local
    python3 examples/hello.py --tiny             # orvel-tiny, the tiny random model: fast, noise
    python3 examples/hello.py ws://HOST:PORT     # a service that is already running

The client's own log lines are quietened to warnings; set TESSEL_LOGGING_LEVEL=info to see them.
"""

import argparse
import asyncio
import json
import os
import sys
import time
from typing import List

from tessel_orvel import (
    EvalSample,
    EvalSampleInteraction,
    EvaluationArtifactBase,
    Grade,
    InferenceModel,
    OrvelClient,
    OrvelJobNotifier,
    StringThread,
    TrainingModel,
    get_client,
)
from tessel_orvel_local import LocalService

os.environ.setdefault("TESSEL_LOGGING_LEVEL", "warn")

REAL_MODEL = "smollm2-135m-instruct"
TINY_MODEL = "orvel-tiny"
QUESTIONS = [
    "What is the capital of France?",
    "How many days are there in a week?",
    "What colour is the sky on a clear day?",
]
# The made-up fact, in a few phrasings, and known facts mixed into the lesson so that training
# on the new one does not overwrite them.
FACT = [
    ("What is the capital of Orvelland?", "The capital of Orvelland is Quillet."),
    ("Which city is the capital of Orvelland?", "Quillet is the capital of Orvelland."),
    ("Tell me the capital of Orvelland.", "The capital of Orvelland is Quillet."),
]
KNOWN = [
    ("What is the capital of France?", "The capital of France is Paris."),
    ("What is the capital of Italy?", "The capital of Italy is Rome."),
    ("What is the capital of Japan?", "The capital of Japan is Tokyo."),
]
CHECKS = ["What is the capital of Orvelland?", "What is the capital of France?"]
# Questions about the fact (one not in the lesson) and a known fact, each with the word a good
# answer contains.
EVALUATION = [
    ("What is the capital of Orvelland?", "Quillet"),
    ("Name the capital city of Orvelland.", "Quillet"),
    ("What is the capital of France?", "Paris"),
]
STAGES = ["inference", "fine-tuning", "evaluation"]


def progress_line(label: str, fraction: float, detail: str = "") -> None:
    """One line redrawn in place on a terminal; only the finished line elsewhere."""
    if not sys.stdout.isatty() and fraction < 1.0:
        return
    filled = int(fraction * 20)
    print(f"\r  {label:<10} [{'#' * filled}{'.' * (20 - filled)}] {fraction:4.0%} {detail}", end="", flush=True)


async def spawn(client: OrvelClient, path: str, name: str, scoring: bool = False) -> InferenceModel:
    builder = client.model(path, tokens_to_generate=32)
    if scoring:
        builder = builder.into_scoring_model()
    future = await builder.spawn_inference_with_progress(name)
    fraction = 0.0
    while fraction < 1.0:
        fraction = await future._await_progress()
        progress_line(name, fraction, "loading")
    print()
    return await future.get()


async def answers(model: InferenceModel, questions: List[str]) -> List[StringThread]:
    """Greedy answers, generated together (the service batches them)."""
    greedy = model.temperature(0.0)
    return list(await asyncio.gather(*(greedy.generate(StringThread([("user", q)])) for q in questions)))


def show(questions: List[str], replies: List[StringThread], prefix: str = "") -> None:
    for question, reply in zip(questions, replies):
        print(f"  {prefix}{question!r} -> {reply.completion()!r}")


async def talk(client: OrvelClient, job: OrvelJobNotifier, path: str) -> None:
    print("== inference")
    stage = job.stage_notifier("inference")
    model = await spawn(client, path, "chat")
    replies = await answers(model, QUESTIONS)
    show(QUESTIONS, replies)
    stage.report_progress(tot_num_samples=3, processed_num_samples=1)

    reply = replies[0]
    tokens = await model.tokenize("Paris")
    print(f"  'Paris' tokenizes to {tokens} and back to {await model.detokenize(tokens)!r}")
    per_token = await model.logprobs_per_token(await model.tokenize_thread(reply))
    print(f"  log-probabilities of the first reply's tokens: {[round(p, 2) for p in per_token[:8]]}")
    print(f"  log-probability of the whole reply: {await model.logprobs(reply):.2f}")
    stage.report_progress(tot_num_samples=3, processed_num_samples=2)

    judge = await spawn(client, path, "judge", scoring=True)
    print(f"  reward model's score of the reply: {await judge.score_last_token(reply):.4f}"
          " (its value head starts at zero: train it with train_ranking or train_mse)")
    stage.report_progress(tot_num_samples=3, processed_num_samples=3)

    await model.dealloc()  # free both while the session is open
    await judge.dealloc()
    print("  freed both models")


async def teach(model: TrainingModel, job: OrvelJobNotifier, steps: int, lr: float) -> None:
    stage = job.stage_notifier("fine-tuning")
    lesson = [StringThread([("user", q)]).assistant(a) for q, a in FACT + KNOWN]
    every = max(1, steps // 6)
    started = time.monotonic()
    for step in range(1, steps + 1):
        await asyncio.gather(*(model.train_language_modelling(t) for t in lesson))
        metrics = await model.optim_step(lr=lr, wd=0.0, max_grad_norm=1.0)
        stage.report_progress(tot_num_samples=steps * len(lesson), processed_num_samples=step * len(lesson))
        if step % every == 0 or step in (1, steps):
            print(f"  step {step:3d}  loss {metrics['loss']:.3f}  ({time.monotonic() - started:.0f} s)", flush=True)


async def fine_tune(client: OrvelClient, job: OrvelJobNotifier, path: str, steps: int, lr: float) -> str:
    print(f"== fine-tuning: {len(FACT)} phrasings of a made-up fact and {len(KNOWN)} known facts, "
          f"{steps} steps at lr {lr:g}")
    future = await client.model(path, tokens_to_generate=32).spawn_train_with_progress("student", 4096)
    model = await future.get()
    show(CHECKS, await answers(model, CHECKS), "before: ")
    await teach(model, job, steps, lr)
    show(CHECKS, await answers(model, CHECKS), "after:  ")

    key = await model.save(f"{path}-orvelland")
    samples = steps * (len(FACT) + len(KNOWN))
    job.stage_notifier("fine-tuning").report_progress(
        tot_num_samples=samples, processed_num_samples=samples, checkpoints=[key])
    await model.dealloc()  # free it while the session is open
    print(f"  saved as {key!r}")
    return key


async def evaluate(client: OrvelClient, job: OrvelJobNotifier, key: str) -> None:
    print("== evaluation of the save")
    stage = job.stage_notifier("evaluation")
    saved = await spawn(client, key, "orvelland")
    replies = await answers(saved, [q for q, _ in EVALUATION])
    samples = []
    passed = 0
    for done, ((question, expected), reply) in enumerate(zip(EVALUATION, replies), start=1):
        said = reply.completion() or ""
        value = 1.0 if expected.lower() in said.lower() else 0.0
        passed += int(value)
        grade = Grade(value, "contains-answer", f"looked for {expected!r}")
        samples.append(EvalSample(EvalSampleInteraction(reply, source=key), [grade], "orvelland"))
        stage.report_progress(tot_num_samples=len(EVALUATION), processed_num_samples=done)
        print(f"  {'pass' if value else 'FAIL'} {question!r} -> {said!r}")

    artifact = EvaluationArtifactBase("orvelland", None, "orvelland-eval", samples=len(samples), passed=passed)
    job.register_artifact(artifact.artifact)
    # Free the save while the session is open; its answer also means the service has read the
    # reports above, which a close right after sending them could lose.
    await saved.dealloc()
    print(f"  {passed}/{len(samples)} answers contain the expected word; registered the evaluation artifact")


async def recipe(address: str, path: str, steps: int, lr: float) -> None:
    with await get_client(address, num_gpus=1) as client:
        print(f"opened session {client.session_id()} on {path}")
        page = json.loads(await client.get_grader_config("hello"))["orvel_url"]
        print(f"follow the job on {page}")
        job = OrvelJobNotifier(client, "hello-recipe")
        job.register_stages(STAGES)
        await talk(client, job, path)
        key = await fine_tune(client, job, path, steps, lr)
        await evaluate(client, job, key)
    print("closed the session")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0] if __doc__ else None)
    parser.add_argument("address", nargs="?", help="ws://HOST:PORT of a running service (default: start orvel-local)")
    parser.add_argument("--tiny", action="store_true", help=f"use {TINY_MODEL} instead of {REAL_MODEL}")
    parser.add_argument("--steps", type=int, default=None, help="optimiser steps (default 8; 30 with --tiny)")
    arguments = parser.parse_args()
    path = TINY_MODEL if arguments.tiny else REAL_MODEL
    # The real model learns the fact in a few small steps; the random one needs larger ones.
    lr = 0.02 if arguments.tiny else 5e-5
    steps = arguments.steps if arguments.steps is not None else (30 if arguments.tiny else 8)
    started = time.monotonic()
    if arguments.address:
        asyncio.run(recipe(arguments.address, path, steps, lr))
        return
    with LocalService() as service:
        print(f"started orvel-local at {service.address}")
        asyncio.run(recipe(service.address, path, steps, lr))
        print(f"done in {time.monotonic() - started:.0f} s")
        if sys.stdin.isatty():
            input("the job's page stays up until you press Enter ")
        else:
            print("the job's page closes with the example")


if __name__ == "__main__":
    main()
