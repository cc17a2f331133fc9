"""The training API against a recording orvel-local: how each training method packs its
TrainRequest, optimiser steps and their metrics, saves, inference access, and a short
fine-tuning run end to end.

Expected requests are derived from the weights the service serializes the same thread with, so
they follow the service's tokenizer instead of restating it."""

import asyncio
import gc
import json
import math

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
    spawned = await spawn_trainee(client)
    yield spawned
    await spawned.dealloc()  # freed while the client is open


@pytest.fixture
async def scorer(client):
    """A training model with a value head, for the value losses."""
    spawned = await spawn_trainee(client, scoring=True)
    yield spawned
    await spawned.dealloc()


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


async def reply_length(model, text):
    """How many tokens a reply of `text` trains: its content tokens and its end-of-turn token."""
    return len(await model.tokenize(text)) + 1


# Trained: the reply "ok" and its end-of-turn token; the user turn and the chat format's markers
# are not.
SHORT = StringThread([("user", "a")]).assistant("ok")
# Trained: two replies, with the untrained user turn and markers between them.
TWO_REPLIES = StringThread([("user", "a")]).assistant("ok").user("and then?").assistant("yes, gladly")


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
    # Trained: both replies and their end-of-turn tokens, apart; the values are distinct per list
    # and position.
    thread = await trainee.tokenize_thread(TWO_REPLIES)
    tokens, _, weights = await trainee.serialize_tokenized_thread(thread)
    count = trained(weights)
    assert count == await reply_length(trainee, "ok") + await reply_length(trainee, "yes, gladly")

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
    count = trained((await trainee.serialize_tokenized_thread(thread))[2])
    assert count >= 2
    a_tokens = await trainee.tokenize("a")
    lists, keywords = arguments(lambda base: [base] * (count - 1))  # one value short
    with pytest.raises(OrvelError, match="Vector doesn't match mask"):
        await getattr(trainee, method)(thread, *lists, **keywords)
    assert recorded.of("TrainRequest") == []
    assert await trainee.tokenize("a") == a_tokens


async def test_weights_follow_the_turn_flavours(trainee, recorded):
    """The values land where the flavours put weight: LastToken trains the end-of-turn token only,
    the one right after the reply's content, not what the chat format puts after it."""
    thread = await trainee.tokenize_thread(
        thread_from_turns(("user", "q", "PerToken", 0.0), ("assistant", "abc", "LastToken", 1.0))
    )
    tokens, _, weights = await trainee.serialize_tokenized_thread(thread)
    assert trained(weights) == 1
    position = weights.index(1.0)
    content = await trainee.tokenize("abc")
    assert tokens[position - len(content) : position] == content
    await trainee.train_ppo(thread, [-0.5], [2.0], 0.25)
    request = recorded.last("TrainRequest")
    assert request["loss_args"]["trajectory_logprobs"] == floats(scattered([-0.5], weights)[1:])
    assert request["loss_args"]["advantages"] == floats(scattered([2.0], weights)[1:])


async def test_mse_sets_the_target_at_the_one_trained_token(scorer, recorded):
    thread = thread_from_turns(("user", "rate me", "PerToken", 0.0), ("assistant", "fine", "LastToken", 1.0))
    tokens, _, weights = await scorer.serialize_thread(thread)
    assert trained(weights) == 1
    await scorer.train_mse(thread, 0.5)
    request = recorded.last("TrainRequest")
    assert request["loss_qualifier"] == "tessel.cookbook.utils.loss/mse_loss"
    assert request["tokens"] == tokens
    assert request["loss_target"] == weights
    assert request["loss_args"] == {"target_value": floats(scattered([0.5], weights))}


async def test_mse_on_more_than_one_trained_token_fails(scorer, recorded):
    with pytest.raises(OrvelError, match="Vector doesn't match mask"):
        await scorer.train_mse(SHORT, 0.5)
    assert recorded.of("TrainRequest") == []


async def test_a_thread_without_trained_tokens_takes_no_values(trainee, recorded):
    thread = await trainee.tokenize_thread(StringThread([("user", "a")]))
    tokens, _, weights = await trainee.serialize_tokenized_thread(thread)
    assert len(tokens) == len(weights) >= 2 and trained(weights) == 0
    await trainee.train_ppo(thread, [], [], 0.1)
    request = recorded.last("TrainRequest")
    assert request["tokens"] == tokens
    assert request["loss_target"] == weights[1:]
    assert request["loss_args"]["advantages"] == floats([0.0] * (len(tokens) - 1))


async def test_an_empty_thread_fails_before_sending(trainee, recorded):
    # The chat format puts no token before the first turn: nothing to train on.
    thread = await trainee.tokenize_thread(StringThread())
    assert await trainee.serialize_tokenized_thread(thread) == ([], [], [])
    with pytest.raises(OrvelError, match="Empty thread"):
        await trainee.train_ppo(thread, [], [], 0.1)
    assert recorded.of("TrainRequest") == []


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
    assert args["completion_lens"]["Ints"]["data"] == [
        await reply_length(trainee, "no"),
        await reply_length(trainee, "yes, gladly"),
    ]
    assert args["beta"]["Float"] == pytest.approx(0.1, rel=1e-6)


# ---- the losses the service computes ------------------------------------------------------------


def softplus(x):
    return math.log1p(math.exp(x))


async def trained_logprobs(model, thread):
    """(log-probability, weight) of each token the thread trains, in order, from the model."""
    tokens, _, weights = await model.serialize_thread(thread)
    logprobs = await model.raw_logprobs(tokens)  # entry k: token k given the tokens before it
    return [(logprob, weight) for logprob, weight in zip(logprobs, weights) if weight > 0]


def advantages(count):
    return [0.5 * (i + 1) for i in range(count)]


async def train_lm(model, good, bad):
    await model.train_language_modelling(GOOD)


async def train_ppo_on_own_logprobs(model, good, bad):
    thread = await model.tokenize_thread(GOOD)
    await model.train_ppo(thread, [logprob for logprob, _ in good], advantages(len(good)), 0.2)


async def train_mse_per_token(model, good, bad):
    thread = await model.tokenize_thread(GOOD)
    await model.train_mse_per_token(thread, advantages(len(good)))


async def train_dpo_against_itself(model, good, bad):
    # The references are the model's own log-probabilities of the two replies.
    await model.train_dpo(GOOD, BAD, sum(lp for lp, _ in good), sum(lp for lp, _ in bad), 0.5)


def weighted_mean(values, pairs):
    return sum(value * weight for value, (_, weight) in zip(values, pairs)) / sum(weight for _, weight in pairs)


def lm_loss(good, bad):
    return weighted_mean([-logprob for logprob, _ in good], good)


def ppo_loss(good, bad):
    # Each ratio is 1 where the trajectory is the model's own: the loss is the mean advantage, negated.
    return -weighted_mean(advantages(len(good)), good)


def mse_loss(good, bad):
    # The value head is zero at first: the loss is the mean squared target.
    return weighted_mean([target * target for target in advantages(len(good))], good)


def dpo_loss(good, bad):
    # The completion of each sample is its reply and that reply's end-of-turn token, which the
    # references cover exactly: z = 0.
    return softplus(0.0)


# How each loss is trained on GOOD (and BAD), whether on a model with a value head, the loss the
# step must report from the trained tokens' log-probabilities, and the samples sent.
LOSS_VALUES = [
    ("language modelling", train_lm, False, lm_loss, 1),
    ("ppo", train_ppo_on_own_logprobs, False, ppo_loss, 1),
    ("mse per token", train_mse_per_token, True, mse_loss, 1),
    ("dpo", train_dpo_against_itself, False, dpo_loss, 2),
]


@pytest.mark.parametrize(
    "train, value_head, expected, samples", [case[1:] for case in LOSS_VALUES], ids=[case[0] for case in LOSS_VALUES]
)
async def test_a_step_reports_the_loss_of_the_trained_tokens(client, train, value_head, expected, samples):
    trainee = await spawn_trainee(client, scoring=value_head)
    good = await trained_logprobs(trainee, GOOD)
    bad = await trained_logprobs(trainee, BAD)
    await train(trainee, good, bad)
    metrics = await trainee.optim_step(0.0, 0.0, 0.0)  # lr 0: reports the loss, moves nothing
    assert metrics["loss"] == pytest.approx(expected(good, bad), rel=1e-4, abs=1e-4)
    assert metrics["num_samples"] == samples
    assert metrics["num_tokens"] == len(good) + (len(bad) if samples == 2 else 0)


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
    a_tokens = await trainee.tokenize("a")
    sent = recorded.count()
    with pytest.raises(TypeError, match=argument):
        call(trainee, SHORT, tokenized)
    await asyncio.sleep(0)
    assert recorded.count() == sent
    assert await trainee.tokenize("a") == a_tokens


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
    a_tokens = await trainee.tokenize("a")
    with pytest.raises(OrvelError, match=r'ranking_loss: model \\"t\\" has no scalar head'):
        await trainee.train_ranking(GOOD, BAD)
    assert await trainee.tokenize("a") == a_tokens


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
    a_tokens = await trainee.tokenize("a")
    assert await clone.tokenize("a") == a_tokens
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
        await trainee.dealloc()
    # A new session spawns the save back under its key.
    with await get_client(local_service.address, 1) as client:
        saved = await (await client.model(key, kv_cache_len=4096).spawn_inference_with_progress("s")).get()
        assert await saved.raw_logprobs(tokens) == trained_logprobs
        assert await saved.logprobs(CONVERSATION) == after
        fresh = await (await client.model("tiny").spawn_inference_with_progress("fresh")).get()
        assert await fresh.logprobs(CONVERSATION) == before
        await saved.dealloc()
        await fresh.dealloc()


async def test_adapter_training_leaves_the_shared_weights_and_saves_an_adapter(local_service):
    with await get_client(local_service.address, 1) as client:
        base = await (await client.model("tiny").spawn_inference_with_progress("base")).get()
        builder = client.model("tiny", kv_cache_len=4096).with_adapter()
        trainee = await (await builder.spawn_train_with_progress("t", 8192)).get()
        before = await base.logprobs(CONVERSATION)
        assert await trainee.logprobs(CONVERSATION) == before  # a fresh adapter adds nothing
        for _ in range(20):
            await trainee.train_language_modelling(CONVERSATION)
            await trainee.optim_step(0.01, 0.0, 1.0)
        after = await trainee.logprobs(CONVERSATION)
        assert after > before
        assert await base.logprobs(CONVERSATION) == before  # the weights it shares did not move
        key = await trainee.save("sky-adapter")
        tokens = (await trainee.serialize_thread(CONVERSATION))[0]
        trained_logprobs = await trainee.raw_logprobs(tokens)
        await trainee.dealloc()
        await base.dealloc()
    folder = local_service.home / "models" / key
    assert sorted(p.name for p in folder.iterdir() if p.name.startswith("adapter_")) == [
        "adapter_config.json", "adapter_model.safetensors"]
    assert not (folder / "model.safetensors").exists()
    config = json.loads((folder / "adapter_config.json").read_text())
    assert (config["peft_type"], config["r"], config["lora_alpha"]) == ("LORA", 8, 16)
    assert config["base_model_name_or_path"] == "orvel-tiny"
    with await get_client(local_service.address, 1) as client:
        saved = await (await client.model(key).spawn_inference_with_progress("s")).get()
        assert await saved.raw_logprobs(tokens) == trained_logprobs
        await saved.dealloc()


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
