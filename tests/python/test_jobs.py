"""Job notifiers: the local JobNotifier printing to standard output, OrvelJobNotifier sending job
messages on its session, and the StageNotifier either of them makes; and what orvel-local keeps
of the job messages it receives.

What the service received is read back from its job log (`LocalService.job_events`), in the
messages' JSON form, so that the expectations read like the messages themselves."""

import gc
import os
import re
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timedelta

import pytest

from tessel_orvel import (
    EvaluationArtifactBase,
    JobArtifact,
    JobNotifier,
    OrvelError,
    OrvelJobNotifier,
    StageNotifier,
    get_client,
)
from tessel_orvel_local import LocalService, LocalServiceError

# ---- reading back what orvel-local received ------------------------------------------------------

MARKER = "-- end of the test's reports --"


def message_of(event):
    """A job-log entry without the service's additions: the message as it was sent."""
    return {key: value for key, value in event.items() if key not in ("session", "received")}


class Events:
    """The job messages one orvel-local received, in order, in their JSON form."""

    def __init__(self, service):
        self._service = service

    def all(self):
        return [message_of(event) for event in self._service.job_events()]

    def after(self, notifier):
        """Every job message sent before this call: reports a marker through `notifier` and
        waits until it arrived. Messages on one session arrive in the order they were sent."""
        def markers(messages):
            return [i for i, m in enumerate(messages) if m.get("ReportError", {}).get("error") == MARKER]

        seen = len(markers(self.all()))
        notifier.report_error(MARKER)
        deadline = time.monotonic() + 30
        while True:
            messages = self.all()
            ends = markers(messages)
            if len(ends) > seen:
                return messages[: ends[-1]]
            assert time.monotonic() < deadline, f"the marker never arrived; the service wrote {self._service.output()}"
            time.sleep(0.02)


@pytest.fixture
def local_service():
    """A running orvel-local of this test alone that logs the job messages it receives."""
    with LocalService(job_log=True) as service:
        yield service


@pytest.fixture
def events(local_service):
    return Events(local_service)


@pytest.fixture
async def client(local_service):
    client = await get_client(local_service.address, 1)
    with client:
        yield client


def train(link=None, total=None, processed=None, checkpoints=()):
    return {
        "Train": {
            "monitoring_link": link,
            "tot_num_samples": total,
            "processed_num_samples": processed,
            "checkpoints": list(checkpoints),
        }
    }


def update(stage, info, job_id="j1"):
    return {"JobUpdate": {"job_id": job_id, "stage_key": stage, "info": info}}


# ---- the classes -------------------------------------------------------------------------------


async def test_classes(client):
    notifier = OrvelJobNotifier(client, "j1")
    assert isinstance(notifier, JobNotifier)
    with pytest.raises(TypeError):
        type("Sub", (OrvelJobNotifier,), {})
    with pytest.raises(TypeError):
        StageNotifier()
    assert OrvelJobNotifier.__text_signature__ == "(client, job_id)"
    assert JobNotifier.__text_signature__ == "()"


async def test_reprs(client):
    notifier = OrvelJobNotifier(client, "j1")
    assert repr(notifier) == "JobNotifier(job_id=j1)"
    assert repr(JobNotifier()) == "JobNotifier"
    notifier.register_stages(["train"])
    assert repr(notifier.stage_notifier("train")) == "StageNotifier(stage=train, monitoring_link=None)"
    notifier.set_monitoring_link('L"1')
    assert repr(notifier.stage_notifier("train")) == 'StageNotifier(stage=train, monitoring_link=Some("L\\"1"))'
    local = JobNotifier()
    local.set_monitoring_link("L")
    assert repr(local.stage_notifier("anything")) == 'StageNotifier(stage=anything, monitoring_link=Some("L"))'


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda n: n.register_stages("train"), "stages"),
        (lambda n: n.register_stages(["a", 1]), "stages"),
        (lambda n: n.register_artifact("a1"), "artifact"),
        (lambda n: n.report_error(None), "error"),
        (lambda n: n.set_monitoring_link(1), "monitoring_link"),
        (lambda n: n.stage_notifier(b"train"), "stage"),
        (lambda n: n.report_progress(1), "stage"),
        (lambda n: n.report_progress("s", -1), "tot_num_samples"),
        (lambda n: n.report_progress("s", 1.0), "tot_num_samples"),
        (lambda n: n.report_progress("s", processed_num_samples=2**32), "processed_num_samples"),
        (lambda n: n.report_progress("s", monitoring_link=b"L"), "monitoring_link"),
        (lambda n: n.report_progress("s", checkpoints="ckpt"), "checkpoints"),
        (lambda n: n.stage_notifier("s").report_progress(-1), "tot_num_samples"),
        (lambda n: n.stage_notifier("s").report_progress(checkpoints="ckpt"), "checkpoints"),
    ],
)
async def test_wrong_arguments_are_refused_before_anything_is_sent(client, events, call, argument):
    notifier = OrvelJobNotifier(client, "j1")
    notifier.register_stages(["s"])
    with pytest.raises(TypeError, match=f"argument '{argument}'"):
        call(notifier)
    assert events.after(notifier) == [{"RegisterJobStages": {"job_id": "j1", "stages": [
        {"stage_key": "s", "parent": None, "stage_id": 0}]}}]


@pytest.mark.parametrize("client_argument", ["ws://127.0.0.1:1", None, JobNotifier()])
def test_the_client_must_be_an_orvel_client(client_argument):
    with pytest.raises(TypeError, match="argument 'client'"):
        OrvelJobNotifier(client_argument, "j1")


async def test_the_job_id_must_be_text(client):
    with pytest.raises(TypeError, match="argument 'job_id'"):
        OrvelJobNotifier(client, 1)


# ---- what OrvelJobNotifier sends -----------------------------------------------------------------


async def test_stages_are_registered_as_a_chain(client, events):
    notifier = OrvelJobNotifier(client, "j1")
    notifier.register_stages(["prep", "train", "eval"])
    notifier.register_stages(("x", "x", ""))  # neither repetition nor empty names are checked
    notifier.register_stages([])
    assert events.after(notifier) == [
        {"RegisterJobStages": {"job_id": "j1", "stages": [
            {"stage_key": "prep", "parent": None, "stage_id": 0},
            {"stage_key": "train", "parent": "prep", "stage_id": 1},
            {"stage_key": "eval", "parent": "train", "stage_id": 2},
        ]}},
        {"RegisterJobStages": {"job_id": "j1", "stages": [
            {"stage_key": "x", "parent": None, "stage_id": 0},
            {"stage_key": "x", "parent": "x", "stage_id": 1},
            {"stage_key": "", "parent": "x", "stage_id": 2},
        ]}},
        {"RegisterJobStages": {"job_id": "j1", "stages": []}},
    ]


async def test_progress_of_any_stage_and_the_link_it_carries(client, events):
    notifier = OrvelJobNotifier(client, "j1")
    notifier.report_progress("never-registered", 10, 5)
    notifier.set_monitoring_link("L1")
    notifier.report_progress("s")
    notifier.report_progress("s", monitoring_link="L2", checkpoints=["c1", "c2"])
    notifier.report_progress("s", tot_num_samples=0, processed_num_samples=2**32 - 1)
    assert events.after(notifier) == [
        update("never-registered", train(total=10, processed=5)),
        update("s", train(link="L1")),
        update("s", train(link="L2", checkpoints=["c1", "c2"])),
        update("s", train(link="L1", total=0, processed=2**32 - 1)),
    ]


async def test_stage_notifiers_report_through_a_copy_of_their_parent(client, events):
    notifier = OrvelJobNotifier(client, "j1")
    notifier.register_stages(["prep", "train"])
    before_link = notifier.stage_notifier("train")
    notifier.set_monitoring_link("L1")
    after_link = notifier.stage_notifier("train")
    own_link = notifier.stage_notifier("prep")
    own_link.set_monitoring_link("L3")
    # Changes to the notifier after the fact do not reach the stage notifiers it made.
    notifier.register_stages(["other"])
    notifier.set_monitoring_link("L4")

    before_link.report_progress(3, 1)
    after_link.report_progress(checkpoints=["c"])
    own_link.report_progress()
    own_link.report_progress(monitoring_link="L5")
    after_link.report_progress()
    assert events.after(notifier)[2:] == [
        update("train", train(total=3, processed=1)),
        update("train", train(link="L1", checkpoints=["c"])),
        update("prep", train(link="L3")),
        update("prep", train(link="L5")),
        update("train", train(link="L1")),
    ]


@pytest.mark.parametrize(
    "artifact, sent",
    [
        (JobArtifact("a1", "report", "eval"),
         {"id": "a1", "name": "report", "kind": "Evaluation", "uri": None, "metadata": None}),
        (JobArtifact("a2", "n", "custom", "s3://bucket/key"),
         {"id": "a2", "name": "n", "kind": "Custom", "uri": "s3://bucket/key", "metadata": None}),
        (JobArtifact("a3", "n", "dataset", None, score=0.5),
         {"id": "a3", "name": "n", "kind": "Dataset", "uri": None, "metadata": '{"score":0.5}'}),
        (JobArtifact("a4", "n", "eval", z=[1, "x"], a={"k": None}, b=True),
         {"id": "a4", "name": "n", "kind": "Evaluation", "uri": None,
          "metadata": '{"a":{"k":null},"b":true,"z":[1,"x"]}'}),
    ],
)
async def test_artifacts_are_registered_one_at_a_time(client, events, artifact, sent):
    notifier = OrvelJobNotifier(client, "j1")
    notifier.register_artifact(artifact)
    assert events.after(notifier) == [{"RegisterJobArtifacts": {"job_id": "j1", "artifacts": [sent]}}]


async def test_an_evaluation_artifact_is_registered_through_its_job_artifact(client, events):
    notifier = OrvelJobNotifier(client, "j1")
    notifier.register_artifact(EvaluationArtifactBase("n", "s3://b", "e1", rows=3).artifact)
    (sent,) = events.after(notifier)
    assert sent["RegisterJobArtifacts"]["artifacts"] == [
        {"id": "e1", "name": "n", "kind": "Evaluation", "uri": "s3://b", "metadata": '{"rows":3}'}
    ]


@pytest.mark.parametrize("kind", ["Eval", "evaluation", "", "eval "])
async def test_an_artifact_of_unknown_kind_is_refused_and_not_sent(client, events, kind):
    notifier = OrvelJobNotifier(client, "j1")
    artifact = JobArtifact("a1", "r", kind)
    with pytest.raises(OrvelError) as excinfo:
        notifier.register_artifact(artifact)
    assert str(excinfo.value) == f"Python error: ValueError: Invalid job artifact kind: {kind}"
    assert artifact.kind == kind
    assert events.after(notifier) == []


async def test_errors_are_reported_unchanged_under_each_notifiers_job_id(client, events):
    first, second = OrvelJobNotifier(client, "j1"), OrvelJobNotifier(client, "j2")
    first.report_error('boom "quoted"\nsecond line\t\\')
    second.report_error("")
    assert events.after(first) == [
        {"ReportError": {"job_id": "j1", "error": 'boom "quoted"\nsecond line\t\\'}},
        {"ReportError": {"job_id": "j2", "error": ""}},
    ]


async def test_the_notifier_keeps_the_session_after_the_client_object_is_gone(local_service, events):
    client = await get_client(local_service.address, 1)
    notifier = OrvelJobNotifier(client, "j1")
    del client
    gc.collect()
    notifier.report_error("still here")
    assert events.after(notifier) == [{"ReportError": {"job_id": "j1", "error": "still here"}}]


# ---- what orvel-local keeps of them ----------------------------------------------------------------


async def test_job_events_name_the_session_and_the_time_and_select_one_job(local_service):
    first = await get_client(local_service.address, 1)
    second = await get_client(local_service.address, 1)
    with first, second:
        # Sessions are independent connections: each one's reports are awaited before the
        # other's are sent, so that the order of arrival is known.
        OrvelJobNotifier(first, "j1").report_error("from the first")
        Events(local_service).after(OrvelJobNotifier(first, "j1"))
        OrvelJobNotifier(second, "j2").report_error("other job")
        Events(local_service).after(OrvelJobNotifier(second, "j1"))

    events = local_service.job_events()
    errors = [message_of(e)["ReportError"]["error"] for e in events]
    assert errors == ["from the first", MARKER, "other job", MARKER]
    j1 = local_service.job_events("j1")
    assert [message_of(e) for e in j1] == [message_of(events[i]) for i in (0, 1, 3)]
    assert local_service.job_events("j3") == []
    # Each session has its own id; the same session names all its reports the same way.
    assert events[0]["session"] == events[1]["session"] != events[2]["session"] == events[3]["session"]
    times = [datetime.fromisoformat(e["received"].replace("Z", "+00:00")) for e in events]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", e["received"]) for e in events)
    assert all(t.utcoffset() == timedelta(0) for t in times)
    assert times == sorted(times)


def output_through_marker(service):
    """The service's output once the status line of the marker `Events.after` sent has been read.
    The service writes its lines in the order the reports came, but they are read from its output
    apart from the job log `after` watches: once the marker's line is read, so is every earlier
    one."""
    deadline = time.monotonic() + 30
    while not any(entry.endswith(MARKER) for entry in service.output()):
        assert time.monotonic() < deadline, service.output()
        time.sleep(0.02)
    return service.output()


async def test_a_report_without_a_job_id_is_logged_and_dropped(client, events, local_service):
    nameless = OrvelJobNotifier(client, "")
    nameless.report_error("lost")
    nameless.register_stages(["a"])
    assert events.after(OrvelJobNotifier(client, "j1")) == []
    dropped = [line for line in output_through_marker(local_service) if "job report dropped" in line]
    assert len(dropped) == 2 and all("its job id is empty" in line for line in dropped), dropped


@pytest.mark.parametrize(
    "report, line",
    [
        (lambda n: n.register_stages(["prep", "train", "eval"]), "job j1: stages prep > train > eval"),
        (lambda n: n.register_stages([]), "job j1: stages (none)"),
        (lambda n: n.report_progress("train", 100, 10), "job j1: train 10/100"),
        (lambda n: n.report_progress("train", processed_num_samples=3), "job j1: train 3/?"),
        (lambda n: n.report_progress("train", checkpoints=["c1"], monitoring_link="L"),
         "job j1: train, checkpoint c1, link L"),
        (lambda n: n.report_error("boom\nsecond line"), "job j1: error boom\\nsecond line"),
        (lambda n: n.register_artifact(JobArtifact("a1", "report", "eval")), "job j1: artifact a1 (Evaluation)"),
    ],
)
async def test_each_report_gets_one_status_line(client, events, local_service, report, line):
    notifier = OrvelJobNotifier(client, "j1")
    report(notifier)
    events.after(notifier)
    logged = [entry.split(": ", 2)[2] for entry in output_through_marker(local_service) if ": job j1: " in entry]
    assert logged == [line, "job j1: error " + MARKER]


def test_job_events_need_the_job_log():
    with pytest.raises(LocalServiceError, match="job_log=True"):
        LocalService().job_events()


# ---- stage notifiers of OrvelJobNotifier ---------------------------------------------------------


def unregistered(stage, registered):
    inner = (
        f"Stage '{stage}' needs to be previously registered with 'register_stages'. "
        f"Currently registered stages are: {registered}"
    )
    return "ClientError: " + '"' + inner.replace("\\", "\\\\").replace('"', '\\"') + '"'


@pytest.mark.parametrize(
    "registrations, stage, registered",
    [
        ([], "train", "[]"),
        ([[]], "train", "[]"),
        ([["train"]], "Train", '["train"]'),
        ([["a"], ["b"]], "a", '["b"]'),
        ([["prep", 'q"uote']], "eval", '["prep", "q\\"uote"]'),
    ],
)
async def test_stage_notifiers_need_a_registered_stage(client, registrations, stage, registered):
    notifier = OrvelJobNotifier(client, "j1")
    for stages in registrations:
        notifier.register_stages(stages)
    with pytest.raises(OrvelError) as excinfo:
        notifier.stage_notifier(stage)
    assert str(excinfo.value) == unregistered(stage, registered)


async def test_the_latest_registration_counts(client):
    notifier = OrvelJobNotifier(client, "j1")
    notifier.register_stages(["a"])
    notifier.register_stages(["b", "c"])
    assert repr(notifier.stage_notifier("c")) == "StageNotifier(stage=c, monitoring_link=None)"


# ---- after the connection ended ----------------------------------------------------------------


async def test_reports_fail_once_the_connection_ended(client):
    notifier = OrvelJobNotifier(client, "j1")
    notifier.register_stages(["a"])
    stage = notifier.stage_notifier("a")
    client.close()
    # A request queued after close() fails once the connection's tasks stopped: from then on
    # nothing can be queued.
    with pytest.raises(OrvelError, match="channel closed"):
        await client.get_grader_config("judge")

    for report in (
        lambda: notifier.report_error("e"),
        lambda: notifier.report_progress("a", 1, 1),
        lambda: notifier.register_artifact(JobArtifact("a1", "n", "eval")),
        lambda: stage.report_progress(),
        lambda: notifier.register_stages(["b"]),
    ):
        with pytest.raises(OrvelError) as excinfo:
            report()
        assert str(excinfo.value) == "FenmoorError: SendError { .. }"

    # What sends nothing still works, and the failed registration replaced the names.
    notifier.set_monitoring_link("L")
    assert repr(notifier) == "JobNotifier(job_id=j1)"
    assert repr(notifier.stage_notifier("b")) == 'StageNotifier(stage=b, monitoring_link=Some("L"))'
    with pytest.raises(OrvelError, match="Currently registered stages are"):
        notifier.stage_notifier("a")


# ---- the local notifier ----------------------------------------------------------------------------


def run_python(code, environment=None):
    """Runs `code` in a fresh interpreter and returns what it wrote to file descriptor 1."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
        env=environment,
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_the_local_notifier_prints_each_report_on_standard_output():
    lines = run_python(
        """
        import io, sys
        from tessel_orvel import JobArtifact, JobNotifier

        sys.stdout = io.StringIO()  # the reports go to the process's stream, not to this object
        notifier = JobNotifier()
        notifier.report_error("boom")
        notifier.register_stages(["prep", 'q"uote'])
        notifier.register_stages([])
        notifier.register_artifact(JobArtifact("a1", "r", "Eval"))  # the kind is not checked here
        notifier.register_artifact(JobArtifact("a2", "n", "eval", "s3://b", score=0.5))
        notifier.report_progress("train", 100, 10)
        notifier.set_monitoring_link("L1")
        notifier.report_progress("train", checkpoints=["c1", "c2"])
        notifier.report_progress("train", monitoring_link="L2")
        stage = notifier.stage_notifier("not registered anywhere")
        stage.set_monitoring_link("L3")
        stage.report_progress(5)
        notifier.report_progress("train")

        class Mine(JobNotifier):
            def report_error(self, error):
                super().report_error("mine: " + error)

        Mine().report_error("sub")
        sys.__stdout__.write("done\\n")
        """
    )
    assert lines == [
        "Error occured: boom",
        'Registering stages: ["prep", "q\\"uote"]',
        "Registering stages: []",
        'Registering job artifact JobArtifact { id: "a1", name: "r", kind: "Eval", uri: None, metadata: {} }',
        'Registering job artifact JobArtifact { id: "a2", name: "n", kind: "eval", uri: Some("s3://b"), '
        'metadata: {"score": 0.5} }',
        "Stage 'train' -> Train(TrainingJobStage { monitoring_link: None, tot_num_samples: Some(100), "
        "processed_num_samples: Some(10), checkpoints: [] })",
        "Stage 'train' -> Train(TrainingJobStage { monitoring_link: Some(\"L1\"), tot_num_samples: None, "
        'processed_num_samples: None, checkpoints: ["c1", "c2"] })',
        "Stage 'train' -> Train(TrainingJobStage { monitoring_link: Some(\"L2\"), tot_num_samples: None, "
        "processed_num_samples: None, checkpoints: [] })",
        "Stage 'not registered anywhere' -> Train(TrainingJobStage { monitoring_link: Some(\"L3\"), "
        "tot_num_samples: Some(5), processed_num_samples: None, checkpoints: [] })",
        "Stage 'train' -> Train(TrainingJobStage { monitoring_link: Some(\"L1\"), tot_num_samples: None, "
        "processed_num_samples: None, checkpoints: [] })",
        "Error occured: mine: sub",
        "done",
    ]


def test_a_refused_artifact_is_logged_as_an_error(local_service):
    lines = run_python(
        f"""
        import asyncio
        from tessel_orvel import JobArtifact, OrvelError, OrvelJobNotifier, get_client

        async def main():
            with await get_client({local_service.address!r}, 1) as client:
                try:
                    OrvelJobNotifier(client, "j1").register_artifact(JobArtifact("a1", "r", "Eval"))
                except OrvelError as error:
                    print("raised:", error, flush=True)

        asyncio.run(main())
        """,
        environment={**os.environ, "NO_COLOR": "1", "TESSEL_LOGGING_LEVEL": "info"},
    )
    logged = [line for line in lines if "orvel::job" in line]
    assert len(logged) == 1, lines
    assert " ERROR " in logged[0]
    assert logged[0].endswith(
        "❌ Error converting artifact to fenmoor response: ValueError('Invalid job artifact kind: Eval')"
    )
    assert "raised: Python error: ValueError: Invalid job artifact kind: Eval" in lines
