"""orvel-local's forward pass against the NumPy reference of reference_llama.py, on the same GGUF
weights: per-token log-probabilities of chat threads within 5e-3 of the reference, the thread
operations built on them, and greedy generation (which runs the cached decoding path) choosing
tokens the reference also ranks first.

The first tests check the reference itself on small random files written here, so that a fault
found by the engine comparison is the engine's."""

import json
import os
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import reference_llama as reference
from conftest import LocalService
from gguf import GGUFWriter

from tessel_orvel import StringThread, get_client

TOLERANCE = 5e-3  # per token, in nats

# where scripts/setup.sh puts the file that orvel-local serves as smollm2-135m-instruct
MODEL_DIR = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "orvel-local/models"
SMOLLM2_GGUF = MODEL_DIR / "SmolLM2-135M-Instruct.Q4_1.gguf"

THREADS = {
    "capital": StringThread([("user", "What is the capital of France?")]).assistant("The capital of France is Paris."),
    "system and colours": StringThread([("system", "You answer briefly.")])
    .user("Name three colours.")
    .assistant("Red, green and blue."),
    "two rounds, digits, accents, emoji": StringThread([("user", "How much is 12 + 30?")])
    .assistant("12 + 30 = 42.")
    .user("Merci ! Et en français, s'il te plaît ?")
    .assistant("Douze plus trente font quarante-deux. 🙂"),
    "long reply": StringThread([("user", "Tell me about rivers.")]).assistant(
        " ".join(
            [
                "Rivers carry water from high ground to the sea, shaping valleys as they go.",
                "The Loire is the longest river in France, about 1,006 kilometres long;",
                "the Seine flows through Paris before reaching the English Channel at Le Havre.",
            ]
            * 4
        )
    ),
}


# ---- the reference on small random files ------------------------------------------------------


def to_interleaved(rows: np.ndarray, heads: int) -> np.ndarray:
    """Reorders the rows of a q or k projection (or bias) from the half-split rotary form to the
    interleaved one, the way "llama" GGUF files store them: within each head, rows i and
    i + d/2 become rows 2i and 2i + 1."""
    d = rows.shape[0] // heads
    return rows.reshape(heads, 2, d // 2, *rows.shape[1:]).swapaxes(1, 2).reshape(rows.shape)


def random_weights(seed: int, vocab=40, d_model=32, n_head=4, n_head_kv=2, d_ff=48, layers=2, tied=True):
    rng = np.random.default_rng(seed)
    head_dim = d_model // n_head

    def matrix(rows, cols, scale=0.3):
        return (rng.standard_normal((rows, cols)) * scale).astype(np.float32)

    weights = {"token_embd.weight": matrix(vocab, d_model, 1.0)}
    for i in range(layers):
        p = f"blk.{i}."
        weights.update(
            {
                p + "attn_norm.weight": (1 + 0.1 * rng.standard_normal(d_model)).astype(np.float32),
                p + "attn_q.weight": matrix(n_head * head_dim, d_model),
                p + "attn_k.weight": matrix(n_head_kv * head_dim, d_model),
                p + "attn_v.weight": matrix(n_head_kv * head_dim, d_model),
                p + "attn_q.bias": (0.2 * rng.standard_normal(n_head * head_dim)).astype(np.float32),
                p + "attn_k.bias": (0.2 * rng.standard_normal(n_head_kv * head_dim)).astype(np.float32),
                p + "attn_v.bias": (0.2 * rng.standard_normal(n_head_kv * head_dim)).astype(np.float32),
                p + "attn_output.weight": matrix(d_model, n_head * head_dim),
                p + "ffn_norm.weight": (1 + 0.1 * rng.standard_normal(d_model)).astype(np.float32),
                p + "ffn_gate.weight": matrix(d_ff, d_model),
                p + "ffn_up.weight": matrix(d_ff, d_model),
                p + "ffn_down.weight": matrix(d_model, d_ff),
            }
        )
    weights["output_norm.weight"] = np.ones(d_model, dtype=np.float32)
    if not tied:
        weights["output.weight"] = matrix(vocab, d_model)
    shape = dict(layers=layers, d_model=d_model, n_head=n_head, n_head_kv=n_head_kv, d_ff=d_ff)
    return weights, shape


def write_gguf(path: Path, arch: str, weights, shape) -> Path:
    writer = GGUFWriter(str(path), arch)
    writer.add_block_count(shape["layers"])
    writer.add_context_length(256)
    writer.add_embedding_length(shape["d_model"])
    writer.add_feed_forward_length(shape["d_ff"])
    writer.add_head_count(shape["n_head"])
    writer.add_head_count_kv(shape["n_head_kv"])
    writer.add_rope_freq_base(10000.0)
    writer.add_layer_norm_rms_eps(1e-6)
    for name, array in weights.items():
        writer.add_tensor(name, array)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path


def as_llama(weights, shape):
    """The same network in the "llama" layout: q and k rows (and their biases) interleaved."""
    out = dict(weights)
    for name, array in weights.items():
        if name.endswith(("attn_q.weight", "attn_q.bias")):
            out[name] = to_interleaved(array, shape["n_head"])
        elif name.endswith(("attn_k.weight", "attn_k.bias")):
            out[name] = to_interleaved(array, shape["n_head_kv"])
    return out


TOKENS = [3, 17, 17, 0, 39, 8, 21, 5, 5, 5, 30, 12, 1, 33, 2, 19, 7, 7, 26, 11]


@pytest.mark.parametrize("tied", [True, False], ids=["tied output", "own output"])
def test_reference_rotary_forms_agree_on_one_network(tmp_path, tied):
    # One network written both ways: the two rotary forms must give the same log-probabilities.
    # A rotation of the wrong pairs, a wrong frequency ladder or a sign error in either form
    # breaks the agreement.
    weights, shape = random_weights(1, tied=tied)
    half = reference.logprobs(write_gguf(tmp_path / "q.gguf", "qwen2", weights, shape), TOKENS)
    interleaved = reference.logprobs(write_gguf(tmp_path / "l.gguf", "llama", as_llama(weights, shape), shape), TOKENS)
    assert half.shape == (len(TOKENS) - 1,)
    np.testing.assert_allclose(interleaved, half, atol=1e-5)


@pytest.mark.parametrize(
    "arch, pair",
    [("llama", 0), ("llama", 3), ("qwen2", 0), ("qwen2", 3)],
)
def test_reference_rotary_angle_of_each_pair(arch, pair):
    # Pair i turns by position * base^(-2i/d): the agreement test above cannot see a wrong
    # ladder, since both forms share it.
    d, base, position = 8, 10000.0, 5
    spec = SimpleNamespace(arch=arch, n_rot=d, rope_base=base, rope_scale=1.0)
    # the two coordinates a pair turns: neighbours, or one from each half of the head
    first, second = (2 * pair, 2 * pair + 1) if arch == "llama" else (pair, pair + d // 2)
    x = np.zeros((1, 1, d), dtype=np.float32)
    x[0, 0, first] = 1.0
    turned = reference.rope(x, np.array([position]), spec)[0, 0]
    angle = position * base ** (-2 * pair / d)
    expected = np.zeros(d)
    expected[first], expected[second] = np.cos(angle), np.sin(angle)
    np.testing.assert_allclose(turned, expected, atol=1e-6)


def test_reference_is_causal_and_normalised(tmp_path):
    path = write_gguf(tmp_path / "m.gguf", "llama", *random_weights(2))
    full = reference.logprobs(path, TOKENS)
    # a prefix sees nothing of what follows it
    np.testing.assert_allclose(reference.logprobs(path, TOKENS[:7]), full[:6], atol=1e-6)
    # each row is a distribution over the whole vocabulary
    model = reference.load(str(path))
    table = reference.log_softmax(reference.logits(model, TOKENS))
    np.testing.assert_allclose(np.exp(table).sum(axis=1), 1.0, atol=1e-9)
    assert reference.logprobs(path, TOKENS[:1]).shape == (0,)


# ---- orvel-local against the reference --------------------------------------------------------


def read_safetensors(path: Path) -> dict:
    """The f32 tensors of a safetensors file, read by hand: an 8-byte header length, the JSON
    header, the data."""
    data = path.read_bytes()
    length = int.from_bytes(data[:8], "little")
    header = json.loads(data[8 : 8 + length])
    body = data[8 + length :]
    tensors = {}
    for name, entry in header.items():
        if name == "__metadata__":
            continue
        assert entry["dtype"] == "F32", entry
        begin, end = entry["data_offsets"]
        tensors[name] = np.frombuffer(body[begin:end], dtype=np.float32).reshape(entry["shape"])
    return tensors


async def tiny_gguf_path(service, client, directory: Path) -> Path:
    """orvel-tiny's weights as a GGUF for the reference: a training spawn of the same model (same
    weights) is saved as a Hugging Face folder, whose tensors are written out with the gguf
    package under the "qwen2" architecture, whose rotary layout (halves) is the folder's."""
    future = await client.model("orvel-tiny").spawn_train_with_progress("tiny-save", 4096)
    trainee = await future.get()
    key = await trainee.save("tiny-reference")
    folder = service.home / "models" / key
    config = json.loads((folder / "config.json").read_text())
    tensors = read_safetensors(folder / "model.safetensors")
    path = directory / "orvel-tiny.gguf"
    writer = GGUFWriter(str(path), "qwen2")
    writer.add_block_count(config["num_hidden_layers"])
    writer.add_embedding_length(config["hidden_size"])
    writer.add_feed_forward_length(config["intermediate_size"])
    writer.add_head_count(config["num_attention_heads"])
    writer.add_head_count_kv(config["num_key_value_heads"])
    writer.add_context_length(config["max_position_embeddings"])
    writer.add_rope_freq_base(config["rope_theta"])
    writer.add_layer_norm_rms_eps(config["rms_norm_eps"])
    names = {
        "input_layernorm.weight": "attn_norm.weight",
        "self_attn.q_proj.weight": "attn_q.weight",
        "self_attn.k_proj.weight": "attn_k.weight",
        "self_attn.v_proj.weight": "attn_v.weight",
        "self_attn.o_proj.weight": "attn_output.weight",
        "post_attention_layernorm.weight": "ffn_norm.weight",
        "mlp.gate_proj.weight": "ffn_gate.weight",
        "mlp.up_proj.weight": "ffn_up.weight",
        "mlp.down_proj.weight": "ffn_down.weight",
    }
    for name, tensor in tensors.items():
        if name == "model.embed_tokens.weight":
            gguf_name = "token_embd.weight"
        elif name == "model.norm.weight":
            gguf_name = "output_norm.weight"
        elif name == "lm_head.weight":
            gguf_name = "output.weight"
        else:
            layer, rest = name.removeprefix("model.layers.").split(".", 1)
            gguf_name = f"blk.{layer}.{names[rest]}"
        writer.add_tensor(gguf_name, np.ascontiguousarray(tensor))
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()
    return path


async def model_and_gguf(name, service, client, directory):
    if name != "orvel-tiny" and not SMOLLM2_GGUF.is_file():
        pytest.fail(f"the model file {SMOLLM2_GGUF} is missing (scripts/setup.sh fetches it)")
    future = await client.model(name, kv_cache_len=4096, tokens_to_generate=64).spawn_inference_with_progress(name)
    model = await future.get()
    if name == "orvel-tiny":
        return model, await tiny_gguf_path(service, client, directory)
    return model, SMOLLM2_GGUF


MODELS = ["smollm2-135m-instruct", "orvel-tiny"]


@pytest.fixture(params=MODELS)
async def engine(request, monkeypatch, tmp_path):
    """(model, gguf path) for a model spawned on a fresh orvel-local. That service has no default
    model (conftest gives one to the others), so a model name it does not serve fails the spawn
    instead of being answered by orvel-tiny."""
    monkeypatch.delenv("ORVEL_LOCAL_DEFAULT_MODEL", raising=False)
    with LocalService() as service:
        with await get_client(service.address, 1) as client:
            model, path = await model_and_gguf(request.param, service, client, tmp_path)
            yield model, path
            await model.dealloc()


def largest_difference(engine_values, reference_values, positions, tokens):
    """The largest difference and a message naming its position and token."""
    diff = np.abs(np.asarray(engine_values) - reference_values)
    k = int(diff.argmax())
    position = positions[k]
    return diff[k], (
        f"largest difference {diff[k]:.2e} at position {position} of {len(tokens)} (token {tokens[position]}): "
        f"engine {engine_values[k]:.5f}, reference {reference_values[k]:.5f}"
    )


@pytest.mark.parametrize("thread_name", THREADS)
async def test_log_probabilities_match_the_reference(engine, thread_name):
    model, path = engine
    thread = THREADS[thread_name]
    tokens, _, weights = await model.serialize_thread(thread)
    expected = reference.logprobs(path, tokens)

    raw = await model.raw_logprobs(tokens)
    assert len(raw) == len(tokens) and raw[0] == 0.0
    difference, where = largest_difference(raw[1:], expected, range(1, len(tokens)), tokens)
    assert difference <= TOLERANCE, where

    # The thread operations read the same forward pass, weighted.
    trained = [k for k, weight in enumerate(weights) if weight > 0 and k > 0]
    assert trained, "the thread has no weighted token"
    per_token = await model.logprobs_per_token(await model.tokenize_thread(thread))
    assert len(per_token) == len(trained)
    wanted = expected[np.array(trained) - 1]
    difference, where = largest_difference(per_token, wanted, trained, tokens)
    assert difference <= TOLERANCE, where
    total = float(np.dot(np.asarray(weights)[trained], wanted))
    assert await model.logprobs(thread) == pytest.approx(total, abs=TOLERANCE * len(trained))


async def test_greedy_generation_follows_the_reference(engine):
    model, path = engine
    prompt = StringThread([("user", "What is the capital of France? Answer in one sentence.")])
    generated = await model.temperature(0.0).max_gen_len(24).generate_tokens(prompt)
    reply = generated.last_content()
    assert reply, "the model generated nothing"
    tokens, _, weights = await model.serialize_tokenized_thread(generated)
    start = next(k for k, weight in enumerate(weights) if weight > 0)
    assert tokens[start : start + len(reply)] == reply

    # Each generated token must be the reference's first choice, up to the two sides' errors
    # (a near tie may go either way).
    model_ref = reference.load(str(path))
    table = reference.log_softmax(reference.logits(model_ref, tokens[: start + len(reply) - 1]))
    for i, token in enumerate(reply):
        row = table[start + i - 1]
        assert row[token] >= row.max() - 2 * TOLERANCE, (
            f"reply token {i} is {token} (reference log-probability {row[token]:.4f}); "
            f"the reference prefers {int(row.argmax())} ({row.max():.4f})"
        )
