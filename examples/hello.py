"""A first recipe: spawn a model on a local service, talk to it, score with a reward model, then
fine-tune a model on a few conversations, evaluate it, save it and generate from the saved model.
It reports its work as a job: stages, progress, and one evaluation artifact.

    python3 examples/hello.py                    # starts the bundled orvel-local
    python3 examples/hello.py ws://HOST:PORT     # or talks to a service that is already running

The client's own log lines are quietened to warnings; set TESSEL_LOGGING_LEVEL=info to see them.
"""

import asyncio
import json
import os
import sys
import time

from tessel_orvel import (
    EvalSample,
    EvalSampleInteraction,
    EvaluationArtifactBase,
    Grade,
    InferenceModel,
    OrvelClient,
    OrvelJobNotifier,
    StringThread,
    get_client,
)
from tessel_orvel_local import LocalService

os.environ.setdefault("TESSEL_LOGGING_LEVEL", "warn")

FACTS = [
    ("What is the capital of France?", "Paris is the capital of France."),
    ("What is the capital of Italy?", "Rome is the capital of Italy."),
    ("What is the capital of Spain?", "Madrid is the capital of Spain."),
]
STAGES = ["inference", "fine-tuning", "evaluation"]


def progress_line(label: str, fraction: float, detail: str = "") -> None:
    """One line redrawn in place on a terminal; only the finished line elsewhere."""
    if not sys.stdout.isatty() and fraction < 1.0:
        return
    filled = int(fraction * 20)
    print(f"\r  {label:<10} [{'#' * filled}{'.' * (20 - filled)}] {fraction:4.0%} {detail}", end="", flush=True)


async def spawn(client: OrvelClient, path: str, name: str, scoring: bool = False) -> InferenceModel:
    builder = client.model(path, tokens_to_generate=48)
    if scoring:
        builder = builder.into_scoring_model()
    future = await builder.spawn_inference_with_progress(name)
    fraction = 0.0
    while fraction < 1.0:
        fraction = await future._await_progress()
        progress_line(name, fraction, "loading")
    print()
    return await future.get()


async def talk(client: OrvelClient, job: OrvelJobNotifier) -> None:
    print("== inference")
    stage = job.stage_notifier("inference")
    model = await spawn(client, "orvel-tiny", "chat")
    thread = StringThread([("system", "You answer briefly.")]).user("Where is Paris?")
    reply = await model.top_p(0.9).generate(thread)
    print(f"  reply: {reply.completion()!r}")
    stage.report_progress(tot_num_samples=3, processed_num_samples=1)

    tokens = await model.tokenize("Paris")
    print(f"  'Paris' tokenizes to {tokens} and back to {await model.detokenize(tokens)!r}")

    per_token = await model.logprobs_per_token(await model.tokenize_thread(reply))
    print(f"  log-probabilities of the reply's first tokens: {[round(p, 2) for p in per_token[:6]]}")
    print(f"  log-probability of the whole reply: {await model.logprobs(reply):.2f}")
    stage.report_progress(tot_num_samples=3, processed_num_samples=2)

    judge = await spawn(client, "orvel-tiny", "judge", scoring=True)
    print(f"  reward of the reply: {await judge.score_last_token(reply):.4f}")
    stage.report_progress(tot_num_samples=3, processed_num_samples=3)

    await model.dealloc()
    await judge.dealloc()
    print("  freed both models")


async def fine_tune(client: OrvelClient, job: OrvelJobNotifier) -> str:
    print("== fine-tuning")
    stage = job.stage_notifier("fine-tuning")
    future = await client.model("orvel-tiny").spawn_train_with_progress("student", 4096)
    model = await future.get()
    threads = [StringThread([("user", q)]).assistant(a) for q, a in FACTS]
    before = await model.logprobs(threads[0])

    started = time.monotonic()
    steps = 50
    for step in range(1, steps + 1):
        await asyncio.gather(*(model.train_language_modelling(t) for t in threads))
        metrics = await model.optim_step(lr=0.05, wd=0.0, max_grad_norm=1.0)
        progress_line("training", step / steps, f"loss {metrics['loss']:.3f}")
        stage.report_progress(tot_num_samples=steps * len(threads), processed_num_samples=step * len(threads))
    print(f"\n  {steps} steps in {time.monotonic() - started:.1f} s")

    after = await model.logprobs(threads[0])
    print(f"  log-probability of {FACTS[0][1]!r}: {before:.1f} before, {after:.1f} after")

    key = await model.save("orvel-tiny-capitals")
    stage.report_progress(tot_num_samples=steps * len(threads), processed_num_samples=steps * len(threads),
                          checkpoints=[key])
    await model.dealloc()  # free it while the session is open
    print(f"  saved as {key!r}")
    return key


async def evaluate(client: OrvelClient, job: OrvelJobNotifier, key: str) -> None:
    print("== evaluation")
    stage = job.stage_notifier("evaluation")
    saved = await spawn(client, key, "capitals")
    samples = []
    for done, (question, answer) in enumerate(FACTS, start=1):
        reply = await saved.temperature(0.6).generate(StringThread([("user", question)]))
        said = reply.completion() or ""
        capital = answer.split()[0]
        grade = Grade(1.0 if capital in said else 0.0, "mentions-capital", f"looked for {capital!r}")
        samples.append(EvalSample(EvalSampleInteraction(reply, source=key), [grade], "capitals"))
        stage.report_progress(tot_num_samples=len(FACTS), processed_num_samples=done)
        print(f"  {question!r} -> {said!r}")

    await saved.dealloc()

    artifact = EvaluationArtifactBase("capitals", None, "capitals-eval", samples=len(samples))
    job.register_artifact(artifact.artifact)
    first = json.loads(EvaluationArtifactBase.samples_to_tessel_json(samples)[0])
    print(f"  registered the evaluation artifact; first sample graded {first['grades'][0]['value']}")


async def recipe(address: str) -> None:
    with await get_client(address, num_gpus=1) as client:
        print(f"opened session {client.session_id()}")
        page = json.loads(await client.get_grader_config("hello"))["orvel_url"]
        print(f"follow the job on {page}")
        job = OrvelJobNotifier(client, "hello-recipe")
        job.register_stages(STAGES)
        await talk(client, job)
        key = await fine_tune(client, job)
        await evaluate(client, job, key)
    print("closed the session")


def main() -> None:
    if len(sys.argv) > 1:
        asyncio.run(recipe(sys.argv[1]))
        return
    with LocalService() as service:
        print(f"started orvel-local at {service.address}")
        asyncio.run(recipe(service.address))
        if sys.stdin.isatty():
            input("the job's page stays up until you press Enter ")


if __name__ == "__main__":
    main()
