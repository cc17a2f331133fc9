"""StringThread and TokenizedThread: construction, weights, rendering, metadata, thread JSON and
StringThread.from_fragments with text, data URLs, files and pictures served over local HTTP."""

import asyncio
import gc
import json
import os
import random
import re
import struct
import subprocess
import sys
import textwrap
import threading
import weakref
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from conftest import data_url, png

from tessel_orvel import OrvelError, StringThread, TokenizedThread

# ---- helpers ------------------------------------------------------------------------------------


def text(value):
    return {"type": "text", "text": value}


def image(url):
    return {"type": "image", "url": url}


def turn_weights(thread):
    return [(weight["flavor"], weight["mult"]) for _, weight in json.loads(thread.to_json())["turns"]]


def picture_sizes(thread, turn=0):
    """(width, height, channels) of each picture of a turn, read from the QOI header on the wire."""
    content = json.loads(thread.to_json())["turns"][turn][0]["content"]
    sizes = []
    for fragment in content:
        if "Image" in fragment:
            header = bytes(fragment["Image"][:14])
            assert header[:4] == b"qoif"
            width, height = struct.unpack(">II", header[4:12])
            sizes.append((width, height, header[12]))
    return sizes


def one_turn_json(fragment_json, flavor='"PerToken"', mult="0.0"):
    return (
        '{"turns":[[{"role":"user","content":[' + fragment_json + ']},{"flavor":' + flavor + ',"mult":' + mult + "}]]}"
    )


UUID = "67e55044-10b1-426f-9247-bb680e5fe0c8"


# ---- construction and argument conversion -------------------------------------------------------


@pytest.mark.parametrize("make", [StringThread, lambda: StringThread(None), lambda: StringThread(turns=None)])
def test_no_turns_gives_an_empty_thread(make):
    thread = make()
    assert repr(thread) == "StringThreadWithMetadata(turns=[], metadata=...)"
    assert thread.to_json() == '{"turns":[],"uuid":null}'
    assert thread.metadata is None and thread.uuid() is None
    assert thread.messages() == [] and thread.completion() is None


def test_turns_accept_any_sequence_of_two_str_tuples():
    listed = StringThread([("user", "hi"), ("assistant", "yo")])
    assert StringThread((("user", "hi"), ("assistant", "yo"))).to_json() == listed.to_json()
    # get_turns() gives named tuples, which are tuples: they make the same thread again.
    assert StringThread(listed.get_turns()).messages() == StringThread(listed.messages()).messages()


@pytest.mark.parametrize(
    "turns, message",
    [
        ("ab", "argument 'turns': Can't extract `str` to `Vec`"),
        ([["user", "hi"]], "argument 'turns': 'list' object cannot be converted to 'PyTuple'"),
        ([("user",)], "argument 'turns': expected tuple of length 2, but got tuple of length 1"),
        ([("user", "hi", "x")], "argument 'turns': expected tuple of length 2, but got tuple of length 3"),
        ([("user", 1)], "argument 'turns': 'int' object cannot be converted to 'PyString'"),
        ([(None, "hi")], "argument 'turns': 'NoneType' object cannot be converted to 'PyString'"),
        (5, "argument 'turns': 'int' object cannot be converted to 'Sequence'"),
        ({"user": "hi"}, "argument 'turns': 'dict' object cannot be converted to 'Sequence'"),
    ],
)
def test_malformed_turns_are_type_errors_naming_the_argument(turns, message):
    with pytest.raises(TypeError) as constructor:
        StringThread(turns)
    assert str(constructor.value) == message
    with pytest.raises(TypeError) as with_metadata:
        StringThread.with_metadata(turns, {})
    assert str(with_metadata.value) == message


def test_with_metadata_requires_turns():
    with pytest.raises(TypeError, match="argument 'turns'"):
        StringThread.with_metadata(None, {})


@pytest.mark.parametrize("method", ["user", "assistant", "system", "tool"])
@pytest.mark.parametrize("content, found", [(b"hi", "bytes"), (None, "NoneType"), (["hi"], "list")])
def test_appended_content_must_be_str(method, content, found):
    with pytest.raises(TypeError) as refused:
        getattr(StringThread(), method)(content)
    assert str(refused.value) == "argument 'content': '%s' object cannot be converted to 'PyString'" % found


LONE = "\ud800"


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda: StringThread([("user", LONE)]), "turns"),
        (lambda: StringThread([("\udc00", "hi")]), "turns"),
        (lambda: StringThread.with_metadata([("user", "a" + LONE)], None), "turns"),
        (lambda: StringThread().user("\udc00"), "content"),
        (lambda: StringThread().assistant(LONE), "content"),
        (lambda: StringThread().system(LONE + "\udc00x"), "content"),  # reversed halves make no pair
        (lambda: StringThread().tool(LONE), "content"),
        (lambda: StringThread.from_json('{"turns":[],"x":"' + LONE + '"}'), "json_str"),
        (lambda: StringThread.from_fragments([("user", [text(LONE)])], None), "raw_turns"),
        (lambda: StringThread.from_fragments([(LONE, [])], None), "raw_turns"),
        (lambda: StringThread.from_fragments([("user", [{LONE: "text"}])], None), "raw_turns"),
        (lambda: StringThread.from_fragments([("user", [image(LONE)])], None), "raw_turns"),
    ],
)
def test_lone_surrogates_are_type_errors_naming_the_argument(call, argument):
    with pytest.raises(TypeError) as refused:
        call()
    assert str(refused.value).startswith("argument '%s': UnicodeEncodeError: " % argument)
    assert "surrogates not allowed" in str(refused.value)


def test_tokenized_thread_has_no_python_constructor():
    with pytest.raises(TypeError):
        TokenizedThread()


# ---- weights, appending, values -----------------------------------------------------------------


def test_each_way_of_adding_a_turn_sets_its_weight():
    thread = StringThread([("user", "hi")]).assistant("yo").system("s").tool("t").user("u")
    assert thread.to_json() == (
        '{"turns":['
        '[{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}],'
        '[{"role":"assistant","content":[{"Text":"yo"}]},{"flavor":"PerToken","mult":1.0}],'
        '[{"role":"system","content":[{"Text":"s"}]},{"flavor":"PerToken","mult":1.0}],'
        '[{"role":"tool","content":[{"Text":"t"}]},{"flavor":"PerToken","mult":0.0}],'
        '[{"role":"user","content":[{"Text":"u"}]},{"flavor":"PerToken","mult":0.0}]'
        '],"uuid":null}'
    )
    built = StringThread.with_metadata([("system", "s"), ("assistant", "a")], None)
    assert turn_weights(built) == [("PerToken", 0.0), ("PerToken", 0.0)]


def test_appending_returns_a_new_thread_sharing_metadata():
    metadata = {"run": 1}
    thread = StringThread.with_metadata([("user", "hi")], metadata)
    longer = thread.user("x")
    assert len(thread.messages()) == 1 and len(longer.messages()) == 2
    assert longer.metadata is metadata
    metadata["run"] = 2  # in place: seen through every copy
    assert longer.metadata == {"run": 2}
    longer.metadata = "other"  # a new object: only this thread
    assert thread.metadata is metadata


@pytest.mark.parametrize(
    "roles, assistant_only, last_only",
    [
        (["user", "system", "tool"], [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]),
        (["user", "assistant", "user", "assistant", "user"], [0.0, 1.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 1.0, 0.0]),
        (["assistant", "Assistant", "system"], [1.0, 0.0, 0.0], [1.0, 0.0, 0.0]),
        ([], [], []),
    ],
)
def test_reweighting_by_assistant_turns(roles, assistant_only, last_only):
    thread = StringThread([(role, "x") for role in roles]).system("s").tool("t")
    assert [m for _, m in turn_weights(thread.with_weight_all_assistant_turns())] == assistant_only + [0.0, 0.0]
    assert [m for _, m in turn_weights(thread.with_weight_last_assistant_turn())] == last_only + [0.0, 0.0]
    assert [m for _, m in turn_weights(thread)][-2:] == [1.0, 0.0]  # the receiver is untouched


def test_reweighting_keeps_the_flavor():
    stored = StringThread.from_json(one_turn_json('{"Text":"x"}', flavor='"LastToken"', mult="0.5"))
    assert turn_weights(stored.with_weight_all_assistant_turns()) == [("LastToken", 0.0)]
    answered = stored.assistant("a")
    assert turn_weights(answered.with_weight_last_assistant_turn()) == [("LastToken", 0.0), ("PerToken", 1.0)]


# ---- rendering ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "roles, expected",
    [
        (["user", "assistant", "user", "assistant"], ["user", "assistant", "user"]),
        (["user", "assistant", "user"], ["user", "assistant", "user"]),
        (["assistant"], []),
        ([], []),
    ],
)
def test_messages_drop_only_a_final_assistant_turn(roles, expected):
    messages = StringThread([(role, role + " says") for role in roles]).messages()
    assert messages == [(role, role + " says") for role in expected]
    assert all(type(message) is tuple for message in messages)


def test_completion_is_the_final_assistant_turn():
    assert StringThread([("assistant", "a"), ("user", "q")]).completion() is None
    assert StringThread([("user", "q"), ("assistant", "the answer")]).completion() == "the answer"
    assert StringThread([("user", "q"), ("Assistant", "no")]).completion() is None


def test_last_content_of_text_turns():
    assert StringThread([("user", "q"), ("tool", "result")]).last_content() == "result"
    with pytest.raises(OrvelError) as empty:
        StringThread().last_content()
    assert str(empty.value) == "Empty thread error"


def test_get_turns_makes_a_new_named_tuple_class_per_call():
    thread = StringThread([("user", "hi"), ("assistant", "yo")])
    first, second = thread.get_turns(), thread.get_turns()
    assert type(first[0]) is not type(second[0])
    assert type(first[0]).__name__ == "StringTurn" and first[0]._fields == ("role", "content")
    assert first == second == [("user", "hi"), ("assistant", "yo")]
    assert first[1].role == "assistant" and first[1].content == "yo"


def test_repr_quotes_roles_and_texts():
    thread = StringThread([('us"er', "a\nb\\c"), ("assistant", "")])
    assert repr(thread) == (
        'StringThreadWithMetadata(turns=[("us\\"er", [Text("a\\nb\\\\c")]), ("assistant", [Text("")])], metadata=...)'
    )
    thread.metadata = object()
    assert repr(thread).endswith("metadata=...)")


def test_get_fragments_of_text_turns():
    thread = StringThread([("user", "hi"), ("assistant", "")])
    assert thread.get_fragments() == [
        ("user", [{"type": "text", "text": "hi"}]),
        ("assistant", [{"type": "text", "text": ""}]),
    ]


# ---- metadata -----------------------------------------------------------------------------------


def test_metadata_property_stores_the_object_and_cannot_be_deleted():
    thread = StringThread()
    marker = ["any", "object"]
    thread.metadata = marker
    assert thread.metadata is marker
    thread.metadata = None
    assert thread.metadata is None
    with pytest.raises(AttributeError) as deleted:
        del thread.metadata
    assert str(deleted.value) == "can't delete attribute"


def test_a_thread_held_by_its_own_metadata_is_collected():
    class Box:
        pass

    box = Box()
    box.thread = StringThread.with_metadata([("user", "hi")], box)
    watcher = weakref.ref(box)
    del box
    gc.collect()
    assert watcher() is None


# ---- thread JSON --------------------------------------------------------------------------------


def test_json_round_trip_and_shortest_floats():
    stored = one_turn_json('{"Text":"hi"}', mult="0.7")
    thread = StringThread.from_json(stored[:-1] + ',"uuid":"' + UUID.upper() + '"}')
    assert thread.uuid() == UUID
    assert thread.metadata is None
    written = thread.to_json()
    assert written == stored[:-1] + ',"uuid":"' + UUID + '"}'
    assert StringThread.from_json(written).to_json() == written
    built = StringThread([("user", "hi")]).assistant("yo")
    assert StringThread.from_json(built.to_json()).to_json() == built.to_json()


@pytest.mark.parametrize(
    "text",
    [
        '{"turns":[]}',
        '{"uuid":null,"turns":[]}',
        ' \t\r\n{ "turns" : [ ] } \n',
        '{"turns":[],"other":{"nested":[1,-2.5e3,true,null,"\\u00e9"]},"more":[]}',
        "[[],null]",
    ],
)
def test_accepted_forms_of_an_empty_thread(text):
    thread = StringThread.from_json(text)
    assert thread.to_json() == '{"turns":[],"uuid":null}' and thread.uuid() is None


@pytest.mark.parametrize(
    "uuid_text",
    [UUID, UUID.replace("-", ""), "{" + UUID + "}", "urn:uuid:" + UUID, UUID.upper()],
)
def test_uuid_forms(uuid_text):
    assert StringThread.from_json('{"turns":[],"uuid":"' + uuid_text + '"}').uuid() == UUID


@pytest.mark.parametrize(
    "text, problem",
    [
        ("", "EOF while parsing a value at line 1 column 0"),
        ('{"uuid":null}', "missing field `turns` at line 1 column 13"),
        ('{"turns":[]} x', "trailing characters at line 1 column 14"),
        ('{"turns":[]}{}', "trailing characters at line 1 column 13"),
        ('{"turns":[],"turns":[]}', "duplicate field `turns` at line 1 column 19"),
        ('{"turns":[],"uuid":null,"uuid":null}', "duplicate field `uuid` at line 1 column 30"),
        ("[[]]", "invalid length 1, expected struct StringThread with 2 elements at line 1 column 4"),
        ("[[],null,1]", "trailing characters at line 1 column 10"),
        ('{"turns":{}}', "invalid type: map, expected a sequence at line 1 column 9"),
        ('{"turns":[],}', "trailing comma at line 1 column 13"),
        ('{"turns" []}', "expected `:` at line 1 column 10"),
        ('{"turns":[]', "EOF while parsing an object at line 1 column 11"),
        ('{\n  "turns": [],\n  "x": trUe\n}', "expected ident at line 3 column 10"),
        ('{"turns":[],"x":"a\nb"}',
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"),
        (one_turn_json('{"Text":"a\nb"}'),
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"),
        (one_turn_json('{"Text":"\\ud83d"}'), "unexpected end of hex escape at line 1 column 53"),
        (one_turn_json('{"Text":"\\ud83dx"}'), "unexpected end of hex escape at line 1 column 53"),
        (one_turn_json('{"Text":"\\udc00"}'), "lone leading surrogate in hex escape at line 1 column 52"),
        (one_turn_json('{"Text":"\\ud83d\\u0041"}'), "lone leading surrogate in hex escape at line 1 column 58"),
        (one_turn_json('{"Text":"\\ud83d\\ud83d"}'), "lone leading surrogate in hex escape at line 1 column 58"),
        (one_turn_json('{"Text":"\\ud83d\\u12"}'), "invalid escape at line 1 column 57"),
        (one_turn_json('{"Text":"\\u12"}'), "invalid escape at line 1 column 51"),
        ('{"turns":[[{"role":"user","content":[{"Text":"\\ud83d\\u12',
         "EOF while parsing a string at line 1 column 56"),
        ('{"turns":[[{"role":"\\ud8', "EOF while parsing a string at line 1 column 24"),
        ('{"turns":[[{"role":"\\ud800","content":[]},{"flavor":"PerToken","mult":0}]]}',
         "unexpected end of hex escape at line 1 column 27"),
        ('{"turns":[],"uuid":"abc"}', "UUID parsing failed: invalid length: expected length 32 for simple format, "
         "found 3 at line 1 column 24"),
        ('{"turns":[],"uuid":1}', "invalid type: integer `1`, expected a UUID string at line 1 column 20"),
        (one_turn_json('{"Video":"x"}'), "unknown variant `Video`, expected `Text` or `Image` at line 1 column 45"),
        (one_turn_json('"Text"'), "invalid type: unit variant, expected newtype variant at line 1 column 44"),
        (one_turn_json('{"Text":"x"}', flavor='"Flat"'),
         "unknown variant `Flat`, expected one of `LastToken`, `PerToken`, `Normalized` at line 1 column 68"),
        (one_turn_json('{"Text":"x"}', mult='"1"'), 'invalid type: string "1", expected f32 at line 1 column 83'),
        (one_turn_json('{"Text":"x"}', mult="1e39"), "number out of range at line 1 column 84"),
        ('{"turns":[[{"content":[]},{"flavor":"PerToken","mult":0}]]}', "missing field `role` at line 1 column 25"),
        ('{"turns":[[{"role":"user","content":[]}]]}',
         "invalid length 1, expected a tuple of size 2 at line 1 column 40"),
        (one_turn_json('{"Image":[1,2,3]}'), None),  # not a picture
        (one_turn_json('{"Image":[1,2,300]}'), "invalid value: integer `300`, expected u8 at line 1 column 54"),
    ],
)
def test_rejected_json_names_the_problem_and_where(text, problem):
    with pytest.raises(OrvelError) as failure:
        StringThread.from_json(text)
    message = str(failure.value)
    assert message.startswith("JSON error: ")
    if problem is not None:
        assert message == "JSON error: " + problem
    else:
        assert message.endswith(" at line 1 column 53")


def test_mutated_json_parses_or_fails_with_a_json_error():
    """Random edits of a valid thread (with escapes, surrogate pairs and a picture): each must
    parse, fail as OrvelError with a placed JSON error, or (for a raw lone surrogate) be refused
    as an argument; never another exception, never a crash."""
    thread = StringThread([("system", 'say "hi"\\'), ("user", "h\u00e9 \U0001f600 \n")]).assistant("ok")
    picture = '{"Image":[113,111,105,102,0,0,0,1,0,0,0,1,3,0,254,1,2,3,0,0,0,0,0,0,0,1]}'
    valid = thread.to_json().replace('{"Text":"ok"}', '{"Text":"\\ud83d\\ude00\\u00e9"},' + picture)
    assert StringThread.from_json(valid).get_turns()[2] == ("assistant", "\U0001f600\u00e9<|image|>")
    pieces = list('{}[]":,\\u0123456789abcdefABCDEF.eE+-ntrfl \t') + [
        "\\ud800", "\\udc00", "\\ud83d", "\\u12", "\\u", "\ud800", "\udfff", "\x00", "\x1f", "\u00e9",
        "\U0001f600", "null", "true", "1e999", "-0", "255", "256", '"Text"', '"Image"', '"PerToken"', '"turns"',
    ]  # fmt: skip
    rng = random.Random(20261213)
    outcomes = set()
    for _ in range(3000):
        mutated = valid
        for _ in range(rng.randint(1, 4)):
            at = rng.randrange(len(mutated) + 1)
            edit = rng.randrange(4)
            if edit == 0:
                mutated = mutated[:at] + rng.choice(pieces) + mutated[at:]
            elif edit == 1:
                mutated = mutated[:at] + mutated[at + rng.randint(1, 6):]
            elif edit == 2:
                mutated = mutated[:at]
            else:
                start = rng.randrange(len(mutated) + 1)
                mutated = mutated[:at] + mutated[min(at, start):max(at, start)] + mutated[at:]
        try:
            StringThread.from_json(mutated).to_json()
            outcomes.add("parsed")
        except OrvelError as failure:
            assert re.fullmatch(r"JSON error: .* at line \d+ column \d+", str(failure), re.S), (mutated, failure)
            outcomes.add("OrvelError")
        except TypeError as refused:
            assert str(refused).startswith("argument 'json_str': UnicodeEncodeError"), (mutated, refused)
            outcomes.add("TypeError")
    assert outcomes == {"parsed", "OrvelError", "TypeError"}


@pytest.mark.parametrize("value", [b'{"turns":[]}', None, {"turns": []}])
def test_from_json_takes_a_str(value):
    with pytest.raises(TypeError, match="^argument 'json_str': '[a-zA-Z]+' object cannot be converted to 'PyString'$"):
        StringThread.from_json(value)


# ---- from_fragments: conversion at call time ----------------------------------------------------


@pytest.mark.parametrize(
    "raw_turns, reason",
    [
        ("user", "Can't extract `str` to `Vec`"),
        (None, "'NoneType' object cannot be converted to 'Sequence'"),
        ([("user", "hello")], "Can't extract `str` to `Vec`"),
        ([["user", []]], "'list' object cannot be converted to 'PyTuple'"),
        ([("user", [], [])], "expected tuple of length 2, but got tuple of length 3"),
        ([(1, [])], "'int' object cannot be converted to 'PyString'"),
        ([("user", 7)], "'int' object cannot be converted to 'Sequence'"),
        ([("user", [["type", "text"]])], "'list' object cannot be converted to 'PyDict'"),
        ([("user", [{"type": 1}])], "'int' object cannot be converted to 'PyString'"),
        ([("user", [{2: "text"}])], "'int' object cannot be converted to 'PyString'"),
    ],
)
def test_from_fragments_refuses_malformed_turns_at_call_time(raw_turns, reason):
    with pytest.raises(TypeError) as refused:
        StringThread.from_fragments(raw_turns, None)
    assert str(refused.value) == "argument 'raw_turns': " + reason


async def test_from_fragments_is_a_named_coroutine():
    pending = StringThread.from_fragments([("user", [text("hi")])], None)
    assert asyncio.iscoroutine(pending)
    assert pending.__name__ == "from_fragments" and pending.__qualname__ == "StringThread.from_fragments"
    assert (await pending).messages() == [("user", "hi")]


async def test_from_fragments_without_turns():
    thread = await StringThread.from_fragments([], None)
    assert thread.to_json() == '{"turns":[],"uuid":null}' and thread.metadata is None


async def test_from_fragments_keeps_roles_order_and_metadata():
    metadata = {"k": 1}
    thread = await StringThread.from_fragments(
        [("user", []), ("Critic", [text("a"), {"type": "text", "text": "b", "extra": "ignored"}])], metadata
    )
    assert thread.metadata is metadata
    assert thread.get_turns() == [("user", ""), ("Critic", "ab")]
    assert turn_weights(thread) == [("PerToken", 0.0), ("PerToken", 0.0)]
    assert thread.uuid() is None


async def test_pictures_from_a_data_url_and_a_file(tmp_path):
    path = tmp_path / "wide.png"
    path.write_bytes(png(5, 2))
    thread = await StringThread.from_fragments(
        [("assistant", [text("a"), image(data_url(png(3, 4))), text("b")]), ("user", [image(str(path))])], None
    )
    assert picture_sizes(thread, 0) == [(3, 4, 3)]
    assert picture_sizes(thread, 1) == [(5, 2, 3)]
    assert thread.get_turns() == [("assistant", "a<|image|>b"), ("user", "<|image|>")]
    assert thread.messages() == [("assistant", "a<|image|>b"), ("user", "<|image|>")]
    assert repr(thread) == (
        'StringThreadWithMetadata(turns=[("assistant", [Text("a"), DynamicImage, Text("b")]), '
        '("user", [DynamicImage])], metadata=...)'
    )


async def test_completion_joins_fragments_with_spaces():
    fragments = [text("a"), image(data_url(png(1, 1))), text("b")]
    thread = await StringThread.from_fragments([("assistant", fragments)], None)
    assert thread.completion() == "a <|image|> b"
    assert thread.get_turns()[0].content == "a<|image|>b"


@pytest.mark.parametrize(
    "fragments",
    [[], [text("a"), text("b")], [image(data_url(png(1, 1)))]],
)
async def test_last_content_needs_exactly_one_text_fragment(fragments):
    thread = await StringThread.from_fragments([("user", [text("before")]), ("user", fragments)], None)
    with pytest.raises(OrvelError) as failure:
        thread.last_content()
    assert str(failure.value) == "Non-string fragment error"


async def test_fragments_round_trip_through_get_fragments():
    original = await StringThread.from_fragments(
        [("user", [text("look"), image(data_url(png(2, 3, (1, 2, 3))))]), ("assistant", [text("")])], {"a": 1}
    )
    fragments = original.get_fragments()
    assert [role for role, _ in fragments] == ["user", "assistant"]
    assert fragments[0][1][0] == {"type": "text", "text": "look"}
    assert set(fragments[0][1][1]) == {"type", "url"} and fragments[0][1][1]["type"] == "image"
    assert fragments[0][1][1]["url"].startswith("data:image/png;base64,")
    rebuilt = await StringThread.from_fragments(fragments, None)
    assert rebuilt.to_json() == original.to_json()  # same roles, texts and pixels; weights 0.0; no UUID
    assert rebuilt.metadata is None


@pytest.mark.parametrize(
    "bad_fragment, message",
    [
        ({"type": "video"}, "invalid fragment type: video"),
        ({"type": "IMAGE", "url": "x"}, "invalid fragment type: IMAGE"),
        ({"text": "x"}, "type field is required"),
        ({"type": "image"}, "url field is required"),
        ({"type": "text"}, "text field is required"),
        (image("data:image"), "error embedding image: Invalid data URL format: missing comma separator."),
    ],
)
async def test_a_failing_fragment_fails_the_whole_call(bad_fragment, message):
    raw_turns = [("user", [text("fine"), bad_fragment, text("never read")]), ("assistant", [text("x")])]
    with pytest.raises(OrvelError) as failure:
        await StringThread.from_fragments(raw_turns, None)
    assert str(failure.value) == message


@pytest.mark.parametrize("content", [b"not a picture at all", None])
async def test_unreadable_picture_files(tmp_path, content):
    path = tmp_path / "picture.png"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(OrvelError) as failure:
        await StringThread.from_fragments([("user", [image(str(path))])], None)
    assert str(failure.value).startswith("error embedding image: ")


def load_picture(url, seconds=30):
    """from_fragments of one picture, bounded so that a load that never ends fails the test."""
    return asyncio.wait_for(StringThread.from_fragments([("user", [image(url)])], None), seconds)


def embedding_error(failure):
    message = str(failure.value)
    assert message.startswith("error embedding image: ")
    return message[len("error embedding image: "):]


@pytest.mark.parametrize("kind", ["fifo", "/dev/zero", "/dev/null"])
async def test_only_regular_files_are_read(tmp_path, kind):
    # A FIFO without a writer would hold a pool thread for good; /dev/zero never ends.
    path = kind
    if kind == "fifo":
        path = str(tmp_path / "picture.png")
        os.mkfifo(path)
    try:
        with pytest.raises(OrvelError) as failure:
            await load_picture(path)
    finally:
        if kind == "fifo":
            release_fifo_reader(path)
    assert embedding_error(failure) == "not a regular file: " + path


def release_fifo_reader(path):
    """Lets a reader stuck opening the FIFO go (with an end of file), so that a failure here
    cannot hang the rest of the run."""
    try:
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    except OSError:
        pass  # no reader: nobody waits


async def test_files_larger_than_the_limit_are_refused(tmp_path, monkeypatch):
    huge = tmp_path / "huge.png"
    huge.write_bytes(png(1, 1))
    os.truncate(huge, 64 * 2**20 + 1)  # sparse: cheap however large
    with pytest.raises(OrvelError) as failure:
        await load_picture(str(huge))
    assert embedding_error(failure) == "file larger than 67108864 bytes (TESSEL_MAX_IMAGE_BYTES): %s" % huge

    picture = tmp_path / "small.png"
    picture.write_bytes(png(2, 2))
    size = picture.stat().st_size
    monkeypatch.setenv("TESSEL_MAX_IMAGE_BYTES", str(size))
    assert picture_sizes(await load_picture(str(picture))) == [(2, 2, 3)]
    monkeypatch.setenv("TESSEL_MAX_IMAGE_BYTES", str(size - 1))
    with pytest.raises(OrvelError) as failure:
        await load_picture(str(picture))
    assert embedding_error(failure) == "file larger than %d bytes (TESSEL_MAX_IMAGE_BYTES): %s" % (size - 1, picture)


@pytest.mark.parametrize(
    "variable, value, wanted",
    [
        ("TESSEL_MAX_IMAGE_BYTES", "0", "a positive whole number of bytes"),
        ("TESSEL_MAX_IMAGE_BYTES", "64M", "a positive whole number of bytes"),
        ("TESSEL_IMAGE_DOWNLOAD_TIMEOUT", "-1", "a positive number of seconds"),
        ("TESSEL_IMAGE_DOWNLOAD_TIMEOUT", "inf", "a positive number of seconds"),
    ],
)
def test_a_bad_limit_in_the_environment_is_refused_at_call_time(monkeypatch, variable, value, wanted):
    monkeypatch.setenv(variable, value)
    with pytest.raises(ValueError) as refused:
        StringThread.from_fragments([("user", [text("no picture")])], None)
    assert str(refused.value) == '%s must be %s, not "%s"' % (variable, wanted, value)


# ---- from_fragments: pictures over HTTP ---------------------------------------------------------


class PictureServer:
    """An HTTP server on 127.0.0.1 started by the test. It serves PNG pictures by path, answers
    other paths with 404, records when it starts and answers each request, and holds a request
    back while the test keeps its gate closed."""

    def __init__(self):
        self.pictures = {}
        self.gates = {}
        self.events = []
        self.endless = set()  # paths whose body has no length and goes on (up to 1 GiB)
        self.announced = {}  # path: Content-Length announced before a short body
        server = self

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self):
                server.events.append(("start", self.path))
                if self.path in server.endless or self.path in server.announced:
                    self.send_endless_body(server.announced.get(self.path))
                    return
                gate = server.gates.get(self.path)
                if gate is not None and not gate.wait(timeout=30):
                    self.send_error(503)
                    return
                body = server.pictures.get(self.path)
                server.events.append(("answer", self.path))
                try:
                    self.send_response(200 if body is not None else 404)
                    body = body if body is not None else b"<html>not found</html>"
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up (a cancelled download)

            def send_endless_body(self, announced):
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                if announced is not None:
                    self.send_header("Content-Length", str(announced))
                self.end_headers()
                chunk = png(1, 1) + bytes(2**16)
                try:
                    for _ in range(1 if announced is not None else 2**14):
                        self.wfile.write(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up, as it should

            def log_message(self, *args):
                pass

        self.http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.http.serve_forever, daemon=True)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.http.server_address[1], path)


@pytest.fixture
def picture_server():
    server = PictureServer()
    server.thread.start()
    yield server
    for gate in server.gates.values():
        gate.set()
    server.http.shutdown()
    server.http.server_close()
    server.thread.join()


async def test_picture_from_a_local_http_server(picture_server):
    picture_server.pictures["/cat.png"] = png(7, 3)
    pending = StringThread.from_fragments([("user", [text("see"), image(picture_server.url("/cat.png"))])], None)
    await asyncio.sleep(0)
    assert picture_server.events == []  # nothing happens before the await
    thread = await pending
    assert picture_sizes(thread) == [(7, 3, 3)]
    assert thread.get_turns() == [("user", "see<|image|>")]


async def test_an_error_page_is_not_a_picture(picture_server):
    with pytest.raises(OrvelError) as failure:
        await StringThread.from_fragments([("user", [image(picture_server.url("/missing.png"))])], None)
    assert str(failure.value).startswith("error embedding image: ")


async def test_unreachable_address_is_an_error():
    with pytest.raises(OrvelError, match="^error embedding image: "):
        await StringThread.from_fragments([("user", [image("http://127.0.0.1:1/x.png")])], None)


async def test_downloads_run_one_after_the_other(picture_server):
    picture_server.pictures.update({"/1.png": png(1, 1), "/2.png": png(2, 2), "/3.png": png(3, 3)})
    first_gate = picture_server.gates["/1.png"] = threading.Event()

    async def open_first_gate_later():
        await asyncio.sleep(0.2)  # time for a second download to start, were loads parallel
        first_gate.set()

    opener = asyncio.create_task(open_first_gate_later())
    urls = [picture_server.url(path) for path in ("/1.png", "/2.png", "/3.png")]
    thread = await StringThread.from_fragments(
        [("user", [image(urls[0]), image(urls[1])]), ("assistant", [image(urls[2])])], None
    )
    await opener
    assert picture_server.events == [
        ("start", "/1.png"), ("answer", "/1.png"),
        ("start", "/2.png"), ("answer", "/2.png"),
        ("start", "/3.png"), ("answer", "/3.png"),
    ]  # fmt: skip
    assert picture_sizes(thread, 0) == [(1, 1, 3), (2, 2, 3)] and picture_sizes(thread, 1) == [(3, 3, 3)]


async def test_a_download_does_not_block_the_event_loop(picture_server):
    picture_server.pictures["/slow.png"] = png(2, 1)
    gate = picture_server.gates["/slow.png"] = threading.Event()

    async def open_gate_once_the_download_waits():
        while not picture_server.events:
            await asyncio.sleep(0.01)
        gate.set()  # reachable only while the loop runs during the download

    opener = asyncio.create_task(open_gate_once_the_download_waits())
    thread = await StringThread.from_fragments([("user", [image(picture_server.url("/slow.png"))])], None)
    await opener
    assert picture_sizes(thread) == [(2, 1, 3)]


async def test_cancelling_a_download(picture_server):
    picture_server.pictures["/held.png"] = png(1, 1)
    picture_server.gates["/held.png"] = threading.Event()
    task = asyncio.create_task(
        StringThread.from_fragments([("user", [image(picture_server.url("/held.png"))])], None)
    )
    while not picture_server.events:
        await asyncio.sleep(0.01)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


@pytest.mark.parametrize("path", ["/endless", "/announced"])
async def test_a_body_larger_than_the_limit_is_cut_off(picture_server, monkeypatch, path):
    picture_server.endless.add("/endless")
    picture_server.announced["/announced"] = 10 * 2**30
    monkeypatch.setenv("TESSEL_MAX_IMAGE_BYTES", str(2**20))
    with pytest.raises(OrvelError) as failure:
        await load_picture(picture_server.url(path))
    assert embedding_error(failure) == (
        "response body larger than 1048576 bytes (TESSEL_MAX_IMAGE_BYTES) for url (%s)" % picture_server.url(path)
    )


async def test_an_endless_body_stops_at_the_default_limit(picture_server):
    picture_server.endless.add("/endless")
    with pytest.raises(OrvelError) as failure:
        await load_picture(picture_server.url("/endless"))
    assert embedding_error(failure).startswith("response body larger than 67108864 bytes (TESSEL_MAX_IMAGE_BYTES)")


async def test_a_stalled_download_ends_at_the_deadline(picture_server, monkeypatch):
    picture_server.pictures["/held.png"] = png(1, 1)
    picture_server.gates["/held.png"] = threading.Event()  # never opened
    monkeypatch.setenv("TESSEL_IMAGE_DOWNLOAD_TIMEOUT", "0.5")
    with pytest.raises(OrvelError) as failure:
        await load_picture(picture_server.url("/held.png"))
    assert embedding_error(failure) == (
        "download took longer than 0.5 s (TESSEL_IMAGE_DOWNLOAD_TIMEOUT) for url (%s)" % picture_server.url("/held.png")
    )


# A process that starts a download from a server that accepts and never answers, waits until the
# request is in, then leaves it: cancelled, or pending in a loop it never runs again. The default
# deadline (60 s) is far off, so only the cancellation reaching the download lets the process end.
LEFT_DOWNLOAD = textwrap.dedent(
    """
    import asyncio, socket, sys, threading
    from tessel_orvel import StringThread

    listener = socket.create_server(("127.0.0.1", 0))
    accepted = threading.Event()
    held = []

    def accept():
        held.append(listener.accept())
        accepted.set()

    threading.Thread(target=accept, daemon=True).start()
    url = "http://127.0.0.1:%d/picture.png" % listener.getsockname()[1]

    async def start():
        task = asyncio.ensure_future(StringThread.from_fragments([("user", [{"type": "image", "url": url}])], None))
        await asyncio.get_running_loop().run_in_executor(None, accepted.wait, 30)
        assert accepted.is_set()
        return task

    loop = asyncio.new_event_loop()
    task = loop.run_until_complete(start())
    if sys.argv[1] == "cancelled":
        task.cancel()
        try:
            loop.run_until_complete(task)
        except asyncio.CancelledError:
            print("cancelled", flush=True)
    else:
        print("left pending", flush=True)
    """
)


@pytest.mark.parametrize("how", ["cancelled", "abandoned"])
def test_a_left_download_does_not_hold_interpreter_exit(how):
    done = subprocess.run(
        [sys.executable, "-c", LEFT_DOWNLOAD, how], capture_output=True, text=True, timeout=30
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("cancelled\n" if how == "cancelled" else "left pending\n")
