"""Our compact encoder against an independent implementation of the format (pypostcard).

Each message is written twice: as the JSON envelope that `orvel-wire encode` turns into compact
bytes, and as a Python declaration whose bytes pypostcard produces. pypostcard supplies the
primitives (varints of every width, zigzag, u8, f32, bool, unit enums, fixed arrays, structs);
it has no texts, options, sequences or payload-carrying enums, so the few small composite types
below build those from its primitives following the format's rules. The bytes pypostcard
produces are also decoded by `orvel-wire decode` and must give the JSON back.
"""

import dataclasses
import enum
import json
import subprocess
from typing import Any, Generic, TypeVar

import pytest

from conftest import tool_path

pypostcard_serde = pytest.importorskip("pypostcard.serde")
import pypostcard.types as pypostcard_types  # noqa: E402
from pypostcard.types import Enum, List, f32, i64, u8, u32, u64  # noqa: E402

WIRE = tool_path("orvel-wire")

to_postcard = pypostcard_serde.to_postcard
T = TypeVar("T")


# ---- composite types on top of pypostcard's primitives -----------------------------------------


def encode_as(hint: Any, value: Any) -> bytes:
    """Bytes of `value` declared with type `hint`, through pypostcard's serialize protocol."""
    if isinstance(value, Struct):
        return value.serialize(hint)
    if hint is bool:
        return pypostcard_types.serialize(bool, bool(value))
    return hint(value).serialize(hint)



class _Idempotent(type):
    """pypostcard converts every field value by calling its declared type; a struct value passes."""

    def __call__(cls, *args, **kwargs):
        if len(args) == 1 and not kwargs and isinstance(args[0], cls):
            return args[0]
        return super().__call__(*args, **kwargs)


class Struct(metaclass=_Idempotent):
    """A dataclass whose fields pypostcard writes in declaration order."""

    def serialize(self, hint: Any) -> bytes:
        return to_postcard(self)


def variant(index: int) -> Any:
    """The leading field of an enum variant: its index, a 32-bit varint."""
    return dataclasses.field(default=u32(index), init=False)


def length(n: int) -> bytes:
    return u64(n).serialize(u64)


def raw_bytes(data: bytes) -> bytes:
    hint = List[u8, len(data)]
    return hint(list(data)).serialize(hint)


class Str(str):
    """A text: its UTF-8 length, then the bytes."""

    def serialize(self, hint: Any) -> bytes:
        data = self.encode()
        return length(len(data)) + raw_bytes(data)


class Uuid(str):
    """A UUID: a byte string of 16 bytes."""

    def serialize(self, hint: Any) -> bytes:
        data = bytes.fromhex(self.replace("-", ""))
        return length(16) + raw_bytes(data)


class Seq(Generic[T]):
    """A sequence: the element count, then the elements."""

    def __init__(self, items: Any = ()) -> None:
        self.items = list(items.items if isinstance(items, Seq) else items)

    def serialize(self, hint: Any) -> bytes:
        (element,) = hint.__args__
        return length(len(self.items)) + b"".join(encode_as(element, item) for item in self.items)


class Opt(Generic[T]):
    """An optional value: tag 0 alone, or tag 1 and the value."""

    def __init__(self, value: Any = None) -> None:
        self.value = value.value if isinstance(value, Opt) else value

    def serialize(self, hint: Any) -> bytes:
        (inner,) = hint.__args__
        if self.value is None:
            return u8(0).serialize(u8)
        return u8(1).serialize(u8) + encode_as(inner, self.value)


NONE: Opt = Opt()


# ---- declarations of the messages ------------------------------------------------------------


class PostProcessor(enum.Enum):
    Logits = 0
    Logprobs = 1
    Score = 2


class FinishReason(enum.Enum):
    stop = 0
    length = 1
    running = 2
    timeout = 3


class Unit(enum.Enum):
    Elements = 0


@dataclasses.dataclass
class ImageToken(Struct):
    position: u32
    values: Seq[f32]


@dataclasses.dataclass
class Forward(Struct):
    index: u32 = variant(0)
    model_tag: Str = Str()
    tokens: Seq[u32] = dataclasses.field(default_factory=Seq)
    image_tokens: Seq[ImageToken] = dataclasses.field(default_factory=Seq)
    post_processor: Enum[u32, PostProcessor] = PostProcessor.Logits
    adapter_idx: Opt[i64] = NONE


@dataclasses.dataclass
class OptimStep(Struct):
    index: u32 = variant(2)
    lr: f32 = 0.0
    wd: f32 = 0.0
    max_grad_norm: f32 = 0.0
    step: u64 = 0
    model_tag: Str = Str()
    adapter_idx: Opt[i64] = NONE
    request_id: Opt[u64] = NONE


@dataclasses.dataclass
class Spawn(Struct):
    index: u32 = variant(5)
    model_tag: Str = Str()
    model_config: Opt[Str] = NONE
    model_path: Opt[Str] = NONE
    tp: Opt[u32] = NONE
    pp: u32 = 0
    dp: u32 = 0
    tokenizer: Str = Str()
    tokenizer_pretrained: bool = False
    kv_cache_len: u32 = 0
    max_seqlen_train: u32 = 0
    max_seqlen_inf: u32 = 0
    num_adapters: u32 = 0
    max_tokens_in_inf_batch: u32 = 0
    max_tokens_in_train_batch: u32 = 0
    request_id: Opt[u64] = NONE
    is_bidirectional: bool = False
    is_trainable: bool = False
    spawn_lora: bool = False
    override_with_scalar_head: bool = False
    api_key: Opt[Str] = NONE
    ranks: Opt[Seq[u32]] = NONE
    extra_params: Opt[Str] = NONE


class LossArg(Struct):
    """Base of the four loss-argument variants."""


@dataclasses.dataclass
class Floats(LossArg):
    index: u32 = variant(0)
    data: Seq[f32] = dataclasses.field(default_factory=Seq)


@dataclasses.dataclass
class Ints(LossArg):
    index: u32 = variant(1)
    data: Seq[u32] = dataclasses.field(default_factory=Seq)


@dataclasses.dataclass
class Float(LossArg):
    index: u32 = variant(2)
    value: f32 = 0.0


@dataclasses.dataclass
class Int(LossArg):
    index: u32 = variant(3)
    value: u32 = 0


@dataclasses.dataclass
class LossEntry(Struct):
    key: Str
    value: LossArg


@dataclasses.dataclass
class TrainRequest(Struct):
    index: u32 = variant(11)
    model_tag: Str = Str()
    tokens: Seq[u32] = dataclasses.field(default_factory=Seq)
    image_tokens: Seq[ImageToken] = dataclasses.field(default_factory=Seq)
    loss_target: Seq[f32] = dataclasses.field(default_factory=Seq)
    loss_qualifier: Str = Str()
    adapter_idx: Opt[i64] = NONE
    loss_args: Seq[LossEntry] = dataclasses.field(default_factory=Seq)  # a map: count, then entries
    cum_lens: Seq[u32] = dataclasses.field(default_factory=Seq)


@dataclasses.dataclass
class Request(Struct):
    """ClientMessage::Request (index 0) or ::StreamRequest (index 1): the id, then the request."""

    index: u32
    id: u64
    body: Struct


@dataclasses.dataclass
class JobRequestEvent(Struct):
    index: u32 = variant(2)  # ClientMessage::Event
    event: u32 = variant(1)  # CSE::JobRequest
    num_gpus: u64 = 0


@dataclasses.dataclass
class Duration(Struct):
    secs: u64
    nanos: u32


@dataclasses.dataclass
class Usage(Struct):
    completion_tokens: u32
    prompt_tokens: u32


@dataclasses.dataclass
class Timings(Struct):
    kv_cache_allocated: Opt[Duration]
    ttft_from_creation: Duration
    ttft_from_cache_allocation: Opt[Duration]
    tbt: Opt[Duration]


@dataclasses.dataclass
class CreateResponse(Struct):
    index: u32 = variant(3)
    completion: Str = Str()
    finish_reason: Enum[u32, FinishReason] = FinishReason.stop
    usage: Opt[Usage] = NONE
    uuid: Opt[Uuid] = NONE
    timings: Opt[Timings] = NONE


@dataclasses.dataclass
class Progress(Struct):
    index: u32 = variant(2)
    current: u64 = 0
    total: u64 = 0
    unit: Enum[u32, Unit] = Unit.Elements


@dataclasses.dataclass
class Ok(Struct):
    index: u32 = variant(0)
    response: Struct = None


@dataclasses.dataclass
class Err(Struct):
    index: u32 = variant(1)
    text: Str = Str()


@dataclasses.dataclass
class Response(Struct):
    index: u32 = variant(0)  # ServerMessage::Response
    id: u64 = 0
    body: Struct = None


@dataclasses.dataclass
class StreamItem(Struct):
    index: u32 = variant(1)  # ServerMessage::StreamResponse
    id: u64 = 0
    item: u32 = variant(0)  # StreamItem::Item
    body: Struct = None


@dataclasses.dataclass
class StreamFinish(Struct):
    index: u32 = variant(1)
    id: u64 = 0
    item: u32 = variant(1)  # StreamItem::Finish, nothing after it


# ---- the messages ------------------------------------------------------------------------------

U64_MAX = 2**64 - 1
UUID = "6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3"


def forward_json(tokens: list[int], adapter_idx: int | None, request_id: int = 0) -> dict:
    return {
        "Request": {
            "id": request_id,
            "body": {
                "Forward": {
                    "model_tag": "m",
                    "tokens": tokens,
                    "image_tokens": [[5, [0.5, -1.0]]],
                    "post_processor": "Logprobs",
                    "adapter_idx": adapter_idx,
                }
            },
        }
    }


def forward_declared(tokens: list[int], adapter_idx: int | None, request_id: int = 0) -> Struct:
    return Request(
        0,
        request_id,
        Forward(
            model_tag=Str("m"),
            tokens=Seq(tokens),
            image_tokens=Seq([ImageToken(5, Seq([0.5, -1.0]))]),
            post_processor=PostProcessor.Logprobs,
            adapter_idx=Opt(adapter_idx),
        ),
    )


TIMINGS_JSON = {
    "kv_cache_allocated": {"secs": 0, "nanos": 1500000},
    "ttft_from_creation": {"secs": 1, "nanos": 500000000},
    "ttft_from_cache_allocation": None,
    "tbt": {"secs": 2**40, "nanos": 999999999},
}
TIMINGS = Timings(Opt(Duration(0, 1500000)), Duration(1, 500000000), NONE, Opt(Duration(2**40, 999999999)))

MESSAGES = {
    "forward": (
        "client",
        forward_json([1, 2, 3], -1),
        forward_declared([1, 2, 3], -1),
    ),
    "optim_step": (
        "client",
        {
            "Request": {
                "id": 128,
                "body": {
                    "OptimStep": {
                        "lr": 0.001,
                        "wd": 0.01,
                        "max_grad_norm": 1.0,
                        "step": 1,
                        "model_tag": "m",
                        "adapter_idx": None,
                        "request_id": 7,
                    }
                },
            }
        },
        Request(0, 128, OptimStep(lr=0.001, wd=0.01, max_grad_norm=1.0, step=1, model_tag=Str("m"), request_id=Opt(7))),
    ),
    "train_request_with_loss_args": (
        "client",
        {
            "Request": {
                "id": 300,
                "body": {
                    "TrainRequest": {
                        "model_tag": "policy",
                        "tokens": [0, 127, 128, 16384, 4294967295],
                        "image_tokens": [[1, [0.5]], [2, []]],
                        "loss_target": [0.0, 1.0, -2.5],
                        "loss_qualifier": "tessel.loss/ppo_loss",
                        "adapter_idx": -3,
                        # The map is written in the order its reader keeps: ascending keys.
                        "loss_args": {
                            "advantages": {"Floats": {"data": [0.5, -0.25]}},
                            "clip_range": {"Float": 0.2},
                            "mask": {"Ints": {"data": [1, 0, 300]}},
                            "num_samples": {"Int": 4},
                        },
                        "cum_lens": [0, 5],
                    }
                },
            }
        },
        Request(
            0,
            300,
            TrainRequest(
                model_tag=Str("policy"),
                tokens=Seq([0, 127, 128, 16384, 4294967295]),
                image_tokens=Seq([ImageToken(1, Seq([0.5])), ImageToken(2, Seq())]),
                loss_target=Seq([0.0, 1.0, -2.5]),
                loss_qualifier=Str("tessel.loss/ppo_loss"),
                adapter_idx=Opt(-3),
                loss_args=Seq(
                    [
                        LossEntry(Str("advantages"), Floats(data=Seq([0.5, -0.25]))),
                        LossEntry(Str("clip_range"), Float(value=0.2)),
                        LossEntry(Str("mask"), Ints(data=Seq([1, 0, 300]))),
                        LossEntry(Str("num_samples"), Int(value=4)),
                    ]
                ),
                cum_lens=Seq([0, 5]),
            ),
        ),
    ),
    "spawn_stream_request": (
        "client",
        {
            "StreamRequest": {
                "id": U64_MAX,
                "body": {
                    "Spawn": {
                        "model_tag": "m",
                        "model_config": None,
                        "model_path": "openai://gpt-é",
                        "tp": None,
                        "pp": 1,
                        "dp": 4,
                        "tokenizer": "tok",
                        "tokenizer_pretrained": True,
                        "kv_cache_len": 131072,
                        "max_seqlen_train": 8192,
                        "max_seqlen_inf": 8192,
                        "num_adapters": 0,
                        "max_tokens_in_inf_batch": 4096,
                        "max_tokens_in_train_batch": 8192,
                        "request_id": U64_MAX,
                        "is_bidirectional": False,
                        "is_trainable": True,
                        "spawn_lora": False,
                        "override_with_scalar_head": True,
                        "api_key": "sk",
                        "ranks": [0, 1, 200],
                        "extra_params": None,
                    }
                },
            }
        },
        Request(
            1,
            U64_MAX,
            Spawn(
                model_tag=Str("m"),
                model_path=Opt(Str("openai://gpt-é")),
                pp=1,
                dp=4,
                tokenizer=Str("tok"),
                tokenizer_pretrained=True,
                kv_cache_len=131072,
                max_seqlen_train=8192,
                max_seqlen_inf=8192,
                max_tokens_in_inf_batch=4096,
                max_tokens_in_train_batch=8192,
                request_id=Opt(U64_MAX),
                is_trainable=True,
                override_with_scalar_head=True,
                api_key=Opt(Str("sk")),
                ranks=Opt(Seq([0, 1, 200])),
            ),
        ),
    ),
    "job_request_event": (
        "client",
        {"Event": {"JobRequest": {"num_gpus": U64_MAX}}},
        JobRequestEvent(num_gpus=U64_MAX),
    ),
    "create_response": (
        "server",
        {
            "Response": {
                "id": 5,
                "body": {
                    "Ok": {
                        "CreateResponse": {
                            "completion": 'Hello "world"\n',
                            "finish_reason": "timeout",
                            "usage": {"completion_tokens": 16, "prompt_tokens": 300},
                            "uuid": UUID,
                            "timings": TIMINGS_JSON,
                        }
                    }
                },
            }
        },
        Response(
            id=5,
            body=Ok(
                response=CreateResponse(
                    completion=Str('Hello "world"\n'),
                    finish_reason=FinishReason.timeout,
                    usage=Opt(Usage(16, 300)),
                    uuid=Opt(Uuid(UUID)),
                    timings=Opt(TIMINGS),
                )
            ),
        ),
    ),
    "create_response_minimal": (
        "server",
        {
            "Response": {
                "id": 0,
                "body": {
                    "Ok": {
                        "CreateResponse": {
                            "completion": "",
                            "finish_reason": "stop",
                            "usage": None,
                            "uuid": None,
                            "timings": None,
                        }
                    }
                },
            }
        },
        Response(id=0, body=Ok(response=CreateResponse())),
    ),
    "error_response": (
        "server",
        {"Response": {"id": U64_MAX, "body": {"Err": "model not found"}}},
        Response(id=U64_MAX, body=Err(text=Str("model not found"))),
    ),
    "stream_progress": (
        "server",
        {
            "StreamResponse": {
                "id": 2**35,
                "body": {"Item": {"Ok": {"Progress": {"current": 2**33, "total": U64_MAX, "unit": "Elements"}}}},
            }
        },
        StreamItem(id=2**35, body=Ok(response=Progress(current=2**33, total=U64_MAX))),
    ),
    "stream_finish": (
        "server",
        {"StreamResponse": {"id": 129, "body": "Finish"}},
        StreamFinish(id=129),
    ),
}


def wire(command: str, role: str, text: str) -> str:
    done = subprocess.run([WIRE, command, "--role", role], input=text, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def check_both_ways(role: str, message: dict, declared: Struct) -> None:
    expected = to_postcard(declared).hex()
    assert wire("encode", role, json.dumps(message)) == expected
    assert json.loads(wire("decode", role, expected)) == message


@pytest.mark.parametrize("name", sorted(MESSAGES))
def test_message_bytes_match_the_independent_encoder(name: str) -> None:
    role, message, declared = MESSAGES[name]
    check_both_ways(role, message, declared)


# Every width of varint and of zigzag, at both ends of each byte count.
UNSIGNED_EDGES = [0, 1, 127, 128, 16383, 16384, 2**21 - 1, 2**21, 2**28 - 1, 2**28, 2**32 - 1]
SIGNED_EDGES = [0, -1, 1, -64, 63, 64, -65, -(2**31), 2**31 - 1, -(2**63), 2**63 - 1, None]


@pytest.mark.parametrize("adapter_idx", SIGNED_EDGES)
def test_signed_integers_zigzag_like_the_independent_encoder(adapter_idx: int | None) -> None:
    check_both_ways("client", forward_json(UNSIGNED_EDGES, adapter_idx), forward_declared(UNSIGNED_EDGES, adapter_idx))


@pytest.mark.parametrize("request_id", [0, 127, 128, 300, 2**32, 2**56 - 1, 2**56, 2**63, U64_MAX])
def test_request_ids_like_the_independent_encoder(request_id: int) -> None:
    check_both_ways("client", forward_json([], 0, request_id), forward_declared([], 0, request_id))


def test_long_token_lists_like_the_independent_encoder() -> None:
    # Long enough for the decoder's block path; every width appears in every position.
    tokens = [UNSIGNED_EDGES[(i * 7) % len(UNSIGNED_EDGES)] for i in range(1000)]
    check_both_ways("client", forward_json(tokens, None), forward_declared(tokens, None))


def as_f32(value: float) -> float:
    return f32.deserialize(f32, f32(value).serialize(f32))[0]


def test_floats_like_the_independent_encoder() -> None:
    values = [0.0, -0.0, 0.7, 1e-45, 3.4028234663852886e38, -1.5e-7, 123456.7890625]
    message = forward_json([], None)
    message["Request"]["body"]["Forward"]["image_tokens"] = [[0, values]]
    declared = forward_declared([], None)
    declared.body.image_tokens = Seq([ImageToken(0, Seq(values))])
    expected = to_postcard(declared).hex()
    assert wire("encode", "client", json.dumps(message)) == expected
    # The decoder prints each f32 in its shortest form, which reads back as the same f32.
    decoded = json.loads(wire("decode", "client", expected))
    assert [as_f32(v) for v in decoded["Request"]["body"]["Forward"]["image_tokens"][0][1]] == [
        as_f32(v) for v in values
    ]
