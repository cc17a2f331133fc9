"""orvel-wire encode / decode / debug: reference messages both ways, and how failures are reported."""

import subprocess

import pytest

from conftest import tool_path

WIRE = tool_path("orvel-wire")

# Reference vectors made by an independent implementation of the protocol.
FORWARD_JSON = (
    '{"Request":{"id":0,"body":{"Forward":{"model_tag":"m","tokens":[1,2,3],"image_tokens":[[5,[0.5,-1.0]]],'
    '"post_processor":"Logprobs","adapter_idx":-1}}}}'
)
FORWARD_HEX = "000000016d030102030105020000003f000080bf010101"
FORWARD_DEBUG = (
    'Request(BodyWithId { id: 0, body: Forward(Forward { model_tag: "m", tokens: [1, 2, 3], '
    "image_tokens: [(5, [0.5, -1.0])], post_processor: Logprobs, adapter_idx: Some(-1) }) })"
)

CREATE_JSON = (
    '{"Response":{"id":5,"body":{"Ok":{"CreateResponse":{"completion":"Hello","finish_reason":"length",'
    '"usage":{"completion_tokens":16,"prompt_tokens":300},"uuid":"6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3",'
    '"timings":{"kv_cache_allocated":{"secs":0,"nanos":1500000},"ttft_from_creation":{"secs":1,"nanos":500000000},'
    '"ttft_from_cache_allocation":{"secs":0,"nanos":999999999},"tbt":{"secs":0,"nanos":20000000}}}}}}}'
)
CREATE_HEX = (
    "000500030548656c6c6f010110ac0201106a1b2c3d4e5f4a6b9c7d8e9fa0b1c2d3010100e0c65b0180cab5ee010100ff93eb"
    "dc03010080dac409"
)

VECTORS = [("client", FORWARD_JSON, FORWARD_HEX), ("server", CREATE_JSON, CREATE_HEX)]


def wire(*args: str, stdin: str = "") -> subprocess.CompletedProcess:
    return subprocess.run([WIRE, *args], input=stdin, capture_output=True, text=True)


def ok(*args: str, stdin: str) -> str:
    done = wire(*args, stdin=stdin)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    return done.stdout


@pytest.mark.parametrize("role,json_text,hex_text", VECTORS)
def test_reference_vectors_both_ways(role: str, json_text: str, hex_text: str) -> None:
    assert ok("encode", "--role", role, stdin=json_text) == hex_text + "\n"
    assert ok("decode", "--role", role, stdin=hex_text) == json_text + "\n"


def test_debug_text_of_a_message() -> None:
    assert ok("debug", "--role", "client", stdin=FORWARD_HEX) == FORWARD_DEBUG + "\n"
    server = ok("debug", "--role", "server", stdin=CREATE_HEX)
    assert server.startswith('Response(BodyWithId { id: 5, body: Ok(CreateResponse(GenerateResponse { completion: "Hello"')
    assert "uuid: Some(6a1b2c3d-4e5f-4a6b-9c7d-8e9fa0b1c2d3)" in server
    assert "tbt: Some(20ms)" in server


def test_hex_input_may_be_wrapped_and_upper_case() -> None:
    wrapped = " ".join(FORWARD_HEX[i : i + 8] for i in range(0, len(FORWARD_HEX), 8)).upper() + "\n\n"
    assert ok("decode", "--role", "client", stdin=wrapped) == FORWARD_JSON + "\n"


@pytest.mark.parametrize(
    "args,stdin,display",
    [
        # Bad JSON: not JSON at all, a message of the other direction, an unknown variant.
        (("encode", "--role", "client"), '{"Request":', "JsonError: "),
        (("encode", "--role", "server"), FORWARD_JSON, "JsonError: "),
        (("encode", "--role", "client"), '{"Request":{"id":0,"body":{"Bogus":{}}}}', "JsonError: unknown variant `Bogus`"),
        (("encode", "--role", "client"), '{"Request":{"id":-1,"body":{"Signals":"Exit"}}}', "JsonError: "),
        # Bytes that are not a message: truncated, an unknown variant, a bad bool, bad UTF-8.
        (("decode", "--role", "client"), FORWARD_HEX[:-2], "CompactError: "),
        (("decode", "--role", "server"), CREATE_HEX[:20], "CompactError: "),
        (("debug", "--role", "client"), FORWARD_HEX[:-2], "CompactError: "),
        (("decode", "--role", "server"), "", "CompactError: "),
        (("decode", "--role", "server"), "04", "CompactError: "),
        (("decode", "--role", "client"), "0001030170016d020000", "CompactError: "),
        (("decode", "--role", "server"), "020001ff", "CompactError: "),
    ],
)
def test_failures_print_the_encoding_error(args: tuple, stdin: str, display: str) -> None:
    done = wire(*args, stdin=stdin)
    assert done.returncode != 0
    assert done.stdout == ""
    assert done.stderr.startswith(display), done.stderr
    assert done.stderr.count("\n") == 1


def test_truncated_bytes_report_the_end_of_input() -> None:
    done = wire("decode", "--role", "client", stdin=FORWARD_HEX[:-2])
    assert done.stderr == "CompactError: Hit the end of buffer, expected more data\n"
    unknown = wire("decode", "--role", "server", stdin="04")
    assert "`4`" in unknown.stderr


@pytest.mark.parametrize("stdin", ["zz", "abc", "00 0", "0x00"])
def test_text_that_is_not_hex_fails(stdin: str) -> None:
    done = wire("decode", "--role", "client", stdin=stdin)
    assert done.returncode != 0
    assert done.stdout == ""
    assert done.stderr.strip()


@pytest.mark.parametrize("args", [("encode",), ("encode", "--role", "nobody"), ("frobnicate", "--role", "client"), ()])
def test_bad_command_lines_fail_with_usage(args: tuple) -> None:
    done = wire(*args, stdin=FORWARD_JSON)
    assert done.returncode != 0
    assert done.stdout == ""
    assert "usage:" in done.stderr
