"""The training API against a recording orvel-local: how each training method packs its
TrainRequest, optimiser steps and their metrics, saves, inference access, and a short
fine-tuning run end to end.

Expected requests are derived from the weights the service serializes the same thread with, so
they follow the service's tokenizer instead of restating it."""

import asyncio
import gc
import json

import pytest

from tessel_orvel import InferenceModel, OrvelError, StringThread, TrainingModel, get_client

# ---- helpers ------------------------------------------------------------------------------------


@pytest.fixture
async def client(recording_service):
    with await get_client(recording_service.address, 1) as opened:
        yield opened


async def spawn_trainee(client, tag="t", scoring=False):
    builder = client.model("tiny", kv_cache_len=4096)
    if scoring:
        builder = builder.into_scoring_model()
    return await (await builder.spawn_train_with_progress(tag, 8192)).get()


@pytest.fixture
async def trainee(client):
    return await spawn_trainee(client)


@pytest.fixture
async def scorer(client):
    """A training model with a value head, for the value losses."""
    return await spawn_trainee(client, scoring=True)


def thread_from_turns(*turns):
    """A StringThread from (role, text, flavor, mult) tuples."""
    return StringThread.from_json(
        json.dumps(
            {
                "turns": [
                    [{"role": role, "content": [{"Text": text}]}, {"flavor": flavor, "mult": mult}]
                    for role, text, flavor, mult in turns
                ],
                "uuid": None,
            }
        )
    )


def floats(values):
    return {"Floats": {"data": list(values)}}


def scattered(values, weights):
    """`values` placed in order where the weight is not zero, zeros elsewhere."""
    remaining = iter(values)
    return [next(remaining) if weight != 0.0 else 0.0 for weight in weights]


def trained(weights):
    return sum(1 for weight in weights if weight > 0)


# Trained: the reply "ok" and its end token, three tokens; the user turn is not trained.
SHORT = StringThread([("user", "a")]).assistant("ok")


# ---- single-sample losses -----------------------------------------------------------------------


async def test_language_modelling_request(trainee, recorded):
    tokens, _, weights = await trainee.serialize_thread(SHORT)
    assert await trainee.train_language_modelling(SHORT) is None
    assert recorded.last("TrainRequest") == {
        "model_tag": "t",
        "tokens": tokens,
        "image_tokens": [],
        "loss_target": weights[1:],
        "loss_qualifier": "tessel.loss/cross_entropy_loss",
        "adapter_idx": None,
        "loss_args": {},
        "cum_lens": [0, len(tokens)],
    }


# The losses that take values per trained token: method, its arguments from a maker of value
# lists, loss qualifier, whether it trains the value head, whether its lists are shifted, the
# names the lists are sent under, and the scalars as sent.
PER_TOKEN_LOSSES = [
    (
        "train_ppo",
        lambda v: ([v(-0.5), v(0.75)], {"clip_range": 0.25}),
        "tessel.loss/ppo_loss",
        False,
        True,
        ["trajectory_logprobs", "advantages"],
        {"clip_range": {"Float": 0.25}},
    ),
    (
        "train_grpo",
        lambda v: ([v(-0.5), v(-0.25), v(2.0)], {"clip_range": 0.125, "kl_beta": 0.5}),
        "tessel.loss/grpo_loss",
        False,
        True,
        ["trajectory_logprobs", "reference_logprobs", "advantages"],
        {"clip_range": {"Float": 0.125}, "kl_beta": {"Float": 0.5}},
    ),
    (
        "train_trust_region_mse",
        lambda v: ([v(1.5), v(-1.0)], {"clip_range": 0.5}),
        "tessel.loss/tr_mse_loss",
        True,
        False,
        ["returns", "initial_values"],
        {"clip_range": {"Float": 0.5}},
    ),
    (
        "train_mse_per_token",
        lambda v: ([v(0.25)], {}),
        "tessel.loss/mse_loss_no_mask",
        True,
        False,
        ["target_value"],
        {},
    ),
]


@pytest.mark.parametrize("method, arguments, qualifier, value_head, shifted, names, scalars", PER_TOKEN_LOSSES)
@pytest.mark.parametrize("surplus", [0, 3])
async def test_per_token_losses_scatter_values_over_trained_tokens(
    client, recorded, method, arguments, qualifier, value_head, shifted, names, scalars, surplus
):
    trainee = await spawn_trainee(client, scoring=value_head)
    # Trained: the reply "ok" and its end token; the values are distinct per list and position.
    thread = await trainee.tokenize_thread(SHORT)
    tokens, _, weights = await trainee.serialize_tokenized_thread(thread)
    count = trained(weights)
    assert count == 3

    def values(base):
        return [base + 0.0625 * i for i in range(count + surplus)]

    lists, keywords = arguments(values)
    await getattr(trainee, method)(thread, *lists, **keywords)

    request = recorded.last("TrainRequest")
    cut = 1 if shifted else 0
    expected_args = {name: floats(scattered(given[:count], weights)[cut:]) for name, given in zip(names, lists)}
    expected_args.update(scalars)
    assert request["loss_qualifier"] == qualifier
    assert request["tokens"] == tokens
    assert request["loss_target"] == weights[cut:]
    assert request["loss_args"] == expected_args
    assert request["cum_lens"] == [0, len(tokens)]


@pytest.mark.parametrize("method, arguments, qualifier, value_head, shifted, names, scalars", PER_TOKEN_LOSSES)
async def test_too_few_values_fail_before_sending(
    client, recorded, method, arguments, qualifier, value_head, shifted, names, scalars
):
    trainee = await spawn_trainee(client, scoring=value_head)
    thread = await trainee.tokenize_thread(SHORT)
    lists, keywords = arguments(lambda base: [base, base])  # two values for three trained tokens
    with pytest.raises(OrvelError, match="Vector doesn't match mask"):
        await getattr(trainee, method)(thread, *lists, **keywords)
    assert recorded.of("TrainRequest") == []
    assert await trainee.tokenize("a") == [97]


async def test_weights_follow_the_turn_flavours(trainee, recorded):
    """[0, ..., 0, w, w] shapes come from the flavours: LastToken trains the end token only."""
    thread = await trainee.tokenize_thread(
        thread_from_turns(("user", "q", "PerToken", 0.0), ("assistant", "abc", "LastToken", 1.0))
    )
    _, _, weights = await trainee.serialize_tokenized_thread(thread)
    assert trained(weights) == 1 and weights[-1] == 1.0
    await trainee.train_ppo(thread, [-0.5], [2.0], 0.25)
    request = recorded.last("TrainRequest")
    assert request["loss_args"]["trajectory_logprobs"] == floats([0.0] * (len(weights) - 2) + [-0.5])
    assert request["loss_args"]["advantages"] == floats([0.0] * (len(weights) - 2) + [2.0])


async def test_mse_sets_the_target_at_the_one_trained_token(scorer, recorded):
    thread = thread_from_turns(("user", "rate me", "PerToken", 0.0), ("assistant", "fine", "LastToken", 1.0))
    tokens, _, weights = await scorer.serialize_thread(thread)
    await scorer.train_mse(thread, 0.5)
    request = recorded.last("TrainRequest")
    assert request["loss_qualifier"] == "tessel.cookbook.utils.loss/mse_loss"
    assert request["tokens"] == tokens
    assert request["loss_target"] == weights
    assert request["loss_args"] == {"target_value": floats([0.0] * (len(tokens) - 1) + [0.5])}


async def test_mse_on_more_than_one_trained_token_fails(scorer, recorded):
    with pytest.raises(OrvelError, match="Vector doesn't match mask"):
        await scorer.train_mse(SHORT, 0.5)
    assert recorded.of("TrainRequest") == []


async def test_a_thread_without_trained_tokens_takes_no_values(trainee, recorded):
    thread = await trainee.tokenize_thread(StringThread())
    tokens, _, weights = await trainee.serialize_tokenized_thread(thread)
    assert len(tokens) == len(weights) >= 1
    await trainee.train_ppo(thread, [], [], 0.1)
    assert recorded.last("TrainRequest")["loss_target"] == weights[1:]


# ---- pair losses --------------------------------------------------------------------------------

GOOD = StringThread([("user", "pick")]).assistant("yes, gladly")
BAD = StringThread([("user", "pick")]).assistant("no")


async def test_ranking_sends_the_rejected_sample_first(scorer, recorded):
    good_tokens, _, good_weights = await scorer.serialize_thread(GOOD)
    bad_tokens, _, bad_weights = await scorer.serialize_thread(BAD)
    await scorer.train_ranking(GOOD, BAD)
    request = recorded.last("TrainRequest")
    assert request["loss_qualifier"] == "tessel.loss/ranking_loss"
    assert request["tokens"] == bad_tokens + good_tokens
    assert request["cum_lens"] == [0, len(bad_tokens), len(bad_tokens) + len(good_tokens)]
    assert request["loss_target"] == bad_weights + good_weights
    assert request["loss_args"] == {}
    assert request["image_tokens"] == []


async def test_dpo_request(trainee, recorded):
    good_tokens, _, good_weights = await trainee.serialize_thread(GOOD)
    bad_tokens, _, bad_weights = await trainee.serialize_thread(BAD)
    await trainee.train_dpo(GOOD, BAD, -1.5, -2.0, 0.1)
    request = recorded.last("TrainRequest")
    assert request["loss_qualifier"] == "tessel.loss/dpo_loss"
    assert request["tokens"] == bad_tokens + good_tokens
    assert request["cum_lens"] == [0, len(bad_tokens), len(bad_tokens) + len(good_tokens)]
    assert request["loss_target"] == [1.0]
    args = request["loss_args"]
    assert set(args) == {"ref_good_logprobs", "ref_bad_logprobs", "completion_lens", "beta"}
    assert args["ref_good_logprobs"] == floats([-1.5])
    assert args["ref_bad_logprobs"] == floats([-2.0])
    assert args["completion_lens"] == {"Ints": {"data": [trained(bad_weights), trained(good_weights)]}}
    assert args["completion_lens"]["Ints"]["data"] == [len("no") + 1, len("yes, gladly") + 1]
    assert args["beta"]["Float"] == pytest.approx(0.1, rel=1e-6)


# ---- arguments ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda m, s, t: m.train_ppo(t, "abc", [1.0], 0.1), "trajectory_logprobs"),
        (lambda m, s, t: m.train_ppo(t, [1.0], ["x"], 0.1), "advantages"),
        (lambda m, s, t: m.train_ppo(s, [1.0], [1.0], 0.1), "thread"),
        (lambda m, s, t: m.train_grpo(t, [1.0], 5, [1.0], 0.1, 0.1), "reference_logprobs"),
        (lambda m, s, t: m.train_trust_region_mse(t, [1.0], None, 0.1), "clip_center"),
        (lambda m, s, t: m.train_mse_per_token(t, "1"), "targets"),
        (lambda m, s, t: m.train_language_modelling(t), "thread"),
        (lambda m, s, t: m.train_mse(s, "0.5"), "target"),
        (lambda m, s, t: m.train_ranking(s, None), "neg_thread"),
        (lambda m, s, t: m.train_dpo(s, s, -1.0, -1.0, "b"), "beta"),
        (lambda m, s, t: m.save(3), "model_name"),
    ],
)
async def test_wrong_arguments_fail_when_called_and_send_nothing(trainee, recorded, call, argument):
    tokenized = await trainee.tokenize_thread(SHORT)
    sent = recorded.count()
    with pytest.raises(TypeError, match=argument):
        call(trainee, SHORT, tokenized)
    await asyncio.sleep(0)
    assert recorded.count() == sent
    assert await trainee.tokenize("a") == [97]


# ---- optimiser steps, saves and inference access ------------------------------------------------


async def test_optimiser_steps_count_across_copies(trainee, recorded):
    await trainee.train_language_modelling(SHORT)
    first = await trainee.optim_step(0.01, 0.0, 1.0)
    second = await trainee.optim_step(0.25, 0.5, 2.0)
    copy = trainee.top_p(0.5)
    assert type(copy) is TrainingModel
    third = await copy.optim_step(0.01, 0.0, 1.0)
    steps = recorded.of("OptimStep")
    assert [step["step"] for step in steps] == [1, 2, 3]
    assert steps[1] == {
        "lr": 0.25,
        "wd": 0.5,
        "max_grad_norm": 2.0,
        "step": 2,
        "model_tag": "t",
        "adapter_idx": None,
        "request_id": None,
    }
    # The metrics of each step, fetched after it, report its number.
    assert [metrics["step"] for metrics in (first, second, third)] == [1.0, 2.0, 3.0]
    assert recorded.of("SerializedPython") == [{"serialized_body": '{"type":"GetLogs"}'}] * 3
    assert first["loss"] > 0.0 and second["loss"] == 0.0  # no training between the first and second step
    for metrics in (first, second, third):
        assert all(isinstance(key, str) and type(value) is float for key, value in metrics.items())


async def test_a_failed_step_still_takes_its_number(trainee, recorded):
    with pytest.raises(OrvelError, match="lr is negative"):
        await trainee.optim_step(-1.0, 0.0, 1.0)
    assert (await trainee.optim_step(0.01, 0.0, 1.0))["step"] == 2.0
    assert [step["step"] for step in recorded.of("OptimStep")] == [1, 2]
    # A failed step fetches no metrics.
    assert len(recorded.of("SerializedPython")) == 1


async def test_a_worker_error_shows_each_message_on_its_own_line(trainee):
    with pytest.raises(OrvelError) as excinfo:
        await trainee.optim_step(0.01, -1.0, 1.0)
    assert str(excinfo.value) == 'WorkerError: [\n    "wd is negative",\n]'


async def test_a_loss_the_service_refuses_raises_its_text(trainee):
    with pytest.raises(OrvelError, match=r'ranking_loss: model \\"t\\" has no scalar head'):
        await trainee.train_ranking(GOOD, BAD)
    assert await trainee.tokenize("a") == [97]


async def test_a_second_training_model_counts_on_its_own(client, trainee, recorded):
    await trainee.optim_step(0.01, 0.0, 1.0)
    other = await (await client.model("tiny", kv_cache_len=4096).spawn_train_with_progress("u", 8192)).get()
    await other.optim_step(0.01, 0.0, 1.0)
    assert [(step["model_tag"], step["step"]) for step in recorded.of("OptimStep")] == [("t", 1), ("u", 1)]


async def test_save_request_and_key(trainee, recorded):
    key = await trainee.save("my-model")
    assert recorded.last("Save")["save_path"] == "model_name://my-model"
    assert recorded.last("Save")["model_tag"] == "t"
    assert key == "my-model"  # orvel-local's key of a save is its name


async def test_clone_inf_spawns_an_inference_copy(trainee, recorded):
    clone = await trainee.clone_inf()
    assert type(clone) is InferenceModel
    spawned = recorded.last("Spawn")
    assert spawned["model_tag"] == "t_clone"
    assert spawned["is_trainable"] is False and spawned["max_seqlen_train"] == 0
    assert spawned["kv_cache_len"] == 4096 and spawned["model_path"] == "model_registry://tiny"
    assert await clone.tokenize("a") == [97]
    assert recorded.last("Tokenize")["model_tag"] == "t_clone"
    # The clone has its own instance, with the trainee's weights at spawn time.
    tokens = (await clone.serialize_thread(SHORT))[0]
    assert await clone.raw_logprobs(tokens) == await trainee.raw_logprobs(tokens)


async def test_inf_shares_the_instance(trainee, recorded):
    inference = trainee.top_p(0.5).inf()
    assert type(inference) is InferenceModel
    assert inference.get_builder_args() == trainee.get_builder_args()
    await inference.generate(StringThread([("user", "a")]))
    chat = recorded.last("ChatRequest")
    assert chat["model_tag"] == "t" and chat["create_params"]["top_p"] == 0.5
    del inference
    gc.collect()
    await trainee.tokenize("a")
    assert recorded.of("DeallocModel") == []
    assert [name for name, _ in recorded.all()].count("Spawn") == 1


# ---- end to end ---------------------------------------------------------------------------------

CONVERSATION = StringThread([("user", "What colour is the sky?")]).assistant("The sky is blue.")


async def test_fine_tuning_raises_the_likelihood_of_the_reply_and_saves_it(local_service):
    with await get_client(local_service.address, 1) as client:
        trainee = await spawn_trainee(client)
        before = await trainee.logprobs(CONVERSATION)
        losses = []
        for _ in range(30):
            await trainee.train_language_modelling(CONVERSATION)
            losses.append((await trainee.optim_step(0.05, 0.0, 1.0))["loss"])
        after = await trainee.logprobs(CONVERSATION)
        assert after > before
        assert losses[-1] < losses[0]
        key = await trainee.save("sky")
        tokens = (await trainee.serialize_thread(CONVERSATION))[0]
        trained_logprobs = await trainee.raw_logprobs(tokens)
    # A new session spawns the save back under its key.
    with await get_client(local_service.address, 1) as client:
        saved = await (await client.model(key, kv_cache_len=4096).spawn_inference_with_progress("s")).get()
        assert await saved.raw_logprobs(tokens) == trained_logprobs
        assert await saved.logprobs(CONVERSATION) == after
        fresh = await (await client.model("tiny").spawn_inference_with_progress("fresh")).get()
        assert await fresh.logprobs(CONVERSATION) == before


async def test_value_training_moves_the_last_score_to_the_target(client):
    scorer = await spawn_trainee(client, scoring=True)
    thread = thread_from_turns(("user", "rate me", "PerToken", 0.0), ("assistant", "fine", "LastToken", 1.0))
    before = await scorer.score_last_token(thread)
    target = before + 1.0
    for _ in range(20):
        await scorer.train_mse(thread, target)
        await scorer.optim_step(0.05, 0.0, 1.0)
    after = await scorer.score_last_token(thread)
    assert abs(after - target) < 0.5 * abs(before - target)
