"""A plain NumPy forward pass of a Llama-family decoder read from a GGUF file: the yardstick that
orvel-local's engine is compared with. It is written for clarity, not speed: every weight is
dequantized to float32 once, and each call runs the whole sequence through the network without a
cache.

    logprobs(path, token_ids)   # log p(token k | tokens < k) for k = 1 .. n-1

The network: token embedding; per layer RMSNorm, q/k/v projections (with the q/k/v biases that
qwen2 files carry), rotary positions, grouped-query causal attention, output projection,
residual, RMSNorm, SwiGLU MLP (gate, up, down), residual; final RMSNorm and the output matrix
(`output.weight`, or the embedding when the file ties the two).

Rotary positions follow the file's layout. Files of architecture "llama" store the q and k rows
permuted so that each head rotates consecutive pairs (x[2i], x[2i+1]) by position * base^(-2i/d);
"qwen2" files keep the original order and rotate x[i] with x[i + d/2] by the same angles.

Run as a script, it tokenizes a chat prompt with a tokenizer built from the file's vocabulary and
merges and prints the greedy continuation, a quick check that the file and this code agree:

    python3 tests/python/reference_llama.py MODEL.gguf "What is the capital of France?"
"""

from __future__ import annotations

import functools
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Dict, List, Optional, Sequence

import numpy as np
from gguf import GGUFReader
from gguf.quants import dequantize

# Architectures whose rotary form is known, and that form.
ROPE_STYLE = {"llama": "interleaved", "qwen2": "half"}


@dataclass
class Layer:
    attn_norm: np.ndarray
    wq: np.ndarray  # (n_head * head_dim, d_model), rows in the file's rotary layout
    wk: np.ndarray  # (n_head_kv * head_dim, d_model)
    wv: np.ndarray
    bq: Optional[np.ndarray]
    bk: Optional[np.ndarray]
    bv: Optional[np.ndarray]
    wo: np.ndarray  # (d_model, n_head * head_dim)
    ffn_norm: np.ndarray
    w_gate: np.ndarray  # (d_ff, d_model)
    w_up: np.ndarray
    w_down: np.ndarray  # (d_model, d_ff)


@dataclass
class Model:
    arch: str
    n_layer: int
    d_model: int
    n_head: int
    n_head_kv: int
    head_dim: int
    n_rot: int  # leading dimensions of each head that are rotated
    rope_base: float
    rope_scale: float  # positions are divided by it (linear scaling); 1.0 for none
    rms_eps: float
    context_length: int
    embedding: np.ndarray  # (vocab, d_model)
    layers: List[Layer]
    out_norm: np.ndarray
    output: np.ndarray  # (vocab, d_model); the embedding itself when tied

    @property
    def vocab_size(self) -> int:
        return self.output.shape[0]


def _field(reader: GGUFReader, key: str, default=None):
    field = reader.get_field(key)
    if field is None:
        if default is None:
            raise KeyError(f"GGUF metadata {key!r} is missing")
        return default
    return field.contents()


def _tensors(reader: GGUFReader) -> Dict[str, np.ndarray]:
    """Every tensor as float32, shaped in NumPy order (the file lists dimensions innermost first,
    so a (d_in, d_out) GGUF matrix is a (d_out, d_in) array: one row per output)."""
    out = {}
    for tensor in reader.tensors:
        shape = tuple(int(d) for d in reversed(tensor.shape.tolist()))
        values = dequantize(tensor.data, tensor.tensor_type)
        out[tensor.name] = np.ascontiguousarray(values, dtype=np.float32).reshape(shape)
    return out


@functools.lru_cache(maxsize=2)
def load(path: str) -> Model:
    reader = GGUFReader(path)
    arch = _field(reader, "general.architecture")
    if arch not in ROPE_STYLE:
        raise ValueError(f"unsupported architecture {arch!r}; this reference knows {sorted(ROPE_STYLE)}")
    tensors = _tensors(reader)

    def key(name: str, default=None):
        return _field(reader, f"{arch}.{name}", default)

    d_model = int(key("embedding_length"))
    n_head = int(key("attention.head_count"))
    n_head_kv = int(key("attention.head_count_kv", n_head))
    head_dim = int(key("attention.key_length", d_model // n_head))
    scaling = key("rope.scaling.type", "none")
    if scaling not in ("none", "linear"):
        raise ValueError(f"unsupported rope scaling {scaling!r}")
    rope_scale = float(key("rope.scaling.factor", 1.0)) if scaling == "linear" else 1.0

    layers = []
    for i in range(int(key("block_count"))):
        p = f"blk.{i}."
        layers.append(
            Layer(
                attn_norm=tensors[p + "attn_norm.weight"],
                wq=tensors[p + "attn_q.weight"],
                wk=tensors[p + "attn_k.weight"],
                wv=tensors[p + "attn_v.weight"],
                bq=tensors.get(p + "attn_q.bias"),
                bk=tensors.get(p + "attn_k.bias"),
                bv=tensors.get(p + "attn_v.bias"),
                wo=tensors[p + "attn_output.weight"],
                ffn_norm=tensors[p + "ffn_norm.weight"],
                w_gate=tensors[p + "ffn_gate.weight"],
                w_up=tensors[p + "ffn_up.weight"],
                w_down=tensors[p + "ffn_down.weight"],
            )
        )
    embedding = tensors["token_embd.weight"]
    return Model(
        arch=arch,
        n_layer=len(layers),
        d_model=d_model,
        n_head=n_head,
        n_head_kv=n_head_kv,
        head_dim=head_dim,
        n_rot=int(key("rope.dimension_count", head_dim)),
        rope_base=float(key("rope.freq_base", 10000.0)),
        rope_scale=rope_scale,
        rms_eps=float(key("attention.layer_norm_rms_epsilon")),
        context_length=int(key("context_length")),
        embedding=embedding,
        layers=layers,
        out_norm=tensors["output_norm.weight"],
        output=tensors.get("output.weight", embedding),
    )


def rms_norm(x: np.ndarray, weight: np.ndarray, eps: float) -> np.ndarray:
    x64 = x.astype(np.float64)
    scale = 1.0 / np.sqrt(np.mean(x64 * x64, axis=-1, keepdims=True) + eps)
    return (x64 * scale * weight).astype(np.float32)


def rope(x: np.ndarray, positions: np.ndarray, model: Model) -> np.ndarray:
    """Rotates x of shape (n, heads, head_dim) by position, in the file's layout."""
    d = model.n_rot
    inv_freq = model.rope_base ** (-np.arange(0, d, 2, dtype=np.float64) / d)  # (d/2,)
    angles = (positions.astype(np.float64) / model.rope_scale)[:, None] * inv_freq[None, :]
    cos = np.cos(angles)[:, None, :]  # (n, 1, d/2)
    sin = np.sin(angles)[:, None, :]
    out = x.astype(np.float64)  # a copy: the rotated part is written back into it
    if ROPE_STYLE[model.arch] == "interleaved":
        a, b = out[..., 0:d:2].copy(), out[..., 1:d:2].copy()
        out[..., 0:d:2] = a * cos - b * sin
        out[..., 1:d:2] = a * sin + b * cos
    else:
        a, b = out[..., : d // 2].copy(), out[..., d // 2 : d].copy()
        out[..., : d // 2] = a * cos - b * sin
        out[..., d // 2 : d] = a * sin + b * cos
    return out.astype(np.float32)


def attention(x: np.ndarray, layer: Layer, model: Model, positions: np.ndarray) -> np.ndarray:
    n = x.shape[0]
    hd = model.head_dim
    q = x @ layer.wq.T
    k = x @ layer.wk.T
    v = x @ layer.wv.T
    if layer.bq is not None:
        q = q + layer.bq
    if layer.bk is not None:
        k = k + layer.bk
    if layer.bv is not None:
        v = v + layer.bv
    q = rope(q.reshape(n, model.n_head, hd), positions, model)
    k = rope(k.reshape(n, model.n_head_kv, hd), positions, model)
    v = v.reshape(n, model.n_head_kv, hd)

    group = model.n_head // model.n_head_kv  # query heads per key/value head
    k = np.repeat(k, group, axis=1)
    v = np.repeat(v, group, axis=1)
    # (heads, n, n) scores in float64: softmax over long rows is where float32 loses most
    scores = np.einsum("qhd,khd->hqk", q.astype(np.float64), k.astype(np.float64)) / np.sqrt(hd)
    future = np.triu(np.ones((n, n), dtype=bool), k=1)
    scores[:, future] = -np.inf
    scores -= scores.max(axis=-1, keepdims=True)
    weights = np.exp(scores)
    weights /= weights.sum(axis=-1, keepdims=True)
    heads = np.einsum("hqk,khd->qhd", weights, v.astype(np.float64)).astype(np.float32)
    return heads.reshape(n, model.n_head * hd) @ layer.wo.T


def mlp(x: np.ndarray, layer: Layer) -> np.ndarray:
    gate = x @ layer.w_gate.T
    up = x @ layer.w_up.T
    silu = gate / (1.0 + np.exp(-gate.astype(np.float64))).astype(np.float32)
    return (silu * up) @ layer.w_down.T


def hidden_states(model: Model, token_ids: Sequence[int]) -> np.ndarray:
    """The final-normed hidden state of every position, (n, d_model)."""
    ids = np.asarray(token_ids, dtype=np.int64)
    if ids.ndim != 1 or len(ids) == 0:
        raise ValueError("token_ids must be a non-empty sequence")
    if ids.min() < 0 or ids.max() >= model.embedding.shape[0]:
        raise ValueError(f"token ids must lie in [0, {model.embedding.shape[0]})")
    positions = np.arange(len(ids))
    x = model.embedding[ids].astype(np.float32)
    for layer in model.layers:
        x = x + attention(rms_norm(x, layer.attn_norm, model.rms_eps), layer, model, positions)
        x = x + mlp(rms_norm(x, layer.ffn_norm, model.rms_eps), layer)
    return rms_norm(x, model.out_norm, model.rms_eps)


def logits(model: Model, token_ids: Sequence[int], last_only: bool = False) -> np.ndarray:
    h = hidden_states(model, token_ids)
    if last_only:
        h = h[-1:]
    return (h.astype(np.float64) @ model.output.T.astype(np.float64))


def log_softmax(x: np.ndarray) -> np.ndarray:
    x = x - x.max(axis=-1, keepdims=True)
    return x - np.log(np.exp(x).sum(axis=-1, keepdims=True))


def logprobs(gguf_path, token_ids: Sequence[int]) -> np.ndarray:
    """log p(token_ids[k] | token_ids[:k]) for k = 1 .. n-1: an array of n-1 float64 values."""
    model = load(str(gguf_path))
    ids = list(token_ids)
    if len(ids) < 2:
        return np.zeros(0)
    table = log_softmax(logits(model, ids[:-1]))
    return table[np.arange(len(ids) - 1), ids[1:]]


def greedy(gguf_path, token_ids: Sequence[int], count: int, stop: Sequence[int] = ()) -> List[int]:
    """Up to `count` greedy next tokens (ending early at a token of `stop`, which is kept)."""
    model = load(str(gguf_path))
    ids = list(token_ids)
    out: List[int] = []
    for _ in range(count):
        token = int(np.argmax(logits(model, ids, last_only=True)[0]))
        out.append(token)
        ids.append(token)
        if token in stop:
            break
    return out


def gguf_tokenizer(gguf_path):
    """A byte-level BPE tokenizer from the file's tokenizer.ggml.tokens and merges (the `tokenizers`
    package), with digits split one by one; for the script below, not for the tests, which take
    their token ids from orvel-local."""
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers

    reader = GGUFReader(str(gguf_path))
    tokens = _field(reader, "tokenizer.ggml.tokens")
    merges = [tuple(m.split(" ", 1)) for m in _field(reader, "tokenizer.ggml.merges")]
    vocab = {token: i for i, token in enumerate(tokens)}
    tokenizer = Tokenizer(models.BPE(vocab=vocab, merges=merges))
    tokenizer.pre_tokenizer = pre_tokenizers.Sequence(
        [
            pre_tokenizers.Digits(individual_digits=True),
            pre_tokenizers.ByteLevel(add_prefix_space=False, use_regex=True),
        ]
    )
    tokenizer.decoder = decoders.ByteLevel()
    return tokenizer


def chatml_ids(tokenizer, turns: Sequence[tuple]) -> List[int]:
    """ChatML token ids of (role, text) turns followed by an open assistant turn; the markers
    <|im_start|> and <|im_end|> are looked up as single tokens."""
    start, end = tokenizer.token_to_id("<|im_start|>"), tokenizer.token_to_id("<|im_end|>")
    ids: List[int] = []
    for role, text in turns:
        ids += [start] + tokenizer.encode(f"{role}\n{text}").ids + [end] + tokenizer.encode("\n").ids
    return ids + [start] + tokenizer.encode("assistant\n").ids


def main(argv: Sequence[str]) -> int:
    if len(argv) < 2:
        print(__doc__)
        return 2
    path = argv[1]
    question = argv[2] if len(argv) > 2 else "What is the capital of France?"
    tokenizer = gguf_tokenizer(path)
    prompt = chatml_ids(tokenizer, [("user", question)])
    end = tokenizer.token_to_id("<|im_end|>")
    print(f"prompt ({len(prompt)} tokens): {prompt}")
    reply = greedy(path, prompt, 40, stop=[end])
    print(f"reply ids: {reply}")
    print(f"reply: {tokenizer.decode(reply)!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
