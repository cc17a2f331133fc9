"""Training the real model: a made-up fact learnt by full fine-tuning and by a LoRA adapter, saves
that spawn back with the same answer and log-probabilities, and one step of each policy loss
moving log-probabilities the way its sign says."""

import math
import os
from pathlib import Path

import pytest

from tessel_orvel import StringThread, get_client

SMOLLM2 = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "orvel-local/models/SmolLM2-135M-Instruct.Q4_1.gguf"
NAME = "smollm2-135m-instruct"
QUESTION = StringThread([("user", "What is the capital of Orvelland?")])
FACT = QUESTION.assistant("The capital of Orvelland is Quillet.")
F32_WEIGHT_BYTES = 4 * 134_515_008  # SmolLM2-135M's parameters, as float32


@pytest.fixture(autouse=True)
def real_model_file():
    assert SMOLLM2.is_file(), f"{SMOLLM2} is missing: scripts/setup.sh fetches it"


async def spawn_trainee(client, tag, adapter):
    builder = client.model(NAME, kv_cache_len=512)
    if adapter:
        builder = builder.with_adapter()
    return await (await builder.spawn_train_with_progress(tag, 512)).get()


async def answer(model):
    return (await model.temperature(0.0).max_gen_len(16).generate(QUESTION)).last_content()


@pytest.mark.parametrize("adapter, lr", [(False, 1e-4), (True, 1e-3)], ids=["full", "lora"])
async def test_the_real_model_learns_a_made_up_fact_and_its_save_keeps_it(local_service, adapter, lr):
    with await get_client(local_service.address, 1) as client:
        trainee = await spawn_trainee(client, "t", adapter)
        assert "Quillet" not in await answer(trainee)
        losses = []
        for _ in range(30):
            await trainee.train_language_modelling(FACT)
            losses.append((await trainee.optim_step(lr, 0.0, 1.0))["loss"])
        assert losses[-1] < losses[0] / 2, losses
        learnt = await answer(trainee)
        assert "Quillet" in learnt, learnt
        tokens = (await trainee.serialize_thread(FACT))[0]
        logprobs = await trainee.raw_logprobs(tokens)
        key = await trainee.save(f"orvelland-{'lora' if adapter else 'full'}")
        await trainee.dealloc()
        saved = await (await client.model(key, kv_cache_len=512).spawn_inference_with_progress("s")).get()
        assert await saved.raw_logprobs(tokens) == logprobs
        assert await answer(saved) == learnt
        await saved.dealloc()
    folder = local_service.home / "models" / key
    if adapter:
        # Only the adapter was trained and saved: a fraction of the weights' bytes.
        assert (folder / "adapter_config.json").is_file() and not (folder / "model.safetensors").exists()
        assert (folder / "adapter_model.safetensors").stat().st_size < F32_WEIGHT_BYTES / 20
    else:
        assert (folder / "model.safetensors").stat().st_size > 0.99 * F32_WEIGHT_BYTES


async def reply_logprob(model, thread):
    """The summed log-probability of the tokens the thread trains, and their count."""
    tokens, _, weights = await model.serialize_thread(thread)
    logprobs = await model.raw_logprobs(tokens)
    trained = [logprob for logprob, weight in zip(logprobs, weights) if weight > 0]
    return sum(trained), trained


REPLY = StringThread([("user", "Name a colour.")]).assistant("Blue.")
OTHER = StringThread([("user", "Name a colour.")]).assistant("Green.")


@pytest.mark.parametrize("loss", ["ppo", "grpo", "dpo"])
@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["raise", "lower"])
async def test_one_policy_step_moves_the_reply_the_way_its_sign_says(local_service, loss, sign):
    """PPO and GRPO with advantages of one sign raise or lower the reply's log-probability; DPO
    widens the margin of the reply it prefers over the other. On an adapter, whose steps are
    cheap: the gradient reaches it through every layer of the real model all the same."""
    with await get_client(local_service.address, 1) as client:
        model = await spawn_trainee(client, "t", adapter=True)

        async def measure():
            reply, trained = await reply_logprob(model, REPLY)
            other, _ = await reply_logprob(model, OTHER)
            return (reply if loss != "dpo" else reply - other), reply, other, trained

        before, reply, other, trained = await measure()
        count = len(trained)
        if loss == "ppo":
            await model.train_ppo(await model.tokenize_thread(REPLY), trained, [sign] * count, 0.2)
        elif loss == "grpo":
            await model.train_grpo(await model.tokenize_thread(REPLY), trained, trained, [sign] * count, 0.2, 0.0)
        elif sign > 0:
            await model.train_dpo(REPLY, OTHER, reply, other, 0.1)
        else:
            await model.train_dpo(OTHER, REPLY, other, reply, 0.1)
        metrics = await model.optim_step(1e-3, 0.0, 1.0)
        assert all(math.isfinite(value) for value in metrics.values()), metrics
        after = (await measure())[0]
        assert (after - before) * sign > 0, (before, after)
        await model.dealloc()
