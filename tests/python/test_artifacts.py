"""Evaluation artifacts: JobArtifact, EvaluationArtifactBase, EvalSample, EvalSampleInteraction,
Grade, and the JSON of evaluation samples. How artifacts reach the service is in test_jobs.py."""

import gc
import json
import uuid
import weakref

import pytest

from tessel_orvel import (
    EvalSample,
    EvalSampleInteraction,
    EvaluationArtifactBase,
    Grade,
    JobArtifact,
    StringThread,
)

THREAD_JSON_WITH_UUID = (
    '{"turns":[[{"role":"user","content":[{"Text":"hi"}]},{"flavor":"PerToken","mult":0.0}]],'
    '"uuid":"6f1c2a9e-4b7d-4e3a-9c1f-0a2b3c4d5e6f"}'
)


def sample(thread=None, grades=(), dataset_key="ds", source=None):
    thread = thread if thread is not None else StringThread([("user", "hi")])
    return EvalSample(EvalSampleInteraction(thread, source), list(grades), dataset_key)


def sample_json(item):
    (text,) = EvaluationArtifactBase.samples_to_tessel_json([item])
    return text


# ---- classes and properties --------------------------------------------------------------------


@pytest.mark.parametrize("cls", [JobArtifact, EvaluationArtifactBase, EvalSample, EvalSampleInteraction, Grade])
def test_classes_are_final(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def every_property():
    thread = StringThread([("user", "hi")])
    return [
        (JobArtifact("a", "n", "eval"), ["id", "name", "kind", "uri"]),
        (EvaluationArtifactBase("n", None, "a"), ["artifact", "id", "name", "kind", "uri"]),
        (sample(thread), ["interaction", "grades", "dataset_key", "id"]),
        (EvalSampleInteraction(thread), ["thread", "source"]),
        (Grade(1.0, "g"), ["value", "grader_key", "reasoning"]),
    ]


@pytest.mark.parametrize(
    "obj, name", [(obj, name) for obj, names in every_property() for name in names], ids=lambda v: str(v)[:20]
)
def test_properties_cannot_be_deleted(obj, name):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, name)


@pytest.mark.parametrize(
    "obj, name, value",
    [
        (JobArtifact("a", "n", "eval"), "id", "b"),
        (JobArtifact("a", "n", "eval"), "name", "m"),
        (JobArtifact("a", "n", "eval"), "kind", "anything at all"),
        (JobArtifact("a", "n", "eval"), "uri", "s3://x"),
        (JobArtifact("a", "n", "eval", "s3://x"), "uri", None),
        (Grade(1.0, "g"), "value", 0.5),
        (Grade(1.0, "g"), "grader_key", "h"),
        (Grade(1.0, "g", "r"), "reasoning", None),
        (EvalSampleInteraction(StringThread()), "source", "model-a"),
        (sample(), "dataset_key", "other"),
        (sample(), "id", "my-id"),
    ],
)
def test_assignment_is_read_back(obj, name, value):
    setattr(obj, name, value)
    assert getattr(obj, name) == value


@pytest.mark.parametrize(
    "obj, name, value",
    [
        (JobArtifact("a", "n", "eval"), "id", None),
        (JobArtifact("a", "n", "eval"), "uri", 5),
        (Grade(1.0, "g"), "value", "1"),
        (sample(), "grades", "g"),
        (sample(), "grades", [Grade(1.0, "g"), "g"]),
        (sample(), "interaction", StringThread()),
        (EvalSampleInteraction(StringThread()), "thread", [("user", "hi")]),
        (EvaluationArtifactBase("n", None, "a"), "artifact", "a"),
    ],
)
def test_assignment_of_the_wrong_type_names_the_property(obj, name, value):
    with pytest.raises(TypeError, match=f"argument '{name}'"):
        setattr(obj, name, value)


def test_reading_a_property_gives_a_copy():
    base = EvaluationArtifactBase("n", None, "a1")
    base.artifact.id = "changed"
    assert base.id == "a1"

    item = sample(grades=[Grade(1.0, "g")])
    item.grades[0].value = 5.0
    item.interaction.source = "m"
    assert item.grades[0].value == 1.0
    assert item.interaction.source is None


def test_threads_are_copied_and_their_metadata_shared():
    metadata = {"k": [1]}
    thread = StringThread.with_metadata([("user", "hi")], metadata)
    interaction = EvalSampleInteraction(thread)
    first, second = interaction.thread, interaction.thread
    assert first is not thread and first is not second
    assert first.metadata is metadata and second.metadata is metadata
    # Whatever happens to the thread given, the stored copy keeps its turns.
    thread.metadata = None
    assert interaction.thread.messages() == [("user", "hi")]
    assert interaction.thread.metadata is metadata


# ---- construction ------------------------------------------------------------------------------


def test_job_artifact_defaults():
    artifact = JobArtifact("a1", "report", "eval")
    assert (artifact.id, artifact.name, artifact.kind, artifact.uri) == ("a1", "report", "eval", None)


@pytest.mark.parametrize("kind", ["eval", "Eval", "", "whatever"])
def test_any_kind_is_accepted_until_conversion(kind):
    assert JobArtifact("a1", "n", kind).kind == kind


def test_evaluation_artifact_is_an_eval_job_artifact():
    base = EvaluationArtifactBase("n", "s3://bucket/key", "id1", score=0.5)
    assert (base.id, base.name, base.kind, base.uri) == ("id1", "n", "eval", "s3://bucket/key")
    assert isinstance(base.artifact, JobArtifact)
    assert EvaluationArtifactBase("n", None, "id1").uri is None
    with pytest.raises(TypeError):
        EvaluationArtifactBase("n", "id1")  # the uri is not optional here

    base.artifact = JobArtifact("other", "m", "custom")
    assert (base.id, base.kind) == ("other", "custom")
    with pytest.raises(AttributeError):
        base.kind = "dataset"


def test_metadata_that_is_not_strict_json_is_refused():
    for value in (float("nan"), float("inf")):
        with pytest.raises(ValueError) as excinfo:
            JobArtifact("a1", "n", "eval", x=value)
        assert str(excinfo.value).startswith("Invalid metadata values, expected json serializable values. Err: ")


def test_metadata_json_dumps_cannot_write_fails_as_json_dumps_does():
    with pytest.raises(TypeError, match="is not JSON serializable"):
        JobArtifact("a1", "n", "eval", when=object())


def test_sample_ids_are_fresh_version_4_uuids():
    thread = StringThread([("user", "hi")])
    first, second = sample(thread), sample(thread)
    assert first.id != second.id
    for item in (first, second):
        assert str(uuid.UUID(item.id)) == item.id
        assert uuid.UUID(item.id).version == 4


@pytest.mark.parametrize(
    "build, argument",
    [
        (lambda: JobArtifact(1, "n", "eval"), "id"),
        (lambda: JobArtifact("a", None, "eval"), "name"),
        (lambda: JobArtifact("a", "n", b"eval"), "kind"),
        (lambda: JobArtifact("a", "n", "eval", 5), "uri"),
        (lambda: EvaluationArtifactBase("n", None, 5), "id"),
        (lambda: EvalSampleInteraction("hi"), "thread"),
        (lambda: EvalSampleInteraction(StringThread(), 1), "source"),
        (lambda: EvalSample(StringThread(), [], "d"), "interaction"),
        (lambda: EvalSample(EvalSampleInteraction(StringThread()), "g", "d"), "grades"),
        (lambda: EvalSample(EvalSampleInteraction(StringThread()), [1.0], "d"), "grades"),
        (lambda: EvalSample(EvalSampleInteraction(StringThread()), [], None), "dataset_key"),
        (lambda: Grade("1", "g"), "value"),
        (lambda: Grade(1.0, 2), "grader_key"),
        (lambda: Grade(1.0, "g", 3), "reasoning"),
        (lambda: EvaluationArtifactBase.samples_to_tessel_json("s"), "samples"),
        (lambda: EvaluationArtifactBase.samples_to_tessel_json([sample(), "s"]), "samples"),
    ],
)
def test_wrong_argument_types_name_the_argument(build, argument):
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        build()


# ---- text representations ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "obj, text",
    [
        (JobArtifact("a1", "report", "eval"), "JobArtifact(id='a1', name='report', kind='eval', uri=None)"),
        (
            JobArtifact("it's", "n", "custom", 'say "hi"\\'),
            """JobArtifact(id='it's', name='n', kind='custom', uri=Some("say \\"hi\\"\\\\"))""",
        ),
        (
            EvaluationArtifactBase("n", "s3://b", "i"),
            """EvaluationArtifactBase(artifact=JobArtifact(id='i', name='n', kind='eval', uri=Some("s3://b")))""",
        ),
        (Grade(1.0, "g"), "Grade(value=1, grader_key='g', reasoning=None)"),
        (Grade(0.5, "g", "why"), "Grade(value=0.5, grader_key='g', reasoning='why')"),
        (Grade(0.1, "g"), "Grade(value=0.1, grader_key='g', reasoning=None)"),
        (Grade(-2, "g"), "Grade(value=-2, grader_key='g', reasoning=None)"),
        (Grade(1e20, "g"), "Grade(value=100000000000000000000, grader_key='g', reasoning=None)"),
        (Grade(1e-7, "g"), "Grade(value=0.0000001, grader_key='g', reasoning=None)"),
        (Grade(float("nan"), "g"), "Grade(value=NaN, grader_key='g', reasoning=None)"),
        (Grade(float("-inf"), "g"), "Grade(value=-inf, grader_key='g', reasoning=None)"),
    ],
)
def test_repr(obj, text):
    assert repr(obj) == text


def test_sample_repr():
    item = sample(grades=[Grade(1.0, "a"), Grade(0.0, "b")], dataset_key="ds")
    assert repr(item) == f"EvalSample(id='{item.id}', dataset_key='ds', grades_count=2)"


@pytest.mark.parametrize("source, ending", [(None, ", source=None)"), ("m'x", ", source='m'x')")])
def test_interaction_repr_dumps_the_thread(source, ending):
    thread = StringThread([("user", "hi")]).assistant("yo")
    text = repr(EvalSampleInteraction(thread, source))
    assert text.startswith("EvalSampleInteraction(thread=StringThreadWithMetadata { metadata: Py(0x")
    assert text.endswith(ending)
    for part in ('role: "user"', 'Text("hi")', 'role: "assistant"', 'Text("yo")', "uuid: None"):
        assert part in text


# ---- samples as JSON ---------------------------------------------------------------------------


def test_sample_json_text():
    thread = StringThread([("user", "What is 2+2?")]).assistant("4")
    item = sample(thread, [Grade(1.0, "exact", "matches"), Grade(0.25, "style")], "math", source="model-a")
    assert sample_json(item) == (
        '{"interaction":{"New":{"turns":['
        '{"role":"user","content":"What is 2+2?","metadata":null},'
        '{"role":"assistant","content":"4","metadata":null}],'
        '"metadata":null,"completion_tokens_count":null,"prompt_tokens_count":null,'
        '"model_key":"model-a","usage_id":null}},'
        '"grades":[{"value":1.0,"grader_key":"exact","reasoning":"matches"},'
        '{"value":0.25,"grader_key":"style","reasoning":null}],'
        f'"dataset_key":"math","id":"{item.id}"}}'
    )


def test_samples_keep_their_order_and_an_empty_list_gives_an_empty_list():
    items = [sample(dataset_key=str(i)) for i in range(3)]
    texts = EvaluationArtifactBase.samples_to_tessel_json(items)
    assert [json.loads(t)["id"] for t in texts] == [i.id for i in items]
    assert EvaluationArtifactBase.samples_to_tessel_json([]) == []
    assert EvaluationArtifactBase.samples_to_tessel_json(()) == []


@pytest.mark.parametrize(
    "value, written", [(float("nan"), "null"), (float("inf"), "null"), (0.1, "0.1"), (3, "3.0")]
)
def test_grade_values_in_json(value, written):
    assert f'"grades":[{{"value":{written},' in sample_json(sample(grades=[Grade(value, "g")]))


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


@pytest.mark.parametrize(
    "metadata, written",
    [
        (None, None),
        ({"b": 1, "a": [True, None, "x"]}, {"a": [True, None, "x"], "b": 1}),
        ("plain", "plain"),
        # What does not convert leaves the sample without metadata rather than failing it.
        ({"x": float("nan")}, None),
        (Unprintable(), None),
    ],
)
def test_thread_metadata_in_json(metadata, written):
    thread = StringThread.with_metadata([("user", "hi")], metadata)
    assert json.loads(sample_json(sample(thread)))["interaction"]["New"]["metadata"] == written


def test_turns_are_rendered_text_and_the_thread_uuid_is_the_usage_id():
    thread = StringThread.from_json(THREAD_JSON_WITH_UUID)
    interaction = json.loads(sample_json(sample(thread)))["interaction"]["New"]
    assert interaction["turns"] == [{"role": "user", "content": "hi", "metadata": None}]
    assert interaction["usage_id"] == "6f1c2a9e-4b7d-4e3a-9c1f-0a2b3c4d5e6f"
    assert interaction["model_key"] == ""


def test_json_follows_later_assignments():
    item = sample()
    item.id = "fixed"
    item.dataset_key = "other"
    item.grades = (Grade(2.0, "g"),)
    item.interaction = EvalSampleInteraction(StringThread([("system", "s")]), "m")
    written = json.loads(sample_json(item))
    assert (written["id"], written["dataset_key"]) == ("fixed", "other")
    assert written["grades"] == [{"value": 2.0, "grader_key": "g", "reasoning": None}]
    assert written["interaction"]["New"]["turns"][0]["role"] == "system"
    assert written["interaction"]["New"]["model_key"] == "m"


def test_a_sample_held_by_its_own_metadata_is_collected():
    class Holder:
        pass

    holder = Holder()
    item = sample(StringThread.with_metadata([("user", "hi")], holder))
    holder.sample = item
    holder.interaction = item.interaction
    alive = weakref.ref(holder)
    del holder, item
    gc.collect()
    assert alive() is None
