"""A first recipe: spawn a model on a local service, talk to it, score with a reward model, then
fine-tune a model on a few conversations, save it and generate from the saved model.

    python3 examples/hello.py                    # starts the bundled orvel-local
    python3 examples/hello.py ws://HOST:PORT     # or talks to a service that is already running

The client's own log lines are quietened to warnings; set TESSEL_LOGGING_LEVEL=info to see them.
"""

import asyncio
import os
import sys
import time

from tessel_orvel import InferenceModel, OrvelClient, StringThread, TrainingModel, get_client
from tessel_orvel_local import LocalService

os.environ.setdefault("TESSEL_LOGGING_LEVEL", "warn")

FACTS = [
    ("What is the capital of France?", "Paris is the capital of France."),
    ("What is the capital of Italy?", "Rome is the capital of Italy."),
    ("What is the capital of Spain?", "Madrid is the capital of Spain."),
]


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


async def talk(client: OrvelClient) -> None:
    print("== inference")
    model = await spawn(client, "orvel-tiny", "chat")
    thread = StringThread([("system", "You answer briefly.")]).user("Where is Paris?")
    reply = await model.top_p(0.9).generate(thread)
    print(f"  reply: {reply.completion()!r}")

    tokens = await model.tokenize("Paris")
    print(f"  'Paris' tokenizes to {tokens} and back to {await model.detokenize(tokens)!r}")

    per_token = await model.logprobs_per_token(await model.tokenize_thread(reply))
    print(f"  log-probabilities of the reply's first tokens: {[round(p, 2) for p in per_token[:6]]}")
    print(f"  log-probability of the whole reply: {await model.logprobs(reply):.2f}")

    judge = await spawn(client, "orvel-tiny-reward", "judge", scoring=True)
    print(f"  reward of the reply: {await judge.score_last_token(reply):.4f}")

    await model.dealloc()
    await judge.dealloc()
    print("  freed both models")


async def fine_tune(client: OrvelClient) -> None:
    print("== fine-tuning")
    future = await client.model("orvel-tiny").spawn_train_with_progress("student", 4096)
    model: TrainingModel = await future.get()
    threads = [StringThread([("user", q)]).assistant(a) for q, a in FACTS]
    before = await model.logprobs(threads[0])

    started = time.monotonic()
    steps = 50
    for step in range(1, steps + 1):
        await asyncio.gather(*(model.train_language_modelling(t) for t in threads))
        metrics = await model.optim_step(lr=0.05, wd=0.0, max_grad_norm=1.0)
        progress_line("training", step / steps, f"loss {metrics['loss']:.3f}")
    print(f"\n  {steps} steps in {time.monotonic() - started:.1f} s")

    after = await model.logprobs(threads[0])
    print(f"  log-probability of {FACTS[0][1]!r}: {before:.1f} before, {after:.1f} after")

    key = await model.save("orvel-tiny-capitals")
    print(f"  saved as {key!r}")

    saved = await spawn(client, key, "capitals")
    answer = await saved.temperature(0.6).generate(StringThread([("user", FACTS[1][0])]))
    print(f"  the saved model answers {FACTS[1][0]!r} with {answer.completion()!r}")


async def recipe(address: str) -> None:
    with await get_client(address, num_gpus=1) as client:
        print(f"opened session {client.session_id()}")
        await talk(client)
        await fine_tune(client)
    print("closed the session")


def main() -> None:
    if len(sys.argv) > 1:
        asyncio.run(recipe(sys.argv[1]))
        return
    with LocalService() as service:
        print(f"started orvel-local at {service.address}")
        asyncio.run(recipe(service.address))


if __name__ == "__main__":
    main()
