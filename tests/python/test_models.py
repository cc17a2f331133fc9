"""The model API against a recording orvel-local: the builder and its settings, the Spawn
request, spawn futures, the model handle's lifetime, and the inference operations.

Requests are checked where the service sees them, in its recording."""

import asyncio
import gc
import json

import pytest
from conftest import data_url, png

from tessel_orvel import InferenceModel, ModelBuilder, OrvelError, StringThread, TokenizedThread, TrainingModel, get_client

# ---- helpers ------------------------------------------------------------------------------------


@pytest.fixture
async def client(recording_service):
    with await get_client(recording_service.address, 1) as opened:
        yield opened


async def spawn(builder, tag="m"):
    future = await builder.spawn_inference_with_progress(tag)
    return await future.get()


@pytest.fixture
async def model(client):
    spawned = await spawn(client.model("tiny", kv_cache_len=4096, tokens_to_generate=24))
    yield spawned
    await spawned.dealloc()  # freed while the client is open (a no-op when the test freed it)


def turns_and_weights(thread):
    return json.loads(thread.to_json())["turns"]


async def until(condition):
    """Waits, a bounded number of loop turns, until condition() is true."""
    for _ in range(500):
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("condition not reached")


def weights_of(thread):
    return [weight for _, weight in turns_and_weights(thread)]


async def assert_serves(model):
    """The model is live and answers: its tokens of a text read back as that text."""
    tokens = await model.tokenize("ok")
    assert tokens and all(type(token) is int for token in tokens)
    assert await model.detokenize(tokens) == "ok"


async def turn_marker(model):
    """The token that opens a turn in the model's chat format: a special token."""
    tokens, _, _ = await model.serialize_thread(StringThread([("user", "a")]))
    return tokens[0]


# A thread whose turns carry every weight flavour.
MIXED_THREAD = json.dumps(
    {
        "turns": [
            [{"role": "system", "content": [{"Text": "Be brief."}]}, {"flavor": "PerToken", "mult": 1.0}],
            [{"role": "user", "content": [{"Text": "héllo 🙂"}]}, {"flavor": "LastToken", "mult": 0.0}],
            [{"role": "assistant", "content": [{"Text": "Hi"}]}, {"flavor": "Normalized", "mult": 2.0}],
            [{"role": "user", "content": [{"Text": "and?"}]}, {"flavor": "PerToken", "mult": 0.5}],
        ],
        "uuid": None,
    }
)


# ---- the builder --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "path, normalised, api_key",
    [
        ("tiny", "model_registry://tiny", None),
        ("org/model-7b", "model_registry://org/model-7b", None),
        ("model_registry://x", "model_registry://x", None),
        ("model_registry", "model_registry", None),
        ("oai://gpt-4o:8080/p?x=1", "oai://gpt-4o", None),
        ("oai://gpt-4o?api_key=K", "oai://gpt-4o", "K"),
        ("oai://gpt-4o/v1?x=1&api_key=K2#frag", "oai://gpt-4o", "K2"),
        # read as a browser's URL parser reads them (more cases in the C++ tests)
        ("file:///x", "file://", None),
        ("http:///x", "http://x", None),
        ("https://exämple.com/", "https://xn--exmple-cua.com", None),
        ("http://0x7f.1/", "http://127.0.0.1", None),
        ("http://", "model_registry://http://", None),
        ("https://h/?api_key=a+b%21", "https://h", "a b!"),
    ],
)
async def test_model_path_normalisation(client, path, normalised, api_key):
    settings = client.model(path).to_python_dict()
    assert settings["path"] == normalised
    assert settings["api_key"] == api_key


async def test_settings_dict_of_a_fresh_builder(client):
    builder = client.model("tiny", kv_cache_len=5000, tokens_to_generate=100)
    assert isinstance(builder, ModelBuilder)
    settings = builder.to_python_dict()
    assert settings == {
        "tp": None,
        "path": "model_registry://tiny",
        "is_lora": False,
        "inf_info": {
            "kv_cache_len": 5000,
            "create_params": {
                "stop_sequences": [],
                "max_num_tokens": 100,
                "temperature": 1.0,
                "top_p": 1.0,
                "serialized_python": "",
                "max_ttft_ms": 36000000,
            },
        },
        "override_with_scalar_head": False,
        "api_key": None,
    }
    assert list(settings) == ["tp", "path", "is_lora", "inf_info", "override_with_scalar_head", "api_key"]
    assert list(settings["inf_info"]) == ["kv_cache_len", "create_params"]
    assert list(settings["inf_info"]["create_params"]) == [
        "stop_sequences",
        "max_num_tokens",
        "temperature",
        "top_p",
        "serialized_python",
        "max_ttft_ms",
    ]


async def test_default_sizes(client):
    settings = client.model("tiny").to_python_dict()
    assert settings["inf_info"]["kv_cache_len"] == 131072
    assert settings["inf_info"]["create_params"]["max_num_tokens"] == 2048


@pytest.mark.parametrize(
    "refine, key, value",
    [
        (lambda b: b.tp(2), "tp", 2),
        (lambda b: b.with_adapter(), "is_lora", True),
        (lambda b: b.into_scoring_model(), "override_with_scalar_head", True),
        (lambda b: b.api_key("k"), "api_key", "k"),
    ],
)
async def test_refining_returns_a_changed_copy(client, refine, key, value):
    builder = client.model("tiny")
    before = builder.to_python_dict()
    refined = refine(builder)
    assert refined.to_python_dict() == {**before, key: value}
    assert builder.to_python_dict() == before


@pytest.mark.parametrize("tools", ["tool://echo", 5, [1]])
async def test_tools_must_be_a_list_of_str(client, tools):
    with pytest.raises(TypeError, match="tools"):
        client.model("tiny").tools(tools)


# ---- extra parameters ---------------------------------------------------------------------------


class Plain:
    def __str__(self):
        return "plain object"


@pytest.mark.parametrize(
    "kwargs, stored",
    [
        ({"b": 1, "a": [1, (2, 3)], "c": None, "d": True}, '{"a":[1,[2,3]],"b":1,"c":null,"d":true}'),
        ({"o": Plain()}, '{"o":"plain object"}'),
        ({"nested": {"k": (1.5, "s")}}, '{"nested":{"k":[1.5,"s"]}}'),
        ({"text": 'q"é\n'}, '{"text":"q\\"é\\n"}'),
    ],
)
async def test_extra_params_are_sent_as_compact_sorted_json(client, recorded, kwargs, stored):
    await spawn(client.model("tiny").extra_params(**kwargs))
    assert recorded.last("Spawn")["extra_params"] == stored


async def test_an_integer_beyond_64_bits_becomes_a_json_float(client, recorded):
    await spawn(client.model("tiny").extra_params(big=2**70, small=-(2**63), top=2**64 - 1))
    stored = recorded.last("Spawn")["extra_params"]
    values = json.loads(stored)
    assert isinstance(values["big"], float) and values["big"] == 2.0**70
    assert values["small"] == -(2**63) and values["top"] == 2**64 - 1


@pytest.mark.parametrize("bad", [float("inf"), float("-inf"), float("nan"), [1, float("nan")]])
async def test_non_finite_extra_params_fail_and_leave_the_receiver_unchanged(client, recorded, bad):
    builder = client.model("tiny").extra_params(a=1)
    with pytest.raises(OrvelError) as excinfo:
        builder.extra_params(x=bad)
    assert str(excinfo.value) == "Python error: ValueError: NaN/Inf not valid in JSON"
    await spawn(builder)
    assert recorded.last("Spawn")["extra_params"] == '{"a":1}'


async def test_extra_params_without_arguments_is_an_equal_copy(client, recorded):
    builder = client.model("tiny").tp(2).extra_params(a=1)
    copy = builder.extra_params()
    assert copy.to_python_dict() == builder.to_python_dict()
    await spawn(copy)
    assert recorded.last("Spawn")["extra_params"] == '{"a":1}'


# ---- the Spawn request --------------------------------------------------------------------------


def inference_spawn(tag, kv_cache_len, **changes):
    base = {
        "model_tag": tag,
        "model_config": None,
        "model_path": "model_registry://tiny",
        "tp": None,
        "pp": 1,
        "dp": 0,
        "tokenizer": "",
        "tokenizer_pretrained": True,
        "kv_cache_len": kv_cache_len,
        "max_seqlen_train": 0,
        "max_seqlen_inf": 0,
        "num_adapters": 0,
        "max_tokens_in_inf_batch": min(kv_cache_len, 4096),
        "max_tokens_in_train_batch": 0,
        "request_id": None,
        "is_bidirectional": False,
        "is_trainable": False,
        "spawn_lora": False,
        "override_with_scalar_head": False,
        "api_key": None,
        "ranks": None,
        "extra_params": None,
    }
    return {**base, **changes}


@pytest.mark.parametrize(
    "kv_cache_len, refine, changes",
    [
        (131072, lambda b: b, {}),
        (1000, lambda b: b, {}),
        (4096, lambda b: b.tp(2), {"tp": 2}),
        (8192, lambda b: b.with_adapter(), {"spawn_lora": True, "num_adapters": 4}),
        (8192, lambda b: b.into_scoring_model(), {"override_with_scalar_head": True}),
        (8192, lambda b: b.api_key("k"), {}),  # a registry model never gets a key
        (8192, lambda b: b.extra_params(x=1), {"extra_params": '{"x":1}'}),
        (8192, lambda b: b.tools(["tool://echo"]).tp(1), {"tp": 1}),
    ],
)
async def test_inference_spawn_request(client, recorded, kv_cache_len, refine, changes):
    await spawn(refine(client.model("tiny", kv_cache_len=kv_cache_len)), "spawned")
    entry = next(e for e in recorded.entries() if "Spawn" in e["request"])
    assert entry["stream"] is True
    assert entry["request"]["Spawn"] == inference_spawn("spawned", kv_cache_len, **changes)


async def test_training_spawn_request(client, recorded):
    builder = client.model("tiny", kv_cache_len=4096).extra_params(x=1).with_adapter()
    future = await builder.spawn_train_with_progress("trainee", 8192)
    await future.get()
    assert recorded.last("Spawn") == inference_spawn(
        "trainee",
        4096,
        max_seqlen_train=8192,
        max_seqlen_inf=4096,
        max_tokens_in_train_batch=8192,
        is_trainable=True,
        spawn_lora=True,
        num_adapters=4,
        extra_params=None,
    )


@pytest.mark.parametrize(
    "path, refine, environment",
    [
        ("oai://gpt-4o", lambda b: b.api_key("builder-key"), None),
        ("oai://gpt-4o", lambda b: b, "environment-key"),
        ("oai://gpt-4o", lambda b: b.api_key("builder-key"), "environment-key"),
        ("oai://gpt-4o?api_key=from-uri", lambda b: b, None),
        ("openai://gpt-4o", lambda b: b, "environment-key"),
    ],
)
async def test_provider_spawn_sends_an_api_key(client, recorded, monkeypatch, path, refine, environment):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    if environment is not None:
        monkeypatch.setenv("OPENAI_API_KEY", environment)
    model = await spawn(refine(client.model(path)))
    spawned = recorded.last("Spawn")
    assert spawned["api_key"] == "<redacted>"
    assert spawned["model_path"] == path.split("?")[0]
    await assert_serves(model)


async def test_provider_spawn_without_any_key(client, recorded, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    future = await client.model("oai://gpt-4o").spawn_inference_with_progress("m")
    with pytest.raises(OrvelError, match="needs an API key"):
        await future.get()
    assert recorded.last("Spawn")["api_key"] is None


# ---- spawn futures ------------------------------------------------------------------------------


async def test_progress_grows_to_one_and_stays_there(client, recorded):
    future = await client.model("tiny").spawn_inference_with_progress("m")
    progress = []
    while not progress or progress[-1] < 1.0:
        progress.append(await future._await_progress())
        assert len(progress) < 10000
    assert all(isinstance(value, float) for value in progress)
    assert progress == sorted(progress) and len(set(progress)) == len(progress)
    assert 0.0 < progress[0] and progress[-1] == 1.0
    requests_before = recorded.count()
    for _ in range(3):
        assert await asyncio.wait_for(future._await_progress(), 30) == 1.0
    assert recorded.count() == requests_before
    model = await future.get()
    assert type(model) is InferenceModel and not model.is_scalar()


async def test_get_without_watching_the_progress(client):
    model = await spawn(client.model("tiny").into_scoring_model())
    assert type(model) is InferenceModel and model.is_scalar()


async def test_training_future_gives_a_training_model(client):
    future = await client.model("tiny", kv_cache_len=4096).spawn_train_with_progress("t", 8192)
    progress = [await future._await_progress()]
    while progress[-1] < 1.0:
        progress.append(await future._await_progress())
    model = await future.get()
    assert type(model) is TrainingModel and isinstance(model, InferenceModel)
    await assert_serves(model)


@pytest.mark.parametrize("first", ["_await_progress", "get"])
@pytest.mark.parametrize("second", ["_await_progress", "get"])
async def test_one_operation_at_a_time_per_future(client, first, second):
    future = await client.model("tiny").spawn_inference_with_progress("m")
    pending = getattr(future, first)()
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        getattr(future, second)()
    await pending
    # Once the first is done, the future can be used again.
    model = await future.get()
    await assert_serves(model)


async def test_a_discarded_operation_gives_the_future_back(client):
    future = await client.model("tiny").spawn_inference_with_progress("m")
    pending = future.get()
    pending.close()
    del pending
    gc.collect()
    model = await future.get()
    await assert_serves(model)


@pytest.mark.parametrize("operation", ["_await_progress", "get"])
async def test_spawning_a_live_tag_fails_with_the_service_text(client, operation):
    first = await spawn(client.model("tiny"), "twin")
    future = await client.model("other").spawn_inference_with_progress("twin")
    with pytest.raises(OrvelError, match='a model with tag "twin" is already live'):
        await getattr(future, operation)()
    await assert_serves(first)


async def test_a_refused_spawn_never_frees_the_live_model_of_its_tag(client, recorded):
    first = await spawn(client.model("tiny"), "twin")
    duplicate = await client.model("other").spawn_inference_with_progress("twin")
    with pytest.raises(OrvelError, match="already live"):
        await duplicate.get()
    del duplicate
    gc.collect()
    assert recorded.of("DeallocModel") == []
    await assert_serves(first)


async def test_a_dropped_model_is_freed_before_the_next_request(client):
    # Whatever finished operation still held the handle lets go before the caller resumes, so
    # the caller's own release is the last one and the tag is free at once.
    for _ in range(50):
        model = await spawn(client.model("tiny"), "again")
        await assert_serves(model)
        del model
        gc.collect()


@pytest.mark.parametrize("path", ["model_registry://a://b", "model_registry://"])
async def test_spawn_failure_of_the_service_reaches_get(client, recorded, path):
    future = await client.model(path).spawn_inference_with_progress("m")
    with pytest.raises(OrvelError, match=f'cannot spawn "{path}"'):
        await future.get()
    assert recorded.last("Spawn")["model_path"] == path


# ---- the model object ---------------------------------------------------------------------------


async def test_builder_args_are_the_spawn_time_builder(client):
    builder = client.model("tiny", kv_cache_len=4096, tokens_to_generate=64).tp(2).with_adapter()
    model = await spawn(builder)
    args = model.get_builder_args()
    assert args == builder.to_python_dict()
    assert args["tp"] == 2 and args["is_lora"] is True
    shorter = model.max_gen_len(10)
    assert shorter.get_builder_args()["inf_info"]["create_params"]["max_num_tokens"] == 64


async def test_generation_settings_make_copies(model, recorded):
    thread = StringThread([("user", "hi")])
    copy = model.top_p(0.5).temperature(0.25).max_gen_len(7)
    assert type(copy) is InferenceModel
    await copy.generate(thread)
    await model.generate(thread)
    copied, original = [chat["create_params"] for chat in recorded.of("ChatRequest")]
    assert (copied["top_p"], copied["temperature"], copied["max_num_tokens"]) == (0.5, 0.25, 7)
    assert (original["top_p"], original["temperature"], original["max_num_tokens"]) == (1.0, 1.0, 24)


async def test_generation_settings_reach_every_creating_request(model, recorded):
    copy = model.top_p(0.5).max_gen_len(5)
    await copy.raw_string_create("ab")
    await copy.raw_token_create(await model.tokenize("ab"))
    await copy.generate_tokens(StringThread([("user", "a")]))
    for kind in ("StringCreate", "TokenCreate", "TokenizedChatRequest"):
        params = recorded.last(kind)["create_params"]
        assert (params["top_p"], params["max_num_tokens"]) == (0.5, 5), kind


# ---- freeing the instance -----------------------------------------------------------------------


async def test_dealloc_frees_once(model, recorded):
    assert await model.dealloc() is None
    assert recorded.of("DeallocModel") == [{"model_tag": "m"}]
    assert await model.dealloc() is None
    assert len(recorded.of("DeallocModel")) == 1


async def test_dealloc_through_a_copy_frees_the_shared_instance(model, recorded):
    await model.temperature(0.5).dealloc()
    await model.dealloc()
    assert recorded.of("DeallocModel") == [{"model_tag": "m"}]
    with pytest.raises(OrvelError, match='"m"'):
        await model.tokenize("a")


@pytest.mark.parametrize(
    "operation",
    [
        lambda m, tokens: m.generate(StringThread([("user", "a")])),
        lambda m, tokens: m.tokenize("a"),
        lambda m, tokens: m.raw_logprobs(tokens),
        lambda m, tokens: m.serialize_thread(StringThread([("user", "a")])),
    ],
)
async def test_requests_after_dealloc_name_the_tag(client, operation):
    model = await spawn(client.model("tiny"), "gone-model")
    tokens = [await turn_marker(model), *await model.tokenize("a")]  # ids the model knew
    await model.dealloc()
    with pytest.raises(OrvelError, match='"gone-model"'):
        await operation(model, tokens)


async def test_dropping_the_last_reference_frees_once(client, recorded):
    future = await client.model("tiny").spawn_inference_with_progress("dropped")
    model = await future.get()
    copy = model.top_p(0.5)
    tokens = await model.tokenize("a")
    del future, model
    gc.collect()
    assert await copy.tokenize("a") == tokens  # the copy still holds the instance
    assert recorded.of("DeallocModel") == []
    del copy
    gc.collect()
    # The release waited for the service's answer: the request is on record already.
    assert recorded.of("DeallocModel") == [{"model_tag": "dropped"}]
    # Nothing more is sent for the tag, and the connection goes on.
    other = await spawn(client.model("tiny"), "other")
    await assert_serves(other)
    assert recorded.of("DeallocModel") == [{"model_tag": "dropped"}]


async def test_dropping_after_dealloc_sends_nothing(client, recorded):
    future = await client.model("tiny").spawn_inference_with_progress("m")
    model = await future.get()
    await model.dealloc()
    del model, future
    gc.collect()
    assert len(recorded.of("DeallocModel")) == 1


# ---- generation ---------------------------------------------------------------------------------


@pytest.mark.parametrize("tools, stream", [([], False), (["tool://echo"], True)])
async def test_generate_request(client, recorded, tools, stream):
    model = await spawn(client.model("tiny", tokens_to_generate=16).tools(tools))
    thread = StringThread([("system", "S"), ("user", "Q")])
    await model.generate(thread)
    chat = recorded.last("ChatRequest")
    assert chat == {
        "model_tag": "m",
        "turns": [{"role": "system", "content": [{"Text": "S"}]}, {"role": "user", "content": [{"Text": "Q"}]}],
        "create_params": {
            "stop_sequences": [],
            "max_num_tokens": 16,
            "temperature": 1.0,
            "top_p": 1.0,
            "max_ttft_ms": 36000000,
            "tool_uris": tools,
        },
        "stream": stream,
    }


async def test_generate_appends_the_only_trained_turn(model):
    metadata = {"id": 7}
    thread = StringThread.from_json(MIXED_THREAD)
    thread.metadata = metadata
    before = thread.to_json()
    result = await model.generate(thread)
    assert isinstance(result, StringThread)
    assert thread.to_json() == before
    assert result.metadata is metadata
    turns = turns_and_weights(result)
    original = turns_and_weights(thread)
    assert [turn for turn, _ in turns[:-1]] == [turn for turn, _ in original]
    assert [w["flavor"] for w in weights_of(result)[:-1]] == [w["flavor"] for w in weights_of(thread)]
    assert [w["mult"] for w in weights_of(result)] == [0.0] * len(original) + [1.0]
    reply, weight = turns[-1]
    assert reply["role"] == "assistant" and weight == {"flavor": "PerToken", "mult": 1.0}
    assert result.completion() == reply["content"][0]["Text"]


async def test_generate_without_metadata(model):
    result = await model.generate(StringThread([("user", "a")]))
    assert result.metadata is None


async def test_many_concurrent_generations_on_one_model(model, recorded):
    threads = [StringThread([("user", f"question {i}")]) for i in range(50)]
    results = await asyncio.gather(*(model.generate(thread) for thread in threads))
    for i, result in enumerate(results):
        assert result.messages()[0] == ("user", f"question {i}")
        assert result.get_turns()[-1].role == "assistant"
    assert len(recorded.of("ChatRequest")) == 50


async def test_thread_with_tools(client, recorded):
    model = await spawn(client.model("tiny").tools(["tool://echo"]))
    thread = StringThread([("user", "what is 2+3")])
    thread.metadata = metadata = object()
    result = await model.thread_with_tools(thread, ["tool://calculator"])
    sent = recorded.last("ThreadWithTools")
    assert sent["stream"] is False and sent["create_params"]["tool_uris"] == ["tool://calculator"]
    assert sent["turns"] == [{"role": "user", "content": [{"Text": "what is 2+3"}]}]
    assert [turn.role for turn in result.get_turns()] == ["user", "assistant", "tool", "assistant"]
    assert result.get_turns()[2].content == "5"
    assert result.metadata is metadata
    # The model's own tools are unchanged.
    await model.generate(thread)
    assert recorded.last("ChatRequest")["create_params"]["tool_uris"] == ["tool://echo"]
    assert recorded.last("ChatRequest")["stream"] is True


async def test_thread_with_tools_on_an_unknown_tool(model):
    with pytest.raises(OrvelError, match='"tool://nowhere"'):
        await model.thread_with_tools(StringThread([("user", "a")]), ["tool://nowhere"])


async def test_raw_creations(model, recorded):
    text = await model.raw_string_create("hé")
    assert isinstance(text, str)
    assert recorded.last("StringCreate")["prompt"] == "hé"
    prompt = await model.tokenize("hi")
    tokens = await model.raw_token_create(prompt)
    assert isinstance(tokens, list) and all(type(token) is int for token in tokens)
    assert 0 < len(tokens) <= 24
    assert recorded.last("TokenCreate")["prompt"] == prompt


async def test_generate_tokens(model, recorded):
    thread = StringThread([("user", "héllo")]).assistant("ok").user("again")
    thread.metadata = metadata = ["m"]
    result = await model.generate_tokens(thread)
    assert isinstance(result, TokenizedThread) and result.metadata is metadata
    turns = result.turns()
    assert [turn.role for turn in turns] == ["user", "assistant", "user", "assistant"]
    hello = await model.tokenize("héllo")
    assert turns[0].content == hello
    reply = result.last_content()
    assert reply == turns[-1].content and 0 < len(reply) <= 24
    assert recorded.last("Detokenize")["data"] == reply
    assert recorded.last("TokenizedChatRequest")["turns"][0]["content"] == hello
    as_text = await model.detokenize_thread(result)
    assert as_text.completion() == await model.detokenize(reply)
    assert [w["mult"] for w in weights_of(as_text)] == [0.0, 0.0, 0.0, 1.0]


# ---- tokens -------------------------------------------------------------------------------------

TEXTS = ["", "a", "hello world", "héllo wörld", "日本語のテキスト", "🙂👍🏽 emoji", "nul\x00 and\ttab\n", "\U0010ffff"]


@pytest.mark.parametrize("text", TEXTS)
async def test_tokenize_round_trip(model, recorded, text):
    tokens = await model.tokenize(text)
    assert recorded.last("Tokenize")["data"] == text
    assert all(type(token) is int for token in tokens)
    # Byte-level: each token holds at least one byte, and only the empty text has no token.
    assert (tokens == []) == (text == "") and len(tokens) <= len(text.encode())
    assert await model.detokenize(tokens) == text
    assert recorded.last("Detokenize")["data"] == tokens


async def test_the_text_of_a_special_token_is_plain_text(model):
    marker = await turn_marker(model)
    text = await model.detokenize([marker])
    assert text
    tokens = await model.tokenize(text)
    assert marker not in tokens
    assert await model.detokenize(tokens) == text


async def test_tokenize_and_detokenize_thread(model):
    thread = StringThread.from_json(MIXED_THREAD)
    thread.metadata = metadata = {"k": 1}
    tokenized = await model.tokenize_thread(thread)
    assert isinstance(tokenized, TokenizedThread) and tokenized.metadata is metadata
    assert [turn.content for turn in tokenized.turns()] == [
        await model.tokenize(text) for text in ("Be brief.", "héllo 🙂", "Hi", "and?")
    ]
    back = await model.detokenize_thread(tokenized)
    assert back.to_json() == thread.to_json()
    assert back.metadata is metadata


async def token_of_each_character(model, text):
    """The number of tokens of text, and for each character the index of the token holding its
    last byte: the first token whose detokenized prefix of the text reads that character."""
    tokens = await model.tokenize(text)
    prefixes = [await model.detokenize(tokens[: end + 1]) for end in range(len(tokens))]
    holders = [
        next(index for index, prefix in enumerate(prefixes) if prefix.startswith(text[: position + 1]))
        for position in range(len(text))
    ]
    return len(tokens), holders


# Characters split over tokens (a token holds only their first bytes and gets nothing), tokens
# holding several characters (summed), and both.
@pytest.mark.parametrize("text", ["aé🙂b", "hello world", "👍🏽x"])
async def test_char_to_token_rewards_go_to_the_token_of_each_characters_last_byte(model, text):
    char_rewards = [float(2**position) for position in range(len(text))]  # every sum tells its parts
    count, holders = await token_of_each_character(model, text)
    expected = [0.0] * count
    for reward, holder in zip(char_rewards, holders):
        expected[holder] += reward
    assert await model.char_to_token_rewards(text, char_rewards) == expected


async def test_char_to_token_rewards_with_the_wrong_count(model):
    with pytest.raises(OrvelError, match="characters"):
        await model.char_to_token_rewards("abc", [1.0])


# ---- serialization and log-probabilities --------------------------------------------------------


async def test_serialize_thread_with_a_picture(model, recorded):
    picture = data_url(png(2, 2, (255, 0, 51)))
    thread = await StringThread.from_fragments(
        [("user", [{"type": "text", "text": "ab"}, {"type": "image", "url": picture}])], None
    )
    tokens, image_tokens, weights = await model.serialize_thread(thread.assistant("c"))
    assert all(type(token) is int for token in tokens)
    assert len(weights) == len(tokens) and all(isinstance(w, float) for w in weights)
    assert image_tokens, "a picture must give image tokens"
    positions = [position for position, _ in image_tokens]
    assert positions == list(range(positions[0], positions[0] + 4))
    text = await model.tokenize("ab")
    assert tokens[positions[0] - len(text) : positions[0]] == text
    # One placeholder, a special token: its text written in a message is other tokens.
    (placeholder,) = {tokens[p] for p in positions}
    assert await model.tokenize(await model.detokenize([placeholder])) != [placeholder]
    for _, patch in image_tokens:
        assert patch == pytest.approx([1.0, 0.0, 0.2, 1.0])
    sent = recorded.last("SerializeStringThread")["turns"][0][0]["content"]
    assert sent[0] == {"Text": "ab"} and "Image" in sent[1]


async def test_raw_logprobs_start_with_zero_and_match_the_per_token_ones(model, recorded):
    thread = await model.tokenize_thread(StringThread([("user", "tell me")]).assistant("a story"))
    tokens, _, weights = await model.serialize_tokenized_thread(thread)
    raw = await model.raw_logprobs(tokens)
    assert recorded.last("Forward") == {
        "model_tag": "m",
        "tokens": tokens,
        "image_tokens": [],
        "post_processor": "Logprobs",
        "adapter_idx": None,
    }
    assert len(raw) == len(tokens) and raw[0] == 0.0
    assert all(value < 0.0 for value in raw[1:])
    per_token = await model.logprobs_per_token(thread)
    assert per_token == [value for value, weight in zip(raw, weights) if weight > 0]
    assert len(per_token) == len(await model.tokenize("a story")) + 1  # the reply and its end token


async def plain_token(model):
    (token,) = await model.tokenize("a")
    return token


@pytest.mark.parametrize("token_of", [turn_marker, plain_token])
async def test_raw_logprobs_of_a_single_token(model, token_of):
    assert await model.raw_logprobs([await token_of(model)]) == [0.0]


@pytest.mark.parametrize(
    "thread",
    [
        StringThread([("user", "hi")]).assistant("hello there"),
        StringThread.from_json(MIXED_THREAD),
        StringThread([("user", "nothing trained")]),
    ],
)
async def test_logprobs_is_the_weighted_sum(model, thread):
    tokens, _, weights = await model.serialize_thread(thread)
    raw = await model.raw_logprobs(tokens)
    expected = sum(weight * value for weight, value in zip(weights, raw))
    assert await model.logprobs(thread) == pytest.approx(expected, rel=1e-5, abs=1e-5)


async def test_scores_of_a_scoring_model(client, recorded):
    scorer = await spawn(client.model("tiny").into_scoring_model(), "scorer")
    assert scorer.is_scalar()
    string_thread = StringThread([("user", "rate")]).assistant("this")
    thread = await scorer.tokenize_thread(string_thread)
    tokens, _, weights = await scorer.serialize_tokenized_thread(thread)
    reply = await scorer.tokenize("this")
    forward = {
        "model_tag": "scorer",
        "tokens": tokens,
        "image_tokens": [],
        "post_processor": "Score",
        "adapter_idx": None,
    }
    scores = await scorer.score(thread)
    assert recorded.last("Forward") == forward
    # One score per trained token (the reply and its end token); a fresh head scores 0.
    assert len(scores) == sum(1 for weight in weights if weight > 0) == len(reply) + 1
    assert all(type(score) is float for score in scores)
    assert scores == [0.0] * len(scores)
    since = recorded.count()
    assert await scorer.score_last_token(string_thread) == 0.0
    assert recorded.of("Forward", since) == [forward]


async def test_score_needs_a_scalar_head(model):
    thread = await model.tokenize_thread(StringThread([("user", "a")]).assistant("b"))
    with pytest.raises(OrvelError, match="scalar head"):
        await model.score(thread)
    with pytest.raises(OrvelError, match="scalar head"):
        await model.score_last_token(StringThread([("user", "a")]))


# ---- arguments ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda m, t: m.raw_logprobs("abc"), "tokens"),
        (lambda m, t: m.raw_logprobs([-1]), "tokens"),
        (lambda m, t: m.raw_logprobs([2**32]), "tokens"),
        (lambda m, t: m.raw_logprobs([1.0]), "tokens"),
        (lambda m, t: m.raw_logprobs(5), "tokens"),
        (lambda m, t: m.raw_token_create("ab"), "prompt"),
        (lambda m, t: m.detokenize(["a"]), "data"),
        (lambda m, t: m.char_to_token_rewards("ab", ["x", 1]), "char_rewards"),
        (lambda m, t: m.char_to_token_rewards("ab", "12"), "char_rewards"),
        (lambda m, t: m.generate("not a thread"), "thread"),
        (lambda m, t: m.generate_tokens(None), "thread"),
        (lambda m, t: m.logprobs_per_token(t), "thread"),  # a StringThread where a TokenizedThread goes
        (lambda m, t: m.thread_with_tools(t, "tool://echo"), "tool_uris"),
        (lambda m, t: m.thread_with_tools(t, [1]), "tool_uris"),
        (lambda m, t: m.tokenize(b"bytes"), "data"),
    ],
)
async def test_wrong_arguments_fail_when_called_and_send_nothing(model, recorded, call, argument):
    thread = StringThread([("user", "a")])
    ok = await model.tokenize("ok")
    sent = recorded.count()
    with pytest.raises(TypeError, match=argument):
        call(model, thread)
    await asyncio.sleep(0)
    assert recorded.count() == sent
    assert await model.tokenize("ok") == ok


# The first id past orvel-tiny's vocabulary (the 49152 tokens of its tokenizer).
PAST_THE_VOCABULARY = 49152


# Ids that fit the wire but not the model: the client sends them and the service refuses them.
@pytest.mark.parametrize(
    "call, kind, field, beyond",
    [
        (lambda m, tokens: m.raw_logprobs(tokens), "Forward", "tokens", PAST_THE_VOCABULARY),
        (lambda m, tokens: m.raw_logprobs(tokens), "Forward", "tokens", 2**32 - 1),
        (lambda m, tokens: m.detokenize(tokens), "Detokenize", "data", PAST_THE_VOCABULARY),
        (lambda m, tokens: m.raw_token_create(tokens), "TokenCreate", "prompt", PAST_THE_VOCABULARY),
    ],
)
async def test_ids_beyond_the_vocabulary_are_refused_by_the_service(model, recorded, call, kind, field, beyond):
    tokens = [*await model.tokenize("a"), beyond]
    with pytest.raises(OrvelError, match=f"token {beyond} at position {len(tokens) - 1} is outside the vocabulary"):
        await call(model, tokens)
    assert recorded.last(kind)[field] == tokens
    await assert_serves(model)
